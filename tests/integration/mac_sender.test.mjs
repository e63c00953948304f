// Pelorin for Mac against the real receiver: the bundle downloaded from the receiver finds the
// address in its own name and sends a folder; resumed uploads, an expired address mid-file and
// batched checks seen through a proxy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Receiver, request, sendFile, tempDir } from '../lib/receiver.mjs';
import { makeFolder, pattern, proxy, runMac, scratch } from '../lib/mac.mjs';

const code = '441350';
const base = `/c/${code}/`;
const MiB = 1 << 20;

async function started(t) {
  const r = new Receiver();
  fs.mkdirSync(r.settings, { recursive: true });
  fs.writeFileSync(path.join(r.settings, 'computer-code.txt'), code);
  t.after(() => r.stop());
  await r.start();
  return r;
}
const fromMac = (r, ...rel) => path.join(r.place, 'From Mac', ...rel);

test('the downloaded bundle finds its receiver by its own name and moves a folder', async (t) => {
  const r = await started(t);
  const zip = await request(r.port, `${base}mac-helper.zip`);
  assert.equal(zip.status, 200);
  assert.equal(zip.headers['content-type'], 'application/zip');
  const downloads = scratch(t, 'pelorin-mac-dl-');
  fs.writeFileSync(path.join(downloads, 'Pelorin for Mac.zip'), zip.buf);
  execFileSync('unzip', ['-q', 'Pelorin for Mac.zip'], { cwd: downloads });
  const app = path.join(downloads, `Pelorin for Mac 127.0.0.1 ${r.port} ${code}.app`);
  const exe = path.join(app, 'Contents', 'MacOS', 'Pelorin for Mac');
  assert.equal(fs.statSync(exe).mode & 0o777, 0o755);
  assert.equal(fs.statSync(path.join(app, 'Contents', 'Info.plist')).mode & 0o777, 0o644);
  assert.match(fs.readFileSync(path.join(app, 'Contents', 'Info.plist'), 'utf8'), /<string>public.app-category.photography<\/string>/);

  const where = await runMac(['--where-from'], { bin: exe });
  assert.deepEqual([where.code, where.stdout], [0, `address: 127.0.0.1:${r.port}/${code}\n`]);
  const address = where.stdout.slice('address: '.length).trim();

  const big = pattern(9 * MiB + 5, 3);
  const folder = makeFolder(path.join(scratch(t, 'pelorin-mac-src-'), 'Summer 2019'), {
    'a.jpg': pattern(1000, 1),
    'Day 2/b.mov': big,
    'notes.txt': Buffer.from('not a photo, still sent from the command line'),
    '.DS_Store': Buffer.from('hidden'),
  });
  const when = new Date('2019-07-14T10:00:00Z');
  fs.utimesSync(path.join(folder, 'a.jpg'), when, when);

  const first = await runMac(['--folder', folder, '--to', address], { bin: exe });
  assert.equal(first.code, 0, first.stdout + first.stderr);
  const lines = first.stdout.split('\n');
  assert.equal(lines[0], 'found 3, already there 0');
  assert.match(lines[1], new RegExp(`^sent 3 files, ${1000 + big.length + 45} bytes in \\d+\\.\\d s$`));
  assert.deepEqual(fs.readFileSync(fromMac(r, 'Summer 2019', 'Day 2', 'b.mov')), big);
  assert.deepEqual(fs.readFileSync(fromMac(r, 'Summer 2019', 'a.jpg')), pattern(1000, 1));
  assert.equal(fs.statSync(fromMac(r, 'Summer 2019', 'a.jpg')).mtimeMs, when.getTime());
  assert.equal(fs.existsSync(fromMac(r, 'Summer 2019', '.DS_Store')), false);

  const second = await runMac(['--folder', folder, '--to', address], { bin: exe });
  assert.equal(second.code, 0);
  assert.match(second.stdout, /^found 3, already there 3\nsent 0 files, 0 bytes in \d+\.\d s\n$/);
  assert.match(r.logText(), /computer connected from 127\.0\.0\.1/);
});

