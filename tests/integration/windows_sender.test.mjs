// Pelorin for Windows (its Linux build) against the real receiver on loopback: connect, count,
// send in one request or in pieces, resume, the changed address, refusals that are not retried,
// files that vanish, freeing by content, and the address found in a download's attributes.
// A small proxy between the two records every request and can answer in the receiver's place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Receiver, calls, fakeBin, request, tempDir, until } from '../lib/receiver.mjs';
import { Sender, code, proxy, put, senderBin } from '../lib/sender.mjs';

const changed = 'The address has changed. Close this window and open Pelorin for Windows again.';
const MiB = 1 << 20;

// The senders each test started. A test's senders stop before its receiver: a sender still
// running would report its last lines to a receiver already gone, through a proxy that could
// only fail them.
const senders = new Map();

async function receiver(t) {
  const r = new Receiver();
  fs.mkdirSync(r.settings, { recursive: true });
  fs.writeFileSync(path.join(r.settings, 'computer-code.txt'), code);
  t.after(async () => {
    for (const s of senders.get(t) ?? []) if (s.proc) await s.stop();
    await r.stop();
  });
  await r.start();
  return r;
}

async function sender(t, opts) {
  const s = new Sender(opts);
  senders.set(t, [...(senders.get(t) ?? []), s]);
  t.after(() => s.stop());
  return s.start();
}

// Connected, Pictures chosen and counted: the "ready" state.
async function ready(s, port) {
  await s.api(`/api/connect?a=${encodeURIComponent(`127.0.0.1:${port}/${code}`)}`);
  assert.equal((await s.state()).stage, 'choose');
  await s.api('/api/add?f=Pictures');
  await s.api('/api/count');
  return s.waitStage('ready', 'failed');
}

const fromPC = (r, ...rel) => path.join(r.place, 'From Windows PC', ...rel);

test('eight MiB in one request, one byte more as start, three pieces and finish; freed into the test bin', async (t) => {
  const r = await receiver(t);
  const p = await proxy(t, r);
  const bin = tempDir('pelorin-testbin-');
  const s = await sender(t, { env: { PL_TEST_BIN: bin } });
  const exact = crypto.randomBytes(8 * MiB), more = crypto.randomBytes(8 * MiB + 1);
  put(s.pictures('exact.mov'), exact);
  put(s.pictures('Trip', 'more.mov'), more);
  const mtime = Math.floor(fs.statSync(s.pictures('exact.mov')).mtimeMs);
  const st = await ready(s, p.port);
  assert.equal(st.todo, 2);
  assert.equal(st.bytesTotal, exact.length + more.length);
  assert.equal(st.computer !== undefined && st.root, r.place);
  await s.api('/api/start');
  const done = await s.waitStage('done', 'failed');
  assert.equal(done.stage, 'done', done.message);
  assert.equal(done.bytesSent, exact.length + more.length);
  assert.equal(done.done, 2);
  assert.deepEqual(fs.readFileSync(fromPC(r, 'Pictures', 'exact.mov')), exact);
  assert.deepEqual(fs.readFileSync(fromPC(r, 'Pictures', 'Trip', 'more.mov')), more);

  const paths = p.paths();
  const ones = paths.filter((x) => x.startsWith('one?'));
  assert.deepEqual(ones, [`one?p=Pictures%2Fexact.mov&s=${8 * MiB}&m=${mtime}&f=Windows+PC`]);
  const chunks = p.seen.filter((x) => x.url.includes('/chunk?')).map((x) => [Number(new URL(x.url, 'http://h').searchParams.get('off')), x.length]);
  chunks.sort((a, b) => a[0] - b[0]);
  assert.deepEqual(chunks, [[0, 4 * MiB], [4 * MiB, 4 * MiB], [8 * MiB, 1]]);
  assert.equal(paths.filter((x) => x === 'start').length, 1);
  assert.equal(paths.filter((x) => x.startsWith('finish?')).length, 1);

  // Both confirmed twice: both now in the test bin with a nanosecond prefix, none left here.
  assert.equal(done.freed, 2);
  assert.equal(done.freedBytes, exact.length + more.length);
  const binned = fs.readdirSync(bin).sort();
  assert.equal(binned.length, 2);
  for (const n of binned) assert.match(n, /^\d{18,}-(exact|more)\.mov$/);
  assert.ok(!fs.existsSync(s.pictures('exact.mov')));
  // The sender's "log" report of the freeing may reach the receiver's log after the state says done.
  await until(() => /reported: Windows helper: freed 2 files \(16777217 bytes\) on the old PC/.test(r.logText()), 10000,
    'the freeing report in the log');
});

