// What every part of the window uses: its main elements, sizes and counts as text, and small
// helpers. The parts (place, tidy, away, library, viewer, actions, status) each keep to their own
// concern and meet in `Desk`: what one part offers the others is put there.
'use strict';
const Desk = (() => {
  const IMAGE_RE = /\.(jpe?g|png|gif|webp|bmp|avif)$/i;
  const VIDEO_RE = /\.(mp4|mov|m4v|webm)$/i;

  const $ = (id) => document.getElementById(id);
  const el = {
    count: $('count'), label: $('label'), dot: $('dot'), state: $('state'), skipped: $('skipped'),
    fw: $('fw'), fwBtn: $('fwBtn'), place: $('place'), backPics: $('backPics'), placeMsg: $('placeMsg'),
    change: $('change'), tidy: $('tidy'), tidyLine: $('tidyLine'), problem: $('problem'),
    away: $('away'), invite: $('invite'), inviteBox: $('inviteBox'), inviteLink: $('inviteLink'),
    copy: $('copy'), grid: $('grid'), empty: $('empty'), lib: $('lib'),
  };

  function size(b) {
    b = Number(b) || 0;
    if (b < 1048576) return (b / 1024).toFixed(0) + ' KB';
    if (b < 1073741824) return (b / 1048576).toFixed(1) + ' MB';
    return (b / 1073741824).toFixed(2) + ' GB';
  }
  const num = (n) => (Number(n) || 0).toLocaleString();

  function post(url) {
    return fetch(url, { method: 'POST' });
  }

  const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
  const node = (tag, cls, text) => {
    const n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text != null) n.textContent = text;
    return n;
  };

  return { $, el, size, num, post, sleep, node, IMAGE_RE, VIDEO_RE };
})();
