// The receiver under faults a person meets: killed in the middle of a file and started again, a
// save place on a small drive, the save place's folder removed while it runs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Receiver, request, sendFile, tempDir, underWine } from '../lib/receiver.mjs';

const token = 'f0f0f0f0f0';
const base = `/p/${token}/`;
const MiB = 1 << 20;

// Every file under dir, relative, with its content's digest.
function files(dir) {
  const out = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name !== 'Pelorin log.txt') out[path.relative(dir, p)] = crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex');
    }
  };
  if (fs.existsSync(dir)) walk(dir);
  return out;
}
const digest = (b) => crypto.createHash('sha256').update(b).digest('hex');

test('killed during pieces and during finish, then started again: no half file, pieces cleaned, files taken whole', { skip: underWine && 'kill -9 of the wine process' }, async () => {
  const home = tempDir();
  const a = crypto.randomBytes(9 * MiB), b = crypto.randomBytes(10 * MiB);
  let r = await new Receiver({ home, env: { AMBREL_TEST_TOKEN: token } }).start();
  try {
    // b: half its pieces, then the receiver dies.
    const s = await request(r.port, `${base}start`, { method: 'POST', body: JSON.stringify({ name: 'b.mov', size: b.length }) });
    await request(r.port, `${base}chunk?id=${s.json.id}&off=0`, { method: 'PUT', body: b.subarray(0, 4 * MiB) });
    // a: every piece, then killed the moment its finish is sent.
    const s2 = await request(r.port, `${base}start`, { method: 'POST', body: JSON.stringify({ name: 'a.jpg', size: a.length }) });
    for (let off = 0; off < a.length; off += 4 * MiB)
      await request(r.port, `${base}chunk?id=${s2.json.id}&off=${off}`, { method: 'PUT', body: a.subarray(off, off + 4 * MiB) });
    request(r.port, `${base}finish?id=${s2.json.id}`, { method: 'POST' }).catch(() => {});
    await new Promise((res) => setTimeout(res, 5));
  } finally {
    await r.stop();
  }
  // Whatever is under a final name is whole.
  for (const [rel, sum] of Object.entries(files(r.place)))
    if (!rel.endsWith('.partial')) assert.ok(sum === digest(a) || sum === digest(b), `${rel} is a half file`);

  r = await new Receiver({ home, env: { AMBREL_TEST_TOKEN: token } }).start();
  try {
    assert.deepEqual(Object.keys(files(r.place)).filter((f) => f.endsWith('.partial')), [], 'left-over pieces are cleaned at start');
    for (const [name, data] of [['a.jpg', a], ['b.mov', b]]) {
      const { finish } = await sendFile(r.port, base, { name, data });
      assert.equal(finish.status, 200, finish.body);
    }
    const sums = Object.values(files(r.place));
    assert.ok(sums.includes(digest(a)) && sums.includes(digest(b)));
    assert.ok(sums.every((s) => s === digest(a) || s === digest(b)));
  } finally {
    await r.stop();
  }
});

test('a save place on a small drive: the room text names it, no half file, a speed test cannot fill it', { skip: underWine && 'mounts are Linux' }, async (t) => {
  const home = tempDir();
  const pictures = path.join(home, 'Pictures');
  fs.mkdirSync(pictures, { recursive: true });
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=80m', 'tmpfs', pictures], { stdio: 'ignore' });
  } catch {
    t.skip('cannot mount a small tmpfs here (needs root)');
    return;
  }
  const r = await new Receiver({ home, env: { AMBREL_TEST_TOKEN: token } }).start();
  try {
    const big = await request(r.port, `${base}start`, { method: 'POST', body: JSON.stringify({ name: 'big.mov', size: 40 * MiB }) });
    assert.equal(big.status, 507);
    assert.equal(big.json.error, `The place your photos are saved (${pictures}) is full. Free up space, or click Change and choose another drive.`);
    // A speed test far bigger than the drive runs, and leaves all the room there was.
    const st = await request(r.port, `${base}start`, { method: 'POST', body: JSON.stringify({ size: 64 * 4 * MiB, test: true }) });
    assert.equal(st.status, 200);
    const piece = crypto.randomBytes(4 * MiB);
    for (let i = 0; i < 64; i++)
      assert.equal((await request(r.port, `${base}chunk?id=${st.json.id}&off=${i * 4 * MiB}`, { method: 'PUT', body: piece })).status, 204);
    assert.deepEqual((await request(r.port, `${base}finish?id=${st.json.id}`, { method: 'POST' })).json, { saved: 'speed test' });
    const small = crypto.randomBytes(20 * MiB);
    const { finish } = await sendFile(r.port, base, { name: 'small.jpg', data: small });
    assert.equal(finish.status, 200, finish.body);
    assert.deepEqual(Object.values(files(r.place)), [digest(small)]);
  } finally {
    await r.stop();
    try { execFileSync('umount', [pictures]); } catch { /* gone with the folder */ }
  }
});

test('the save place removed while running, then files arrive again', async () => {
  const r = await new Receiver({ env: { AMBREL_TEST_TOKEN: token } }).start();
  try {
    const one = crypto.randomBytes(3 * MiB), two = crypto.randomBytes(3 * MiB);
    assert.equal((await sendFile(r.port, base, { name: 'one.jpg', data: one })).finish.status, 200);
    fs.rmSync(r.place, { recursive: true, force: true });
    const { finish } = await sendFile(r.port, base, { name: 'two.jpg', data: two });
    assert.equal(finish.status, 200, finish.body);
    assert.deepEqual(Object.values(files(r.place)), [digest(two)]);
    const status = await r.request('/local/status');
    assert.equal(status.status, 200);
  } finally {
    await r.stop();
  }
});
