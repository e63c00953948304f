// Sending files to this receiver, for the phone's page and the old computer's page: the requests
// and what their failures mean, trying again, lanes and pieces. Written for old browsers too: var,
// no modules. The page's own script reaches all of it through `Send`.
var Send = (function () {
  'use strict';

  // The sizes and counts of the upload protocol, as the receiver has them (common/protocol.h:
  // kPiece, kOneLimit, kAttempts). Change them there and here together.
  var PIECE = 4194304;
  var ONE_LIMIT = 8388608;
  var TRIES = 8;
  // Requests a page keeps in flight at once.
  var LANES = 6;

  // Every request goes to the page's own address: it carries the code that lets the page in.
  var base = location.pathname;
  if (base.charAt(base.length - 1) !== '/') base += '/';

  function problem(kind, detail) {
    var e = new Error(detail);
    e.kind = kind;
    e.detail = detail;
    return e;
  }

  function sleep(ms) { return new Promise(function (ok) { setTimeout(ok, ms); }); }

  function json(res) { return res.json().catch(function () { return {}; }); }

  function sizeText(n) {
    if (n < 1048576) return (n / 1024).toFixed(0) + ' KB';
    if (n < 1073741824) return (n / 1048576).toFixed(1) + ' MB';
    return (n / 1073741824).toFixed(2) + ' GB';
  }

  // A line for the receiver's log.
  function beacon(text) {
    try { navigator.sendBeacon(base + 'log', text); } catch (e) { /* a lost line must never stop the page */ }
  }

  // Keeps the screen on while sending, where the browser offers it.
  function wakeLock() {
    try {
      if (navigator.wakeLock && navigator.wakeLock.request) {
        return navigator.wakeLock.request('screen').catch(function () { return null; });
      }
    } catch (e) { /* not offered here */ }
    return Promise.resolve(null);
  }

  function release(lock) {
    lock.then(function (l) { if (l) return l.release(); }).catch(function () {});
  }

  // A file's bytes (or a slice of them) in memory. Blob.arrayBuffer is young (Safari 14, iOS 14);
  // FileReader reads the same everywhere the pages run. Any failure, a missing method included,
  // is a failed read.
  function read(blob) {
    return new Promise(function (ok, fail) {
      if (typeof blob.arrayBuffer === 'function') {
        blob.arrayBuffer().then(ok, fail);
        return;
      }
      var reader = new FileReader();
      reader.onload = function () { ok(reader.result); };
      reader.onerror = function () { fail(reader.error || new Error('The file could not be read')); };
      reader.readAsArrayBuffer(blob);
    });
  }

  function pieceCount(size) { return Math.max(1, Math.ceil(size / PIECE)); }
  function pieceLength(size, index) { return Math.max(0, Math.min(PIECE, size - index * PIECE)); }

  // At most n calls of run(fn) in flight at once; a freed lane goes to the longest waiting.
  function lanes(n) {
    var free = n;
    var waiting = [];
    function take() {
      if (free > 0) { free--; return Promise.resolve(); }
      return new Promise(function (ok) { waiting.push(ok); });
    }
    function give() {
      if (waiting.length) waiting.shift()();
      else free++;
    }
    async function run(fn) {
      await take();
      try { return await fn(); } finally { give(); }
    }
    return { run: run };
  }

  // The receiver as one page talks to it. Each page keeps its own words and pace:
  //   name:    what the messages call the receiver ("computer", "new computer");
  //   expired: the detail of an answer 403 (the page's code or address is no longer valid);
  //   pause:   the wait before the n-th try again is n times this many milliseconds;
  //   lost:    an upload the receiver no longer knows (400 "unknown upload") is marked `lost`,
  //            and a lost one is never asked about again: only starting the file afresh helps;
  //   reach:   (optional) told false when a request got no answer at all and true when one got an
  //            answer, so that a page can say at once that it is trying to get through again.
  function client(o) {
    var said = o.name.charAt(0).toUpperCase() + o.name.slice(1) + ' said ';

    function reached(yes) {
      if (o.reach) {
        try { o.reach(yes); } catch (e) { /* drawing never breaks a request */ }
      }
    }

    function noAnswer(why) { return problem('network', 'No answer from the ' + o.name + ' (' + why + ')'); }

    // One exchange: every failure becomes an error with a kind the failure view understands.
    function request(path, opts) {
      return fetch(base + path, opts).then(function (res) {
        reached(true);
        if (res.status === 403) throw problem('expired', o.expired);
        if (res.status >= 200 && res.status < 300) return res;
        return res.json().then(function (j) {
          return j && typeof j.error === 'string' ? j.error : '';
        }, function () { return ''; }).then(function (text) {
          var e = problem('server', said + res.status + (text ? ': ' + text : ''));
          if (o.lost) e.lost = res.status === 400 && text === 'unknown upload';
          throw e;
        });
      }, function (err) {
        reached(false);
        throw noAnswer(err && err.message || String(err));
      });
    }

    // `of` (optional) is the piece's file and the generation the piece belongs to: once the file
    // was started afresh, asking again about its old upload is pointless, so the pause before the
    // next try ends at once and the try gives up as if the computer had lost the upload.
    async function withRetry(attempt, of) {
      var last;
      for (var n = 1; n <= TRIES; n++) {
        try {
          return await attempt();
        } catch (e) {
          last = e && e.kind ? e : noAnswer(e && e.message);
          if (last.kind === 'expired' || last.lost) throw last;
          if (of) {
            var wake = null;
            await Promise.race([sleep(o.pause * n), new Promise(function (ok) { wake = ok; of.job.wakers.push(ok); })]);
            of.job.wakers = of.job.wakers.filter(function (w) { return w !== wake; });
            if (of.job.gen !== of.gen) throw overtaken();
          } else {
            await sleep(o.pause * n);
          }
        }
      }
      throw last;
    }

    function overtaken() {
      var e = problem('server', 'The file was started afresh');
      e.lost = true;
      return e;
    }

    // A start answer that names neither an upload nor a skip.
    function odd() { return problem('server', said + '200'); }

    // The three steps of a file sent in pieces; `body` is the start's JSON text.
    function start(body) {
      return request('start', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: body }).then(json);
    }
    function chunk(id, off, piece) {
      return request('chunk?id=' + encodeURIComponent(id) + '&off=' + off, { method: 'PUT', body: piece });
    }
    function finish(id) {
      return request('finish?id=' + encodeURIComponent(id), { method: 'POST' });
    }

    return { request: request, withRetry: withRetry, odd: odd, start: start, chunk: chunk, finish: finish };
  }

  return {
    PIECE: PIECE, ONE_LIMIT: ONE_LIMIT, TRIES: TRIES, LANES: LANES, base: base,
    problem: problem, sleep: sleep, json: json, sizeText: sizeText, beacon: beacon, wakeLock: wakeLock,
    release: release, read: read, pieceCount: pieceCount, pieceLength: pieceLength, lanes: lanes, client: client
  };
})();
