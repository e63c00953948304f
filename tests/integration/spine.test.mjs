// Start-up, single instance, the local-only endpoints and the save-place chooser, against the
// real receiver on a temporary home.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { Receiver, calls, fakeBin, freePort, request, tempDir, until } from '../lib/receiver.mjs';

test('banner, addresses and the test token', async (t) => {
  const r = new Receiver({ env: { AMBREL_TEST_TOKEN: 'testtoken42' } });
  t.after(() => r.stop());
  await r.start();
  const lines = r.stdout.split('\n');
  const i = lines.indexOf('='.repeat(46));
  assert.ok(i >= 0, r.stdout);
  // What this system may ask before the firewall lets phones in, in its own words.
  assert.ok(lines.includes('Getting ready... If your computer asks for your password to let Pelorin accept connections, enter it.'), r.stdout);
  assert.ok(!r.stdout.includes('Windows'), r.stdout);
  assert.equal(lines[i + 1], '  Pelorin is running.');
  assert.equal(lines[i + 2], '  Scan the QR code on screen with your phone.');
  assert.match(lines[i + 3], /^ {2}Phone address: http:\/\/[\d.]+:\d+\/p\/testtoken42\/$/);
  assert.match(lines[i + 4], /^ {2}Old computer: open a web browser and type [\d.]+:\d+\/\d{6}$/);
  assert.equal(lines[i + 5], `  Photos are saved to: ${path.join(r.place, new Date().toISOString().slice(0, 10))}`);
  assert.equal(lines[i + 6], '  Close this window to stop.');
  assert.equal(lines[i + 7], '='.repeat(46));
  assert.equal(r.port, r.standardPort, 'the standard port was free');
  const stored = fs.readFileSync(path.join(r.settings, 'phone-link-code.txt'), 'utf8');
  assert.match(stored, /^[0-9a-f]{10}$/);
  assert.notEqual(stored, 'testtoken42');
  for (const f of ['phone-link-code.txt', 'computer-code.txt'])
    assert.equal(fs.statSync(path.join(r.settings, f)).mode & 0o777, 0o600, f);
  const code = fs.readFileSync(path.join(r.settings, 'computer-code.txt'), 'utf8');
  assert.ok(lines[i + 4].endsWith(`/${code}`));
  await until(() => r.logText().includes('started, phone address '), 5000, 'start event');
  assert.match(r.logText(), new RegExp(`started, phone address ${r.phoneURL.replace(/[./]/g, '\\$&')}, port ${r.port}, version 40`));
  await until(() => calls(r.bin, 'chromium').length > 0, 5000, 'window opened');
  assert.deepEqual(calls(r.bin, 'chromium'), [`--app=http://localhost:${r.port}/ --window-size=1200,800`]);
});

test('codes survive a restart', async (t) => {
  const home = tempDir();
  const a = new Receiver({ home });
  await a.start();
  await a.stop();
  const b = new Receiver({ home });
  t.after(() => b.stop());
  await b.start();
  assert.equal(b.token, a.token);
  assert.equal(b.stdout.match(/type (\S+)/)[1].split('/')[1], a.stdout.match(/type (\S+)/)[1].split('/')[1]);
});

test('local endpoints answer only this computer\'s own window', async (t) => {
  const r = new Receiver();
  t.after(() => r.stop());
  await r.start();
  const ok = await r.request('/local/status');
  assert.equal(ok.status, 200);
  assert.equal(ok.json.version, '40');
  assert.equal(ok.headers['content-type'], undefined);
  assert.deepEqual(Object.keys(ok.json), [...Object.keys(ok.json)].sort());
  assert.ok(ok.body.endsWith('}\n'));
  assert.equal((await r.request('/local/status', { host: `localhost:${r.port}` })).status, 200);

  const refusals = [
    ['foreign host', { host: `evil.example:${r.port}` }],
    ['LAN name as host', { host: `192.168.1.20:${r.port}` }],
    ['cross-site origin', { headers: { Origin: 'http://evil.example' } }],
    ['another local port', { headers: { Origin: 'http://localhost:3000' } }],
    ['cross-site fetch', { headers: { 'Sec-Fetch-Site': 'cross-site' } }],
  ];
  for (const [name, opts] of refusals) {
    for (const p of ['/local/status', '/', '/local/qr.png', '/local/file?n=x.jpg']) {
      const res = await r.request(p, opts);
      assert.equal(res.status, 404, `${name} ${p}`);
      assert.equal(res.body, '404 page not found\n', `${name} ${p}`);
      assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8');
    }
    for (const p of ['/local/quit', '/local/bye', '/local/fixfw']) {
      const res = await r.request(p, { method: 'POST', ...opts });
      assert.equal(res.status, 200, `${name} ${p}`);
      assert.equal(res.body, '');
    }
    const place = await r.request('/local/place', { method: 'POST', ...opts });
    assert.equal(place.status, 404, name);
  }
  // The refused quit did nothing.
  assert.equal((await r.request('/local/status')).status, 200);
  assert.equal(r.proc.exitCode, null);
  assert.doesNotMatch(r.logText(), /closed by the person/);
  // Paths nothing serves.
  const none = await r.request('/nothing/here');
  assert.equal(none.status, 404);
  assert.equal(none.body, '404 page not found\n');
});

test('quit from the window ends the receiver', async (t) => {
  const r = new Receiver();
  t.after(() => r.stop());
  await r.start();
  const get = await r.request('/local/quit');
  assert.equal(get.status, 200, 'only a POST quits');
  const res = await r.request('/local/quit', { method: 'POST', headers: { Origin: `http://127.0.0.1:${r.port}` } });
  assert.equal(res.status, 200);
  assert.equal(res.body, '');
  const { code } = await r.exited;
  assert.equal(code, 0);
  assert.match(r.logText(), /closed by the person/);
});

