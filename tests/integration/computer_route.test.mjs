// The old-computer route against the real receiver: the short address, the code check and its
// lock-out per address, computers seen, "check", "one" and the two sender downloads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Receiver, request, until } from '../lib/receiver.mjs';

const code = '441350';
const base = `/c/${code}/`;
const wrongNumber = 'That number is not right. Look at the Pelorin window on the new computer and type the address shown there.\n';
const expired = 'This address has expired. Look at the Pelorin window on the new computer and type the address shown there.\n';

async function started(t) {
  const r = new Receiver();
  fs.mkdirSync(r.settings, { recursive: true });
  fs.writeFileSync(path.join(r.settings, 'computer-code.txt'), code);
  t.after(() => r.stop());
  await r.start();
  return r;
}

// One request from an old computer on a chosen loopback address.
function pc(r, p, { from = '127.0.0.1', method = 'GET', body, ua = 'OldPC/1.0', host, headers = {} } = {}) {
  return request(r.port, p, { method, body, host: host ?? `192.168.1.20:${r.port}`,
    headers: { 'User-Agent': ua, ...headers }, localAddress: from });
}
const logLines = (r, re) => r.logText().split('\n').filter((l) => re.test(l));
const fromLinux = (r, ...rel) => path.join(r.place, 'From Linux computer', ...rel);
const one = (r, { p, s, m, body, f = 'Linux computer' }) =>
  pc(r, `${base}one?x=1&p=${encodeURIComponent(p)}&s=${s}${m !== undefined ? `&m=${m}` : ''}&f=${encodeURIComponent(f)}`,
    { method: 'POST', body });

test('short address, expired paths and the page', async (t) => {
  const r = await started(t);
  for (const p of [`/${code}`, `/${code}/`]) {
    const res = await pc(r, p);
    assert.equal(res.status, 302, p);
    assert.equal(res.headers.location, base, p);
  }
  for (const p of ['/44135', '/4413500', '/44135/', '/4413500/']) {
    const res = await pc(r, p);
    assert.equal(res.status, 404, `${p} is not the short address`);
  }
  const wrong = await pc(r, '/123456');
  assert.deepEqual([wrong.status, wrong.body, wrong.headers['content-type']], [403, wrongNumber, 'text/plain; charset=utf-8']);
  for (const p of [`/c/${code}`, '/c/123456/', '/c/123456/ping', '/c//ping']) {
    const res = await pc(r, p);
    assert.deepEqual([res.status, res.body], [403, expired], p);
  }
  const page = await pc(r, base);
  assert.equal(page.status, 200);
  assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
  assert.equal(page.headers['cache-control'], 'no-store');
  assert.ok(!page.body.includes('{{'), 'every placeholder is filled in');
  assert.match(page.body, /<title>Pelorin 40<\/title>/);
  const missing = await pc(r, `${base}nothing-here`);
  assert.deepEqual([missing.status, missing.body], [404, '404 page not found\n']);
  // The "/c/CODE" without its slash was not counted as a wrong code: 4 wrong ones above.
  await until(() => logLines(r, /wrong computer code from 127\.0\.0\.1$/).length === 4, 5000, "four wrong codes");
});

test('twenty wrong codes lock one address out, even with the right code; others are served', async (t) => {
  const r = await started(t);
  const bad = '127.0.0.3';
  for (let i = 0; i < 20; i++) assert.equal((await pc(r, `/c/${String(100000 + i)}/ping`, { from: bad })).status, 403);
  const locked = await pc(r, `${base}ping`, { from: bad });
  assert.deepEqual([locked.status, locked.body], [403, expired]);
  const short = await pc(r, `/${code}`, { from: bad });
  assert.deepEqual([short.status, short.body], [403, wrongNumber]);
  const other = await pc(r, `${base}ping`, { from: '127.0.0.2' });
  assert.equal(other.status, 200);
  assert.equal(typeof other.json.computer, 'string');
  assert.equal(other.json.root, r.place);
  await until(() => logLines(r, /wrong computer code from 127\.0\.0\.3$/).length === 20, 5000, 'twenty events');
  assert.equal(logLines(r, /wrong computer code from 127\.0\.0\.2/).length, 0);
});

