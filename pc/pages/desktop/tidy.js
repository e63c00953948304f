// Tidy duplicates: starts the tidy and follows it until it is done.
(() => {
  'use strict';
  const { el, num } = Desk;

  const TIDY_MS = 1000;

  function showTidy(j) {
    const running = !!j.running;
    let t = j.message || '';
    if (t && running && Number(j.total)) {
      t += ' ' + num(j.done) + ' of ' + num(j.total) + ' checked, ' + num(j.moved) + ' copies moved so far.';
    }
    el.tidyLine.textContent = t;
    el.tidyLine.hidden = !j.message;
    el.tidy.disabled = running;
    return running;
  }
  async function tidyStep(method) {
    try {
      const j = await (await fetch('/local/tidy', { method, cache: 'no-store' })).json();
      if (j && showTidy(j)) setTimeout(() => tidyStep('GET'), TIDY_MS);
      else el.tidy.disabled = false;
    } catch (e) {
      el.tidy.disabled = false;
    }
  }
  el.tidy.addEventListener('click', () => {
    el.tidy.disabled = true;
    tidyStep('POST');
  });
})();
