// The window's status: the tally of what arrived, the line of what is happening, the newest photos
// as tiles, the firewall box, and closing Pelorin. It asks the receiver every POLL_MS, and loads
// the page afresh when a newer receiver has taken over.
(() => {
  'use strict';
  const { $, el, size, num, post, IMAGE_RE, VIDEO_RE } = Desk;

  const VER = '{{VER}}';
  const POLL_MS = 600;
  const MAX_TILES = 300;

  const shown = new Set();
  let closing = false;

  function stateText(s) {
    if (s.active) return 'Receiving' + (Number(s.speed) ? ' at ' + size(s.speed) + '/s' : '…');
    if (s.picking) {
      const t = Math.max(0, Math.floor(Number(s.pickingFor) || 0));
      return 'The phone is choosing and getting your photos ready… ' + Math.floor(t / 60) + ':' +
        String(t % 60).padStart(2, '0') + '. They appear here by themselves.';
    }
    if (s.files && s.idleFor > 15) {
      return 'Done at ' + s.lastAt + '. Everything sent so far is on this computer. Click Look at my photos to see them.';
    }
    if (s.computers) return 'Old computer connected';
    if (s.phones) return 'Phone connected';
    return 'Waiting for a phone or an old computer';
  }

  function skippedText(n) {
    n = Number(n) || 0;
    if (!n) return '';
    const one = n === 1;
    return ' ' + num(n) + (one ? ' was' : ' were') + ' already on this computer, so ' +
      (one ? "it wasn't" : "they weren't") + ' copied again.';
  }

  function fileURL(it) {
    return it.rel ? '/local/file?r=' + encodeURIComponent(it.rel)
      : '/local/file?n=' + encodeURIComponent(it.name || '');
  }

  function placeholder(tile, it) {
    tile.textContent = '';
    const ph = document.createElement('div');
    ph.className = 'ph';
    ph.textContent = (it.name || '') + ' · ' + size(it.size);
    tile.appendChild(ph);
  }

  function makeTile(it, key) {
    const tile = document.createElement('div');
    tile.className = 'tile';
    tile.dataset.key = key;
    tile.title = it.name || '';
    const name = it.name || '';
    if (IMAGE_RE.test(name)) {
      const img = document.createElement('img');
      img.loading = 'lazy';
      img.decoding = 'async';
      img.alt = name;
      img.addEventListener('error', () => placeholder(tile, it), { once: true });
      img.src = fileURL(it);
      tile.appendChild(img);
    } else if (VIDEO_RE.test(name)) {
      const v = document.createElement('video');
      v.muted = true;
      v.playsInline = true;
      v.preload = 'metadata';
      v.addEventListener('error', () => placeholder(tile, it), { once: true });
      v.src = fileURL(it) + '#t=0.5';
      tile.appendChild(v);
      const badge = document.createElement('span');
      badge.className = 'badge';
      badge.textContent = 'Video';
      tile.appendChild(badge);
    } else {
      placeholder(tile, it);
    }
    return tile;
  }

  function addRecent(recent) {
    if (!Array.isArray(recent)) return;
    const fresh = [];
    for (const it of recent) {
      if (!it) continue;
      const key = it.rel || it.name || '';
      if (shown.has(key)) continue;
      shown.add(key);
      fresh.push([it, key]);
    }
    if (!fresh.length) return;
    if (el.empty) { el.empty.remove(); el.empty = null; }
    // recent is newest first; putting the oldest in front first leaves the newest at the very front.
    for (let i = fresh.length - 1; i >= 0; i--) el.grid.prepend(makeTile(fresh[i][0], fresh[i][1]));
    const tiles = el.grid.querySelectorAll('.tile');
    for (let i = MAX_TILES; i < tiles.length; i++) tiles[i].remove();
  }

  function show(s) {
    el.dot.classList.toggle('on', !!(s.active || s.phones || s.computers || s.picking));
    el.state.textContent = stateText(s);
    const files = Number(s.files) || 0;
    el.count.textContent = num(files);
    el.label.textContent = (files === 1 ? 'file' : 'files') + ' received · ' + size(s.bytes);
    el.skipped.textContent = skippedText(s.skipped);

    const blocked = s.firewall === 'blocked';
    if (!blocked && !el.fw.hidden) el.fwBtn.textContent = 'Let phones connect';
    el.fw.hidden = !blocked;

    Desk.showPlace(s);

    if (s.away) Desk.showAway(s.away);

    addRecent(s.recent);
  }

  async function poll() {
    if (closing) return;
    let s;
    try {
      const r = await fetch('/local/status', { cache: 'no-store' });
      s = await r.json();
      if (!s || typeof s !== 'object') throw new Error('bad status');
    } catch (e) {
      el.state.textContent = 'Pelorin is closed';
      el.dot.classList.remove('on');
      setTimeout(poll, POLL_MS);
      return;
    }
    // A newer receiver has taken over the port: its page may differ, so load it afresh.
    if (s.version != null && String(s.version) !== VER) {
      location.reload();
      return;
    }
    try { show(s); } catch (e) { /* one odd status must not stop the polling */ }
    setTimeout(poll, POLL_MS);
  }

  el.fwBtn.addEventListener('click', () => {
    post('/local/fixfw').catch(() => {});
    el.fwBtn.textContent = 'Waiting for you to click Yes…';
  });

  $('close').addEventListener('click', async () => {
    closing = true;
    try { await post('/local/quit'); } catch (e) { /* the receiver may already be gone */ }
    document.body.textContent = '';
    const note = document.createElement('div');
    note.className = 'closed';
    note.textContent = 'Pelorin is closed. You can close this window.';
    document.body.appendChild(note);
    setTimeout(() => window.close(), 400);
  });

  // Tells the receiver its window has gone, so it can exit once nothing is arriving.
  window.addEventListener('pagehide', () => {
    try { navigator.sendBeacon('/local/bye'); } catch (e) { /* nothing more to do while unloading */ }
  });

  // The last part: every other one is there by now.
  poll();
})();
