// The large view of one photo or video: stepping through the list, choosing it, opening it in
// the computer's own program or showing it in its folder.
(() => {
  'use strict';
  const { $, size, num, post, node, IMAGE_RE } = Desk;
  const { V, KIND_NAME, enc, thumbURL, libFileURL, dateOf, dayText, refreshTicks } = Desk.lib;
  const drawSel = () => Desk.drawSel();

  const vel = {
    viewer: $('viewer'), stage: $('vStage'), prev: $('vPrev'), next: $('vNext'), vInfo: $('vInfo'), pick: $('vPick'),
    openBtn: $('vOpen'), show: $('vShow'), vClose: $('vClose'),
  };

  function openViewer(i) {
    V.vIdx = i;
    vel.viewer.hidden = false;
    showItem();
  }
  function closeViewer() {
    vel.viewer.hidden = true;
    vel.stage.textContent = '';
    V.vIdx = -1;
  }
  function showItem() {
    const it = V.view[V.vIdx];
    if (!it) return closeViewer();
    const kind = KIND_NAME[it.k] || 'Photo';
    const cannot = () => {
      vel.stage.textContent = '';
      vel.stage.appendChild(node('div', 'ph',
        'This ' + kind.toLowerCase() + ' can\'t be shown here. Click "Open in Photos app" to see it.'));
    };
    vel.stage.textContent = '';
    let media;
    if (it.k === 'video') {
      media = node('video');
      media.controls = true;
      media.autoplay = true;
      media.playsInline = true;
      media.src = libFileURL(it);
    } else {
      media = node('img');
      media.alt = it.n || '';
      media.src = IMAGE_RE.test(it.n || '') ? libFileURL(it) : thumbURL(it, 1600);
    }
    media.addEventListener('error', cannot, { once: true });
    vel.stage.appendChild(media);

    const d = dateOf(it);
    vel.vInfo.textContent = '';
    vel.vInfo.appendChild(node('b', '', it.n || ''));
    vel.vInfo.appendChild(node('br'));
    vel.vInfo.appendChild(document.createTextNode(
      num(V.vIdx + 1) + ' of ' + num(V.view.length) + ' · ' + dayText(d) + ' ' + d.getFullYear() + ', ' +
      String(d.getHours()).padStart(2, '0') + String(d.getMinutes()).padStart(2, '0') + ' · ' + size(it.s) +
      ' · ' + it.r));
    vel.pick.textContent = V.picked.has(it.r) ? 'Chosen ✓' : 'Choose this one';
    vel.openBtn.textContent = it.k === 'video' ? 'Open in video player' : 'Open in Photos app';
    vel.prev.disabled = V.vIdx <= 0;
    vel.next.disabled = V.vIdx >= V.view.length - 1;
  }
  function step(by) {
    const i = V.vIdx + by;
    if (i < 0 || i >= V.view.length) return;
    V.vIdx = i;
    showItem();
  }
  vel.prev.addEventListener('click', () => step(-1));
  vel.next.addEventListener('click', () => step(1));
  vel.vClose.addEventListener('click', closeViewer);
  vel.pick.addEventListener('click', () => {
    const it = V.view[V.vIdx];
    if (!it) return;
    if (V.picked.has(it.r)) V.picked.delete(it.r); else V.picked.add(it.r);
    V.lastClick = V.vIdx;
    vel.pick.textContent = V.picked.has(it.r) ? 'Chosen ✓' : 'Choose this one';
    refreshTicks();
    drawSel();
  });
  vel.openBtn.addEventListener('click', () => {
    const it = V.view[V.vIdx];
    if (it) post('/local/openfile?r=' + enc(it.r)).catch(() => {});
  });
  vel.show.addEventListener('click', () => {
    const it = V.view[V.vIdx];
    if (it) post('/local/openfile?show=1&r=' + enc(it.r)).catch(() => {});
  });
  document.addEventListener('keydown', (e) => {
    if (vel.viewer.hidden) return;
    if (e.key === 'Escape') closeViewer();
    else if (e.key === 'ArrowLeft') step(-1);
    else if (e.key === 'ArrowRight') step(1);
    else return;
    e.preventDefault();
  });

  Desk.openViewer = openViewer;
  Desk.closeViewer = closeViewer;
})();