test('pieces the receiver has are neither sent again nor miscounted', async (t) => {
  const r = await receiver(t);
  const p = await proxy(t, r);
  const s = await sender(t);
  const data = crypto.randomBytes(12 * MiB + 7);
  put(s.pictures('clip.mp4'), data);
  const mtime = Math.floor(fs.statSync(s.pictures('clip.mp4')).mtimeMs);
  // An earlier run got the first and third pieces across, then was cut.
  const start = await request(r.port, `/c/${code}/start`, { method: 'POST', body: JSON.stringify(
    { from: 'Windows PC', modified: mtime, name: 'clip.mp4', path: 'Pictures/clip.mp4', size: data.length }) });
  assert.equal(start.status, 200, start.body);
  for (const off of [0, 8 * MiB]) {
    const c = await request(r.port, `/c/${code}/chunk?id=${start.json.id}&off=${off}`,
      { method: 'PUT', body: data.subarray(off, off + 4 * MiB) });
    assert.ok(c.status < 300, c.body);
  }
  await ready(s, p.port);
  await s.api('/api/options?free=0');
  await s.api('/api/start');
  const done = await s.waitStage('done', 'failed');
  assert.equal(done.stage, 'done', done.message);
  const sent = p.seen.filter((x) => x.url.includes('/chunk?')).map((x) => Number(new URL(x.url, 'http://h').searchParams.get('off')));
  assert.deepEqual(sent.sort((a, b) => a - b), [4 * MiB, 12 * MiB]);
  assert.equal(done.bytesSent, data.length);
  assert.deepEqual(fs.readFileSync(fromPC(r, 'Pictures', 'clip.mp4')), data);
  assert.ok(fs.existsSync(s.pictures('clip.mp4')), 'not freed when freeing is off');
});

test('a 403 stops at once with the changed address; 400 and 507 are not retried', async (t) => {
  const r = await receiver(t);
  for (const [status, want] of [[403, changed], [507, 'the new computer said: The disk is full'],
    [400, 'the new computer said: bad request']]) {
    const p = await proxy(t, r, (req) => (req.url.includes('/one?')
      ? { status, body: status === 403 ? 'expired' : JSON.stringify({ error: want.replace('the new computer said: ', '') }) }
      : null));
    const s = await sender(t);
    put(s.pictures('a.jpg'), 'aaaa');
    await ready(s, p.port);
    await s.api('/api/start');
    const failed = await s.waitStage('failed', 'done');
    assert.equal(failed.stage, 'failed', String(status));
    assert.equal(failed.message, want);
    assert.equal(p.paths().filter((x) => x.startsWith('one?')).length, 1, `${status} sent once`);
    assert.equal(failed.freed, 0);
    assert.ok(fs.existsSync(s.pictures('a.jpg')));
  }
});

test('a file deleted between count and send is a problem, the run still ends in done', async (t) => {
  const r = await receiver(t);
  const s = await sender(t);
  put(s.pictures('stays.jpg'), 'stays');
  put(s.pictures('goes.jpg'), 'goes');
  await ready(s, r.port);
  fs.rmSync(s.pictures('goes.jpg'));
  await s.api('/api/options?free=0');
  await s.api('/api/start');
  const done = await s.waitStage('done', 'failed');
  assert.equal(done.stage, 'done', done.message);
  assert.equal(done.done, 2);
  assert.deepEqual(done.problems, [s.pictures('goes.jpg')]);
  assert.ok(fs.existsSync(fromPC(r, 'Pictures', 'stays.jpg')));
});

