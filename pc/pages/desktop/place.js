// Where photos are saved: the line naming the place and any problem with it, changing it, going
// back to Pictures, and opening the folder (and the older one, from before the name change).
(() => {
  'use strict';
  const { $, el, post } = Desk;

  // The default place is <profile>\Pictures\Pelorin; offering to go back there makes no sense when already there.
  function isDefaultPlace(p) {
    return !p || /(^|[\\/])Pictures[\\/]Pelorin[\\/]?$/.test(p);
  }

  function showPlace(s) {
    const place = s.place == null ? '' : String(s.place);
    el.place.textContent = place;
    el.backPics.hidden = isDefaultPlace(place);

    el.problem.hidden = !s.placeProblem;
    el.problem.textContent = s.placeProblem || '';
  }
  Desk.showPlace = showPlace;

  async function placeRequest(url, waiting) {
    el.placeMsg.textContent = waiting;
    try {
      const j = await (await post(url)).json();
      if (j && j.error) el.placeMsg.textContent = ' ' + j.error;
      else if (j && j.place) el.placeMsg.textContent = ' Saved. New photos go to ' + j.place;
      else el.placeMsg.textContent = '';
    } catch (e) {
      el.placeMsg.textContent = '';
    }
  }
  el.change.addEventListener('click', () =>
    placeRequest('/local/place', ' A window opened to choose the folder or drive…'));
  el.backPics.addEventListener('click', () => placeRequest('/local/place?default=1', ''));

  $('open').addEventListener('click', () => { post('/local/open').catch(() => {}); });
  $('old').addEventListener('click', () => { post('/local/open?old=1').catch(() => {}); });
})();
