// Sending from anywhere: the line saying who can send from away and how, and inviting a phone.
(() => {
  'use strict';
  const { el, num, post } = Desk;

  function awayText(a) {
    const phones = Array.isArray(a.phones) ? a.phones : [];
    const n = phones.length;
    if (n === 0) {
      return 'Scan the QR code with the Pelorin iPhone app once at home, and that iPhone can send here from anywhere.';
    }
    let t = a.online ? 'Ready. '
      : 'Not connected to the internet relay yet' + (a.problem ? ' (' + a.problem + ')' : '') + '. ';
    t += num(n) + (n === 1 ? ' phone' : ' phones') + ' can send here from anywhere: ' +
      phones.map((p) => (p && p.name) || '').join(', ') + '. Keep this window open.';
    const addrs = a.direct && a.direct.addrs;
    t += Array.isArray(addrs) && addrs.length ? ' Free direct route works.' : ' Away sends use the relay.';
    return t;
  }

  function showAway(a) {
    el.away.textContent = awayText(a);
  }
  Desk.showAway = showAway;

  el.invite.addEventListener('click', async () => {
    try {
      const j = await (await post('/local/away?do=invite')).json();
      if (j && j.link) {
        el.inviteLink.value = j.link;
        el.copy.textContent = 'Copy';
        el.inviteBox.hidden = false;
      }
    } catch (e) { /* nothing to show */ }
  });
  el.copy.addEventListener('click', async () => {
    el.inviteLink.select();
    try {
      await navigator.clipboard.writeText(el.inviteLink.value);
    } catch (e) {
      try { document.execCommand('copy'); } catch (e2) { /* the text stays selected for Ctrl+C */ }
    }
    el.copy.textContent = 'Copied';
  });
})();
