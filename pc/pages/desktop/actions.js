// What is done to the chosen photos: moving them to another folder or drive, or to the Recycle
// Bin (asked twice), and the bar that counts them and says how it went.
(() => {
  'use strict';
  const { $, size, num, sleep } = Desk;
  const { V, loadLibrary, refreshTicks } = Desk.lib;

  const ACT_MS = 700;
  const BIN_ASK_MS = 6000;
  const vel = {
    selBar: $('selBar'), selCount: $('selCount'), selClear: $('selClear'), selMove: $('selMove'), selBin: $('selBin'),
    selMsg: $('selMsg'),
  };
  let selMessage = '';
  let binTimer = 0;

  function setMsg(text) {
    selMessage = text;
    drawSel();
  }
  function drawSel() {
    const n = V.picked.size;
    let total = 0;
    if (n) for (const it of V.lib) if (V.picked.has(it.r)) total += Number(it.s) || 0;
    vel.selCount.textContent = n ? num(n) + ' chosen (' + size(total) + ')' : '';
    vel.selClear.hidden = vel.selMove.hidden = vel.selBin.hidden = !n;
    vel.selMsg.textContent = selMessage;
    vel.selBar.hidden = !n && !selMessage;
  }

  function binReset() {
    clearTimeout(binTimer);
    V.binAsk = false;
    vel.selBin.textContent = 'Move to Recycle Bin';
  }
  vel.selClear.addEventListener('click', () => {
    V.picked.clear();
    binReset();
    refreshTicks();
    drawSel();
  });
  vel.selBin.addEventListener('click', () => {
    if (!V.binAsk) {
      V.binAsk = true;
      vel.selBin.textContent = 'Yes, move ' + num(V.picked.size) + ' to the Recycle Bin';
      setMsg('You can get them back from the Recycle Bin later.');
      binTimer = setTimeout(binReset, BIN_ASK_MS);
      return;
    }
    binReset();
    runAction('bin');
  });
  vel.selMove.addEventListener('click', () => {
    binReset();
    setMsg('A window opened. Choose the folder or drive…');
    runAction('move');
  });

  async function runAction(what) {
    try {
      const res = await fetch('/local/act', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ do: what, files: [...V.picked] }),
      });
      const j = await res.json();
      if (j.error) { setMsg(j.error); return; }
      if (j.cancelled) { setMsg(''); return; }
      for (;;) {
        await sleep(ACT_MS);
        const s = await (await fetch('/local/act', { cache: 'no-store' })).json();
        setMsg((s.message || '') + (s.running ? ' ' + s.done + ' of ' + s.total : ''));
        if (!s.running) break;
      }
      V.picked.clear();
      await loadLibrary();
      drawSel();
    } catch (e) {
      setMsg('Something went wrong. Try again.');
    }
  }

  Desk.drawSel = drawSel;
  Desk.binReset = binReset;
})();