test('a computer is seen once per address; log lines are written with its address', async (t) => {
  const r = await started(t);
  for (let i = 0; i < 3; i++) await pc(r, `${base}ping`, { from: '127.0.0.4', ua: 'Mozilla/5.0 (X11; Linux x86_64)' });
  await pc(r, `${base}ping`, { from: '127.0.0.5', ua: '' });
  const s = (await r.request('/local/status')).json;
  assert.equal(s.computers, 2);
  const long = 'x'.repeat(3000);
  const logged = await pc(r, `${base}log`, { method: 'POST', body: `hello ${long}`, from: '127.0.0.4' });
  assert.equal(logged.status, 204);
  await until(() => logLines(r, /computer connected from/).length === 2, 5000, 'two connected events');
  assert.equal(logLines(r, /computer connected from 127\.0\.0\.4 \(Mozilla\/5\.0 \(X11; Linux x86_64\)\)$/).length, 1);
  const reported = logLines(r, /computer 127\.0\.0\.4 reported: hello x+\.\.\.$/);
  assert.equal(reported.length, 1);
  assert.equal(reported[0].split('reported: ')[1].length, 303, 'outside text is written cut short');
});

test('check counts indexes per request and answers an empty list, never null', async (t) => {
  const r = await started(t);
  fs.mkdirSync(fromLinux(r, 'Pics'), { recursive: true });
  fs.writeFileSync(fromLinux(r, 'Pics', 'a.jpg'), 'aaaa');
  fs.writeFileSync(fromLinux(r, 'Pics', 'b (2).jpg'), 'bb');
  const ask = (files) => pc(r, `${base}check`, { method: 'POST', body: JSON.stringify({ from: 'Linux computer', files }) });
  const first = Array.from({ length: 1000 }, (_, i) => ({ p: `Pics/none-${i}.jpg`, s: 1 }));
  first[999] = { p: 'Pics/a.jpg', s: 4 };
  const second = [{ p: 'Pics/b.jpg', s: 2 }, { p: 'Pics/a.jpg', s: 5 }, { p: 'Pics//a.jpg', s: 4 }];
  assert.deepEqual((await ask(first)).json, { have: [999] });
  assert.deepEqual((await ask(second)).json, { have: [0, 2] });
  assert.equal((await ask([])).body, '{"have":[]}\n');
  const bad = await pc(r, `${base}check`, { method: 'POST', body: '{"files":[{"p":1}]}' });
  assert.deepEqual([bad.status, bad.json], [400, { error: 'bad list' }]);
});

test('one: empty files, exact sizes, times, skips and nothing left of a refused body', async (t) => {
  const r = await started(t);
  const empty = await one(r, { p: 'Docs/empty.jpg', s: 0, body: '' });
  assert.deepEqual(empty.json, { saved: 'empty.jpg' });
  assert.equal(fs.statSync(fromLinux(r, 'Docs', 'empty.jpg')).size, 0);

  const when = Date.UTC(2015, 5, 1, 12, 0, 0);
  const dated = await one(r, { p: 'Docs/d.jpg', s: 5, m: when, body: 'dated' });
  assert.deepEqual(dated.json, { saved: 'd.jpg' });
  assert.equal(fs.statSync(fromLinux(r, 'Docs', 'd.jpg')).mtimeMs, when);

  const long = await one(r, { p: 'Docs/long.jpg', s: 4, body: 'abcde' });
  assert.deepEqual([long.status, long.json], [400, { error: 'file interrupted: got 5 of 4 bytes' }]);
  const short = await one(r, { p: 'Docs/short.jpg', s: 9, body: 'abcde', });
  assert.equal(short.status, 400);
  assert.deepEqual(fs.readdirSync(fromLinux(r, 'Docs')).sort(), ['d.jpg', 'empty.jpg'], 'nothing left of either');

  const again = await one(r, { p: 'Docs/d.jpg', s: 5, body: 'other' });
  assert.deepEqual(again.json, { skip: true });
  assert.equal(fs.readFileSync(fromLinux(r, 'Docs', 'd.jpg'), 'utf8'), 'dated');
  assert.deepEqual(fs.readdirSync(fromLinux(r, 'Docs')).sort(), ['d.jpg', 'empty.jpg']);

  for (const [name, q, status, error] of [
    ['no size', `${base}one?p=a.jpg`, 400, 'bad request'],
    ['negative size', `${base}one?p=a.jpg&s=-1`, 400, 'bad request'],
    ['no path', `${base}one?s=1`, 400, 'bad request'],
  ]) {
    const res = await pc(r, q, { method: 'POST', body: 'x' });
    assert.deepEqual([res.status, res.json], [status, { error }], name);
  }
  const get = await pc(r, `${base}one?p=a.jpg&s=1`);
  assert.deepEqual([get.status, get.json], [405, { error: 'POST only' }]);
  const s = (await r.request('/local/status')).json;
  assert.equal(s.inProgress, 0, 'no one-request record is left behind');
});