test('freeing moves only files confirmed again by content: lost and different files stay', async (t) => {
  const r = await receiver(t);
  const bin = tempDir('pelorin-testbin-');
  const s = await sender(t, { env: { PL_TEST_BIN: bin } });
  put(s.pictures('DSC_0001.NEF'), Buffer.alloc(4096, 1));  // another PC's camera file of the same size is there
  put(s.pictures('lost.jpg'), 'lost on the receiver');
  put(s.pictures('new.jpg'), 'new');
  put(s.pictures('had.jpg'), 'already there');
  put(fromPC(r, 'Pictures', 'DSC_0001.NEF'), Buffer.alloc(4096, 2));
  put(fromPC(r, 'Pictures', 'lost.jpg'), 'lost on the receiver');
  put(fromPC(r, 'Pictures', 'had.jpg'), 'already there');
  const st = await ready(s, r.port);
  assert.equal(st.already, 3);
  assert.equal(st.todo, 1);
  fs.rmSync(fromPC(r, 'Pictures', 'lost.jpg'));  // gone from the receiver before freeing
  await s.api('/api/start');
  const done = await s.waitStage('done', 'failed');
  assert.equal(done.stage, 'done', done.message);
  const binned = fs.readdirSync(bin).map((n) => n.replace(/^\d+-/, '')).sort();
  assert.deepEqual(binned, ['had.jpg', 'new.jpg']);
  assert.equal(done.freed, 2);
  assert.equal(done.kept, 1);
  for (const n of ['DSC_0001.NEF', 'lost.jpg']) assert.ok(fs.existsSync(s.pictures(n)), n);
  assert.deepEqual(fs.readFileSync(fromPC(r, 'Pictures', 'DSC_0001.NEF')), Buffer.alloc(4096, 2));
});

test('the address from the download attributes a browser writes; https falls back to the address file', async (t) => {
  const dir = tempDir('pelorin-download-');
  const copy = path.join(dir, 'Pelorin for Windows');
  fs.copyFileSync(senderBin, copy);
  fs.chmodSync(copy, 0o755);
  try {
    execFileSync('setfattr', ['-n', 'user.xdg.origin.url', '-v', `http://10.0.0.213:8765/c/${code}/windows-helper.exe`, copy]);
    execFileSync('setfattr', ['-n', 'user.xdg.referrer.url', '-v', `http://10.0.0.9:8765/c/111111/`, copy]);
  } catch (e) {
    t.skip(`this file system keeps no user attributes: ${e.message}`);
    return;
  }
  const s = await sender(t, { bin: copy });
  const st = await s.state();
  assert.equal(st.address, `10.0.0.213:8765/${code}`);
  assert.equal(st.autoFilled, true);
  assert.equal(st.stage, 'start');

  execFileSync('setfattr', ['-n', 'user.xdg.origin.url', '-v', `https://10.0.0.213:8765/c/${code}/windows-helper.exe`, copy]);
  execFileSync('setfattr', ['-x', 'user.xdg.referrer.url', copy]);
  const home = tempDir('pelorin-sender-');
  put(path.join(home, '.config', 'Pelorin', 'old-pc-address.txt'), ' 192.168.1.20:8765/222222\n');
  const s2 = await sender(t, { bin: copy, home });
  const st2 = await s2.state();
  assert.equal(st2.address, '192.168.1.20:8765/222222');
  assert.equal(st2.autoFilled, false);
});

test('its page opens in a browser application window of its own size; the default browser when there is none', async (t) => {
  const bin = fakeBin();
  const s = await sender(t, { env: { PATH: `${bin}:${process.env.PATH}`, PL_NO_WINDOW: '' } });
  const url = `http://127.0.0.1:${s.port}/`;
  await until(() => calls(bin, 'chromium').length > 0, 10000, 'the browser window');
  assert.deepEqual(calls(bin, 'chromium'), [`--app=${url} --window-size=900,820`]);
  assert.deepEqual(calls(bin, 'xdg-open'), []);

  const none = fakeBin({ chromium: null });
  const s2 = await sender(t, { env: { PATH: none, PL_NO_WINDOW: '' } });
  await until(() => calls(none, 'xdg-open').length > 0, 10000, 'the default browser');
  assert.deepEqual(calls(none, 'xdg-open'), [`http://127.0.0.1:${s2.port}/`]);
});

test('a connect writes the address file; a 403 at connect leaves the start stage', async (t) => {
  const r = await receiver(t);
  const s = await sender(t);
  await s.api(`/api/connect?a=${encodeURIComponent(`127.0.0.1:${r.port}/123457`)}`);
  let st = await s.state();
  assert.equal(st.stage, 'start');
  assert.match(st.message, /^Can't reach the new computer/);
  await s.api(`/api/connect?a=${encodeURIComponent(`http://127.0.0.1:${r.port}/c/${code}/`)}`);
  st = await s.state();
  assert.equal(st.stage, 'choose');
  assert.equal(st.root, r.place);
  const file = path.join(s.home, '.config', 'Pelorin', 'old-pc-address.txt');
  assert.equal(fs.readFileSync(file, 'utf8'), `http://127.0.0.1:${r.port}/c/${code}/`);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
});