test('a resumed upload sends no piece the receiver holds; an expired address stops a file without finish', async (t) => {
  const r = await started(t);
  const data = pattern(8 * MiB + 1, 7);
  const folder = makeFolder(path.join(scratch(t, 'pelorin-mac-src-'), 'Clips'), { 'long.mov': data });
  // Every piece arrived before, but the sender stopped before "finish".
  const start = await request(r.port, `${base}start`, {
    method: 'POST', body: JSON.stringify({ name: 'long.mov', path: 'Clips/long.mov', from: 'Mac', size: data.length, modified: 0 }),
  });
  for (const off of [0, 4 * MiB, 8 * MiB]) {
    const c = await request(r.port, `${base}chunk?id=${start.json.id}&off=${off}`, { method: 'PUT', body: data.subarray(off, off + 4 * MiB) });
    assert.equal(c.status, 204);
  }
  const watch = await proxy(r.port);
  t.after(() => watch.close());
  const resumed = await runMac(['--folder', path.dirname(folder) + '/Clips', '--to', `127.0.0.1:${watch.port}/${code}`]);
  assert.equal(resumed.code, 0, resumed.stdout);
  assert.deepEqual(watch.calls.filter((c) => /chunk/.test(c)), []);
  assert.equal(watch.calls.filter((c) => /finish/.test(c)).length, 1);
  assert.deepEqual(fs.readFileSync(fromMac(r, 'Clips', 'long.mov')), data);

  // The receiver refuses the address while a file is under way: no retries, no finish.
  const other = makeFolder(path.join(scratch(t, 'pelorin-mac-src-'), 'More'), { 'other.mov': pattern(12 * MiB, 9) });
  const refusing = await proxy(r.port, (req) => (/chunk\?.*off=4194304/.test(req.url) ? { status: 403, body: 'expired\n' } : null));
  t.after(() => refusing.close());
  const stopped = await runMac(['--folder', other, '--to', `127.0.0.1:${refusing.port}/${code}`]);
  assert.equal(stopped.code, 1);
  assert.equal(stopped.stdout, "found 1, already there 0\nFAILED: The new computer didn't accept that address. Check the six digits at the end.\n");
  assert.equal(refusing.calls.filter((c) => /finish/.test(c)).length, 0);
  assert.equal(refusing.calls.filter((c) => /off=4194304/.test(c)).length, 1);
  assert.equal(fs.existsSync(fromMac(r, 'More', 'other.mov')), false);
});

test('2,500 files are checked in three requests', async (t) => {
  const r = await started(t);
  const files = {};
  for (let i = 0; i < 2500; i++) files[`f${String(i).padStart(4, '0')}.txt`] = Buffer.from(`file ${i}`);
  const folder = makeFolder(path.join(scratch(t, 'pelorin-mac-src-'), 'Many'), files);
  // All but three are on the receiver already (put straight into its save place, which the
  // check reads): the answers' indexes count within each batch.
  const missing = ['f0005.txt', 'f1000.txt', 'f2499.txt'];
  for (const [name, data] of Object.entries(files)) {
    if (!missing.includes(name)) makeFolder(fromMac(r, 'Many'), { [name]: data });
  }
  const watch = await proxy(r.port);
  t.after(() => watch.close());
  const run = await runMac(['--folder', folder, '--to', `127.0.0.1:${watch.port}/${code}`]);
  assert.equal(run.code, 0, run.stdout);
  assert.equal(run.stdout.split('\n')[0], 'found 2500, already there 2497');
  assert.equal(watch.calls.filter((c) => c.endsWith('/check')).length, 3);
  assert.deepEqual(watch.calls.filter((c) => /\/one\?/.test(c)).map((c) => c.match(/p=Many%2F([^&]+)/)[1]), missing);
  assert.equal(fs.readdirSync(fromMac(r, 'Many')).length, 2500);
});

test('--help prints the usage and opens no window; a sent file keeps the milliseconds of its date', async (t) => {
  const help = await runMac(['--help']);
  assert.equal(help.code, 0, help.stderr);
  assert.match(help.stdout, /^Usage: pelorin-for-mac/);
  assert.match(help.stdout, /--folder FOLDER --to ADDRESS/);
  assert.doesNotMatch(help.stdout, /window:/);

  const r = await started(t);
  const folder = makeFolder(path.join(scratch(t, 'pelorin-mac-src-'), 'Dates'), { 'ms.jpg': pattern(500, 2) });
  // 125 ms: a fraction that seconds as a double carry exactly.
  const when = 1_600_000_000_125;
  fs.utimesSync(path.join(folder, 'ms.jpg'), when / 1000, when / 1000);
  assert.equal(fs.statSync(path.join(folder, 'ms.jpg')).mtimeMs, when);
  const sent = await runMac(['--folder', folder, '--to', `127.0.0.1:${r.port}/${code}`]);
  assert.equal(sent.code, 0, sent.stdout + sent.stderr);
  assert.equal(fs.statSync(fromMac(r, 'Dates', 'ms.jpg')).mtimeMs, when);
});
