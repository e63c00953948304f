// The library: every photo on this computer by month and day, drawn a batch at a time as the list
// scrolls, with chips to show one kind, and choosing photos (a tick, a day, a range with Shift).
(() => {
  'use strict';
  const { $, el, size, num, node, IMAGE_RE, VIDEO_RE } = Desk;
  // Parts drawn by the viewer and the actions, found when called.
  const openViewer = (i) => Desk.openViewer(i);
  const closeViewer = () => Desk.closeViewer();
  const drawSel = () => Desk.drawSel();
  const binReset = () => Desk.binReset();

  const LIB_BATCH = 240;
  const CHIPS = [['all', 'All'], ['photo', 'Photos'], ['video', 'Videos'], ['raw', 'RAW'], ['shot', 'Screenshots'],
    ['dup', 'Duplicates']];
  const KIND_NAME = { photo: 'Photo', video: 'Video', raw: 'RAW', shot: 'Screenshot' };
  const V = {
    lib: [], kind: 'all', view: [], drawn: 0, picked: new Set(), lastClick: -1, vIdx: -1, binAsk: false,
    lastKeys: { month: '', day: '' },
  };
  const vel = {
    main: document.querySelector('main'), chips: $('chips'), info: $('libInfo'), list: $('libList'),
    more: $('libMore'),
  };
  let libObserver = null;
  let mediaObserver = null;
  let dayGrid = null;

  const passes = (it, k) => (k === 'dup' ? !!it.d : !it.d && (k === 'all' || it.k === k));
  const enc = (r) => encodeURIComponent(r);
  const thumbURL = (it, s) => '/local/thumb?r=' + enc(it.r) + '&s=' + s;
  const libFileURL = (it) => '/local/file?r=' + enc(it.r);
  const dateOf = (it) => new Date((Number(it.t) || 0) * 1000);
  // One formatter each: making one for every date costs more than drawing the tile.
  const monthFormat = new Intl.DateTimeFormat(undefined, { month: 'long', year: 'numeric' });
  const dayFormat = new Intl.DateTimeFormat(undefined, { weekday: 'long', day: 'numeric', month: 'long' });
  const monthText = (d) => monthFormat.format(d);
  const dayText = (d) => dayFormat.format(d);
  const dayKey = (d) => d.getFullYear() + '-' + d.getMonth() + '-' + d.getDate();

  async function loadLibrary() {
    let items = [];
    try {
      const j = await (await fetch('/local/library', { cache: 'no-store' })).json();
      if (j && Array.isArray(j.items)) items = j.items;
    } catch (e) { items = []; }
    V.lib = items;
    drawChips();
    drawList();
  }

  function drawChips() {
    vel.chips.textContent = '';
    for (const [k, label] of CHIPS) {
      let n = 0;
      for (const it of V.lib) if (passes(it, k)) n++;
      if (k === 'dup' && n === 0) continue;
      const b = node('button', 'chip', label + ' ' + num(n));
      b.type = 'button';
      b.dataset.kind = k;
      b.setAttribute('aria-pressed', String(k === V.kind));
      vel.chips.appendChild(b);
    }
  }
  vel.chips.addEventListener('click', (e) => {
    const b = e.target.closest('.chip');
    if (!b) return;
    V.kind = b.dataset.kind;
    V.picked.clear();
    drawChips();
    drawList();
    drawSel();
  });

  function drawList() {
    V.view = V.lib.filter((it) => passes(it, V.kind));
    V.drawn = 0;
    V.lastClick = -1;
    V.lastKeys = { month: '', day: '' };
    dayGrid = null;
    vel.list.textContent = '';
    if (!V.view.length) {
      vel.info.textContent = '';
      const box = node('div', 'notice');
      box.appendChild(node('div', 'title', V.lib.length ? 'None of these yet' : 'No photos here yet'));
      if (V.kind === 'dup') box.appendChild(node('div', '', 'Tidy duplicates puts extra copies here.'));
      vel.list.appendChild(box);
      refreshTicks();
      return;
    }
    let total = 0;
    for (const it of V.view) total += Number(it.s) || 0;
    vel.info.textContent = num(V.view.length) + ' · ' + size(total) + ' · newest first';
    drawBatch();
    watchMore();
    refreshTicks();
  }

  function drawBatch() {
    const end = Math.min(V.view.length, V.drawn + LIB_BATCH);
    const frag = document.createDocumentFragment();
    for (let i = V.drawn; i < end; i++) {
      const it = V.view[i];
      const d = dateOf(it);
      const dk = dayKey(d);
      if (dk !== V.lastKeys.day) {
        const m = monthText(d);
        if (m !== V.lastKeys.month) {
          frag.appendChild(node('h2', 'month', m));
          V.lastKeys = { month: m, day: '' };
        }
        const head = node('div', 'day');
        head.appendChild(node('span', '', dayText(d)));
        const pickDay = node('button', 'small pickDay', 'Choose this day');
        pickDay.type = 'button';
        pickDay.dataset.day = dk;
        head.appendChild(pickDay);
        frag.appendChild(head);
        dayGrid = node('div', 'lgrid');
        // The first batch is at the top, in view: its pictures come at once.
        dayGrid.near = V.drawn === 0;
        if (mediaObserver) mediaObserver.observe(dayGrid);
        frag.appendChild(dayGrid);
        V.lastKeys.day = dk;
      }
      dayGrid.appendChild(libTile(it, i, dayGrid.near));
    }
    vel.list.appendChild(frag);
    V.drawn = end;
  }

  // The next batch is drawn whenever the end of the list comes within 800 pixels of the visible
  // part of whatever scrolls: the main area on wide windows, the whole page on narrow ones.
  function watchMore() {
    if (libObserver) libObserver.disconnect();
    const scrolls = getComputedStyle(vel.main).overflowY !== 'visible';
    libObserver = new IntersectionObserver((entries) => {
      if (!entries.some((e) => e.isIntersecting) || V.drawn >= V.view.length || el.lib.hidden) return;
      drawBatch();  // new tiles are drawn chosen or not already
      // Seen afresh, so a marker still within reach draws the batch after this one too.
      libObserver.unobserve(vel.more);
      libObserver.observe(vel.more);
    }, { root: scrolls ? vel.main : null, rootMargin: '800px 0px' });
    libObserver.observe(vel.more);
    if (mediaObserver) mediaObserver.disconnect();
    mediaObserver = new IntersectionObserver((entries) => {
      for (const e of entries) {
        e.target.near = e.isIntersecting;
        for (const t of e.target.children) (e.isIntersecting ? showMedia : hideMedia)(t);
      }
    }, { root: scrolls ? vel.main : null, rootMargin: '1600px 0px' });
    for (const g of vel.list.querySelectorAll('.lgrid')) mediaObserver.observe(g);
  }
  matchMedia('(max-width: 819.98px)').addEventListener('change', () => { if (!el.lib.hidden) watchMore(); });

  function libTile(it, i, near) {
    const t = node('div', 'ltile');
    t.dataset.i = i;
    t.dataset.m = 'thumb';
    t.title = it.n || '';
    if (it.k !== 'photo' || it.p) {
      t.appendChild(node('span', 'badge', it.p ? (it.k === 'raw' ? 'RAW + JPG' : 'JPG + RAW') : KIND_NAME[it.k] || ''));
    }
    const tick = node('button', 'tick', '✓');
    tick.type = 'button';
    tick.setAttribute('aria-label', 'Choose');
    t.appendChild(tick);
    if (V.picked.has(it.r)) t.classList.add('on');
    if (near) showMedia(t);
    return t;
  }

  // A tile shows, in turn, its thumbnail, the file itself when the browser can show it, and a
  // placeholder with the name; the tile remembers how far it got.
  function nextMode(m, it) {
    const name = it.n || '';
    if (m !== 'thumb') return 'ph';
    if (it.k !== 'video' && IMAGE_RE.test(name)) return 'file';
    if (it.k === 'video' && VIDEO_RE.test(name)) return 'video';
    return 'ph';
  }
  function showMedia(t) {
    const first = t.firstElementChild;
    if (first && first.matches('img, video, .ph')) return;
    const it = V.view[Number(t.dataset.i)];
    if (!it) return;
    const m = t.dataset.m;
    let media;
    if (m === 'ph') {
      media = node('div', 'ph', (it.k === 'video' ? '▶ ' : '') + (it.n || ''));
    } else if (m === 'video') {
      media = node('video');
      media.muted = true;
      media.playsInline = true;
      media.preload = 'metadata';
      media.src = libFileURL(it) + '#t=0.5';
    } else {
      media = node('img');
      media.loading = 'lazy';
      media.decoding = 'async';
      media.alt = it.n || '';
      media.src = m === 'file' ? libFileURL(it) : thumbURL(it, 320);
    }
    if (m !== 'ph') {
      media.addEventListener('error', () => {
        if (media.parentNode !== t) return;
        t.dataset.m = nextMode(m, it);
        media.remove();
        showMedia(t);
      }, { once: true });
    }
    t.prepend(media);
  }
  // Pictures of days far from view are let go: thousands of pictures in the page would make
  // every scroll step slow. Placeholders are only text and stay.
  function hideMedia(t) {
    const first = t.firstElementChild;
    if (first && first.matches('img, video')) first.remove();
  }

  function refreshTicks() {
    el.lib.classList.toggle('picking', V.picked.size > 0);
    for (const t of vel.list.querySelectorAll('.ltile')) {
      const it = V.view[Number(t.dataset.i)];
      t.classList.toggle('on', !!it && V.picked.has(it.r));
    }
  }

  function toggle(i, shift) {
    if (shift && V.lastClick >= 0 && V.lastClick < V.view.length) {
      const a = Math.min(V.lastClick, i), b = Math.max(V.lastClick, i);
      for (let k = a; k <= b; k++) V.picked.add(V.view[k].r);
    } else {
      const r = V.view[i].r;
      if (V.picked.has(r)) V.picked.delete(r); else V.picked.add(r);
    }
    V.lastClick = i;
    refreshTicks();
    drawSel();
  }

  vel.list.addEventListener('click', (e) => {
    const pickDay = e.target.closest('.pickDay');
    if (pickDay) {
      for (const it of V.view) if (dayKey(dateOf(it)) === pickDay.dataset.day) V.picked.add(it.r);
      refreshTicks();
      drawSel();
      return;
    }
    const t = e.target.closest('.ltile');
    if (!t) return;
    const i = Number(t.dataset.i);
    if (e.target.closest('.tick') || e.shiftKey || e.ctrlKey || e.metaKey || V.picked.size) toggle(i, e.shiftKey);
    else openViewer(i);
  });

  $('look').addEventListener('click', () => {
    el.grid.hidden = true;
    el.lib.hidden = false;
    vel.info.textContent = 'Looking through your photos…';
    loadLibrary();
  });
  $('libBack').addEventListener('click', () => {
    closeViewer();
    el.lib.hidden = true;
    el.grid.hidden = false;
    V.picked.clear();
    binReset();
    refreshTicks();
    drawSel();
  });

  Desk.lib = { V, KIND_NAME, enc, thumbURL, libFileURL, dateOf, dayText, loadLibrary, refreshTicks };
})();