// A stand-in for another copy on the standard port.
async function fakeCopy(port, handler) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(`${req.method} ${req.url}`);
    handler(req, res, server);
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return { server, seen, close: () => new Promise((resolve) => server.close(resolve)) };
}

test('a running copy of this version gets its window opened again', async () => {
  const port = await freePort();
  const copy = await fakeCopy(port, (req, res) => res.end('{"version":"40"}\n'));
  try {
    const r = new Receiver({ port });
    await r.start({ waitForBanner: false });
    const { code } = await r.exited;
    assert.equal(code, 0);
    assert.deepEqual(copy.seen, ['GET /local/status']);
    await until(() => calls(r.bin, 'chromium').length > 0, 5000, 'window opened');
    assert.deepEqual(calls(r.bin, 'chromium'), [`--app=http://localhost:${port}/ --window-size=1200,800`]);
    assert.doesNotMatch(r.stdout, /Pelorin is running/);
  } finally {
    await copy.close();
  }
});

test('an older copy is told to quit and its port is taken over', async (t) => {
  const port = await freePort();
  const copy = await fakeCopy(port, (req, res, server) => {
    if (req.url === '/local/quit') {
      res.end();
      server.close();
      server.closeAllConnections();
    } else {
      res.end('{"version":"39"}\n');
    }
  });
  const r = new Receiver({ port });
  t.after(() => r.stop());
  await r.start();
  assert.deepEqual(copy.seen, ['GET /local/status', 'POST /local/quit']);
  assert.equal(r.port, port);
});

test('a program holding the port that is not a receiver leaves a system-picked port', async (t) => {
  const port = await freePort();
  const held = [];
  const silent = net.createServer((s) => held.push(s));  // accepts and never answers
  await new Promise((resolve) => silent.listen(port, '127.0.0.1', resolve));
  t.after(() => {
    held.forEach((s) => s.destroy());
    silent.close();
  });
  const r = new Receiver({ port });
  t.after(() => r.stop());
  await r.start();
  assert.notEqual(r.port, port);
  assert.equal((await r.request('/local/status')).status, 200);
});

test('choosing the save place with the folder dialog', async (t) => {
  const pickedDir = tempDir('pelorin-picked-');
  const notAFolder = path.join(tempDir(), 'file.txt');
  fs.writeFileSync(notAFolder, 'x');
  const answers = tempDir('pelorin-answers-');
  // The fake dialog prints what the test put in answer.txt; "cancel" exits 1 like a closed dialog;
  // "wait" blocks until release.txt appears.
  const bin = fakeBin({
    zenity: `a=$(cat ${answers}/answer.txt)
case "$a" in
  cancel) exit 1;;
  wait) while [ ! -f ${answers}/release.txt ]; do sleep 0.05; done; cat ${answers}/release.txt;;
  *) printf '%s\\n' "$a";;
esac`,
  });
  const r = new Receiver({ bin });
  t.after(() => r.stop());
  await r.start();
  const place = (opts = {}) => r.request(`/local/place${opts.q || ''}`, { method: 'POST' });
  const answer = (a) => fs.writeFileSync(path.join(answers, 'answer.txt'), a);

  answer(pickedDir);
  let res = await place();
  assert.equal(res.status, 200);
  assert.deepEqual(res.json, { place: path.join(pickedDir, 'Pelorin') });
  assert.equal(fs.readFileSync(path.join(r.settings, 'save-place.txt'), 'utf8'), pickedDir);
  assert.equal(fs.existsSync(path.join(pickedDir, '.pelorin-write-test')), false);
  assert.equal((await r.request('/local/status')).json.place, path.join(pickedDir, 'Pelorin'));
  const prompt = calls(bin, 'zenity')[0];
  assert.equal(prompt, '--file-selection --directory --title=Choose where Pelorin saves your photos (for example your external hard drive)');
  await until(() => fs.existsSync(path.join(pickedDir, 'Pelorin', 'Pelorin log.txt')), 5000, 'log in the new place');
  assert.match(fs.readFileSync(path.join(pickedDir, 'Pelorin', 'Pelorin log.txt'), 'utf8'),
    new RegExp(`photos will now be saved in ${path.join(pickedDir, 'Pelorin')}`));

  answer('cancel');
  res = await place();
  assert.deepEqual(res.json, { cancelled: '1' });

  answer(notAFolder);
  res = await place();
  assert.deepEqual(res.json, { error: `Pelorin can't save in ${notAFolder}. Choose another folder or drive.` });
  assert.equal(fs.readFileSync(path.join(r.settings, 'save-place.txt'), 'utf8'), pickedDir, 'unchanged');

  answer('wait');
  const first = place();
  await until(() => r.request('/local/status').then((s) => s.json.choosing), 5000, 'dialog open');
  const second = await place();
  assert.deepEqual(second.json, { error: 'Wait until the current photos have finished arriving, then click Change.' });
  const back = await place({ q: '?default=1' });
  assert.deepEqual(back.json, { error: 'Wait until the current photos have finished arriving, then click Change.' });
  fs.writeFileSync(path.join(answers, 'release.txt'), '');
  assert.deepEqual((await first).json, { cancelled: '1' });
  assert.equal((await r.request('/local/status')).json.choosing, false);

  res = await place({ q: '?default=1' });
  assert.deepEqual(res.json, { place: r.place });
  assert.equal(fs.readFileSync(path.join(r.settings, 'save-place.txt'), 'utf8'), '');
  assert.equal(calls(bin, 'zenity').length, 4, 'Back to Pictures opens no dialog');
});
