// The window's own endpoints against the real receiver: arrived files, the QR image and opening
// the save place in the file manager.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Receiver, calls, sendFile, until } from '../lib/receiver.mjs';

test('"/local/file" never serves a file from outside the save place', async (t) => {
  const r = new Receiver();
  t.after(() => r.stop());
  await r.start();
  const pictures = path.dirname(r.place);
  fs.writeFileSync(path.join(pictures, 'secret.txt'), 'SECRET beside the save place');
  fs.writeFileSync(path.join(r.home, 'secret.txt'), 'SECRET in the home folder');
  fs.mkdirSync(path.join(r.place, 'etc'), { recursive: true });
  fs.writeFileSync(path.join(r.place, 'secret.txt'), 'inside');
  const status = (await r.request('/local/status')).json;
  assert.equal(status.place, r.place);

  const abs = path.join(pictures, 'secret.txt');
  const attempts = [
    'r=../secret.txt',
    'r=..%2Fsecret.txt',
    'r=%2E%2E%2Fsecret.txt',
    'r=..%5Csecret.txt',
    'r=%2e%2e%5c%2e%2e%5csecret.txt',
    'r=../../secret.txt',
    'r=a/../../secret.txt',
    'r=./../secret.txt',
    'r=....//secret.txt',
    'r=..%20/secret.txt',
    'r=..%00/secret.txt',
    'r=%252e%252e%252fsecret.txt',
    `r=${encodeURIComponent(abs)}`,
    `r=${encodeURIComponent('C:\\..\\secret.txt')}`,
    `r=${encodeURIComponent('\\\\?\\' + abs)}`,
    'r=%2Fetc%2Fpasswd',
    'n=../secret.txt',
    'n=..%5C..%5Csecret.txt',
    `n=${encodeURIComponent(abs)}`,
    'r=&n=../../secret.txt',
  ];
  for (const q of attempts) {
    const res = await r.request(`/local/file?${q}`);
    assert.ok(res.status === 200 || res.status === 404, `${q}: ${res.status}`);
    assert.doesNotMatch(res.body, /SECRET|root:/, q);
  }
  // Climbing is cleaned away rather than refused: the name lands inside the save place.
  const inside = await r.request('/local/file?r=../secret.txt');
  assert.equal(inside.status, 200);
  assert.equal(inside.body, 'inside');
});

test('"/local/file" serves arrivals with byte ranges, conditional requests and an hour of caching', async (t) => {
  const r = new Receiver();
  t.after(() => r.stop());
  await r.start();
  const data = Buffer.alloc(1000);
  for (let i = 0; i < data.length; i++) data[i] = (i * 7) % 256;
  const modified = Date.UTC(2024, 4, 1, 10, 20, 30);
  const sent = await sendFile(r.port, `/p/${r.token}/`, { name: 'IMG_0042.JPG', data, modified });
  assert.deepEqual(sent.finish.json, { saved: 'IMG_0042.JPG' });
  const [item] = (await r.request('/local/status')).json.recent;
  const byRel = `/local/file?r=${encodeURIComponent(item.rel)}`;

  for (const url of [byRel, '/local/file?n=IMG_0042.JPG']) {
    const whole = await r.request(url);
    assert.equal(whole.status, 200, url);
    assert.equal(whole.headers['cache-control'], 'max-age=3600');
    assert.equal(whole.headers['content-type'], 'image/jpeg');
    assert.equal(whole.headers['last-modified'], new Date(modified).toUTCString());
    assert.deepEqual(whole.buf, data);
  }

  const ranges = [
    ['bytes=10-19', 206, 'bytes 10-19/1000', data.subarray(10, 20)],
    ['bytes=995-', 206, 'bytes 995-999/1000', data.subarray(995)],
    ['bytes=-4', 206, 'bytes 996-999/1000', data.subarray(996)],
    ['bytes=0-5000', 206, 'bytes 0-999/1000', data],
    ['bytes=1000-', 416, 'bytes */1000', Buffer.alloc(0)],
  ];
  for (const [range, code, contentRange, body] of ranges) {
    const res = await r.request(byRel, { headers: { Range: range } });
    assert.equal(res.status, code, range);
    assert.equal(res.headers['content-range'], contentRange, range);
    assert.deepEqual(res.buf, body, range);
    if (code === 206) assert.equal(res.headers['cache-control'], 'max-age=3600', range);
  }

  const lastModified = new Date(modified).toUTCString();
  const fresh = await r.request(byRel, { headers: { 'If-Modified-Since': lastModified } });
  assert.equal(fresh.status, 304);
  assert.equal(fresh.buf.length, 0);
  const stale = await r.request(byRel, { headers: { 'If-Modified-Since': new Date(modified - 1000).toUTCString() } });
  assert.equal(stale.status, 200);
  assert.deepEqual(stale.buf, data);
  // A range asked "if still the same" is honoured only while the file is unchanged.
  const ifRange = await r.request(byRel, { headers: { Range: 'bytes=0-1', 'If-Range': new Date(modified - 1000).toUTCString() } });
  assert.equal(ifRange.status, 200);

  const missing = await r.request('/local/file?r=nothing%2Fhere.jpg');
  assert.equal(missing.status, 404);
  assert.equal(missing.body, '404 page not found\n');
});

test('"/local/qr.png" is a 512 by 512 PNG that decodes to exactly the phone address', async (t) => {
  const r = new Receiver();
  t.after(() => r.stop());
  await r.start();
  const res = await r.request('/local/qr.png');
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], 'image/png');
  const png = res.buf;
  assert.deepEqual(png.subarray(0, 8), Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
  assert.equal(png.toString('latin1', 12, 16), 'IHDR');
  assert.equal(png.readUInt32BE(16), 512, 'width');
  assert.equal(png.readUInt32BE(20), 512, 'height');

  const file = path.join(r.home, 'qr.png');
  fs.writeFileSync(file, png);
  const decoded = execFileSync('zbarimg', ['--quiet', '--raw', file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  assert.equal(decoded.replace(/\n$/, ''), r.phoneURL);
  assert.match(r.phoneURL, /^http:\/\/[\d.]+:\d+\/p\/[0-9a-f]{10}\/$/);
});

test('"/local/open" opens the save place, or the older folder beside it, for a POST only', async (t) => {
  const r = new Receiver();
  t.after(() => r.stop());
  await r.start();
  const opened = () => calls(r.bin, 'xdg-open');
  const old = path.join(path.dirname(r.place), 'Haverly');
  assert.equal(fs.existsSync(old), false);

  const get = await r.request('/local/open');
  assert.equal(get.status, 404);
  const foreign = await r.request('/local/open', { method: 'POST', host: `evil.example:${r.port}` });
  assert.equal(foreign.status, 404);

  const res = await r.request('/local/open', { method: 'POST' });
  assert.equal(res.status, 200);
  assert.equal(res.body, '');
  await until(() => opened().length === 1, 5000, 'file manager');
  assert.deepEqual(opened(), [r.place]);

  const older = await r.request('/local/open?old=1', { method: 'POST' });
  assert.equal(older.status, 200);
  await until(() => opened().length === 2, 5000, 'file manager for the older folder');
  assert.equal(opened()[1], old);
  assert.ok(fs.statSync(old).isDirectory(), 'the older folder is made when missing');
  assert.equal(opened().length, 2, 'the refused requests opened nothing');
});