test('two one-request uploads of the same path at once give two files', async (t) => {
  const r = await started(t);
  const size = 1 << 20;
  const parts = [Buffer.alloc(size, 1), Buffer.alloc(size, 2)];
  // Both bodies are held open half-way, so both requests hold their names at the same time.
  const reqs = [];
  const sends = parts.map((data) => new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: r.port, method: 'POST', agent: false,
      path: `${base}one?p=Same/x.jpg&s=${size}&f=Linux%20computer`,
      headers: { Host: `192.168.1.20:${r.port}`, 'Content-Length': size } }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve(JSON.parse(text)));
    });
    req.on('error', reject);
    req.write(data.subarray(0, size / 2));
    reqs.push(() => req.end(data.subarray(size / 2)));
  }));
  await until(async () => (await r.request('/local/status')).json.inProgress === 2, 5000, 'both in progress');
  for (const rest of reqs) rest();
  const answers = await Promise.all(sends);
  assert.deepEqual(answers.map((a) => a.saved).sort(), ['x (2).jpg', 'x.jpg']);
  const kept = ['x.jpg', 'x (2).jpg'].map((n) => fs.readFileSync(fromLinux(r, 'Same', n))[0]).sort();
  assert.deepEqual(kept, [1, 2]);
});

// The names of a zip archive's entries, from its central directory.
function zipNames(buf) {
  let end = buf.length - 22;
  while (end >= 0 && buf.readUInt32LE(end) !== 0x06054b50) end--;
  assert.ok(end >= 0, 'a zip archive');
  const count = buf.readUInt16LE(end + 10);
  let at = buf.readUInt32LE(end + 16);
  const names = [];
  for (let i = 0; i < count; i++) {
    assert.equal(buf.readUInt32LE(at), 0x02014b50);
    const n = buf.readUInt16LE(at + 28), x = buf.readUInt16LE(at + 30), c = buf.readUInt16LE(at + 32);
    names.push(buf.subarray(at + 46, at + 46 + n).toString());
    at += 46 + n + x + c;
  }
  return names;
}

test('the sender downloads: carried ones are served and offered, missing ones are 404 and not offered', async (t) => {
  const r = await started(t);
  const page = (await pc(r, base)).body;
  const offer = page.match(/data-offer="([^"]*)"/)[1].split(' ').filter(Boolean);

  const win = await pc(r, `${base}windows-helper.exe`);
  if (win.status === 404) {
    assert.equal(win.body, '404 page not found\n');
    assert.ok(!offer.includes('windows'));
  } else {
    assert.equal(win.status, 200);
    assert.equal(win.headers['content-type'], 'application/octet-stream');
    assert.equal(win.headers['content-disposition'], 'attachment; filename="Pelorin for Windows.exe"');
    assert.equal(win.buf.subarray(0, 2).toString(), 'MZ', 'a Windows program');
    assert.ok(offer.includes('windows'));
    await until(() => logLines(r, /Windows helper downloaded by 127\.0\.0\.1$/).length === 1, 5000, 'the event');
  }

  const mac = await pc(r, `${base}mac-helper.zip`);
  if (mac.status === 404) {
    assert.equal(mac.body, '404 page not found\n');
    assert.ok(!offer.includes('mac'));
    return;
  }
  assert.equal(mac.headers['content-type'], 'application/zip');
  assert.equal(mac.headers['content-disposition'], 'attachment; filename="Pelorin for Mac.zip"');
  for (const [host, folder] of [
    ['192.168.1.20:8765', `Pelorin for Mac 192.168.1.20 ${code}.app/`],
    ['192.168.1.20:9000', `Pelorin for Mac 192.168.1.20 9000 ${code}.app/`],
    ['pelorin-box.local:8765', 'Pelorin for Mac.app/'],
  ]) {
    const got = await pc(r, `${base}mac-helper.zip`, { host });
    const names = zipNames(got.buf);
    assert.ok(names.length > 0 && names.every((n) => n.startsWith(folder)), `${host}: ${names[0]}`);
  }
  await until(() => logLines(r, /Mac helper downloaded by 127\.0\.0\.1$/).length === 4, 5000, 'the events');
});
