// The library against the real receiver and the real thumbnail helper: listing, thumbnails of
// real pictures and videos made here with vips and ffmpeg, moving, the Trash, opening and tidying.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Receiver, calls, fakeBin, tempDir, until, underWine } from '../lib/receiver.mjs';

const skipWine = underWine ? 'the Linux thumbnail helper and Trash' : false;

function write(file, data = 'x', seconds) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, data);
  if (seconds !== undefined) fs.utimesSync(file, seconds, seconds);
}

// Size of a JPEG from its start-of-frame marker; null when the bytes are not a JPEG.
function jpegSize(buf) {
  if (buf[0] !== 0xff || buf[1] !== 0xd8) return null;
  let i = 2;
  while (i + 9 < buf.length) {
    if (buf[i] !== 0xff) return null;
    const m = buf[i + 1];
    const len = buf.readUInt16BE(i + 2);
    if (m >= 0xc0 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc) {
      return { h: buf.readUInt16BE(i + 5), w: buf.readUInt16BE(i + 7) };
    }
    i += 2 + len;
  }
  return null;
}

function vips(...args) { execFileSync('vips', args, { stdio: 'ignore' }); }

// Real files, small: a 600×400 JPEG turned by EXIF, PNG, HEIC, a one-second video, a RAW file
// that carries a JPEG preview after some sensor bytes, and a JPEG cut short.
function makeFixtures(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const j = path.join(dir, 'plain.jpg');
  vips('gaussnoise', j, '600', '400');
  execFileSync('convert', [j, '-orient', 'right-top', path.join(dir, 'turned.jpg')]);
  vips('copy', j, path.join(dir, 'shot.png'));
  vips('copy', j, path.join(dir, 'phone.heic'));
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10',
    '-t', '1', '-pix_fmt', 'yuv420p', path.join(dir, 'clip.mp4')]);
  const raw = Buffer.concat([Buffer.from('II*\0'), Buffer.alloc(4096, 7), fs.readFileSync(j)]);
  fs.writeFileSync(path.join(dir, 'IMG_1.CR2'), raw);
  fs.writeFileSync(path.join(dir, 'cut.jpg'), fs.readFileSync(j).subarray(0, 4000));
}

test('the listing and real thumbnails through the helper', { skip: skipWine }, async (t) => {
  const r = new Receiver();
  t.after(() => r.stop());
  await r.start();
  const from = path.join(r.place, 'From phone');
  makeFixtures(from);
  write(path.join(r.place, '.hidden', 'x.jpg'));
  write(path.join(r.place, 'notes screenshot.txt'));

  const lib = await r.request('/local/library');
  assert.equal(lib.status, 200);
  assert.match(lib.headers['content-type'], /application\/json/);
  assert.equal(lib.json.root, r.place);
  const byR = Object.fromEntries(lib.json.items.map((i) => [i.r, i]));
  assert.deepEqual(Object.keys(byR).sort(), ['From phone/IMG_1.CR2', 'From phone/clip.mp4', 'From phone/cut.jpg',
    'From phone/phone.heic', 'From phone/plain.jpg', 'From phone/shot.png', 'From phone/turned.jpg',
    'notes screenshot.txt']);
  assert.deepEqual(Object.keys(byR['From phone/plain.jpg']), ['r', 'n', 's', 't', 'k']);
  assert.equal(byR['notes screenshot.txt'].k, 'shot');
  assert.equal(byR['From phone/IMG_1.CR2'].k, 'raw');

  const thumb = (rel, s = '320') => r.request(`/local/thumb?r=${encodeURIComponent(rel)}&s=${s}`);
  const cases = [
    ['From phone/plain.jpg', '320', { w: 320, h: 213 }],
    ['From phone/turned.jpg', '320', { w: 213, h: 320 }],  // EXIF orientation applied
    ['From phone/shot.png', '64', { w: 64, h: 43 }],
    ['From phone/phone.heic', '2048', { w: 2048, h: 1365 }],
    ['From phone/clip.mp4', '320', { w: 320, h: 240 }],
    ['From phone/IMG_1.CR2', '320', { w: 320, h: 213 }],
    ['From phone/plain.jpg', '10', { w: 320, h: 213 }],
    ['From phone/plain.jpg', '5000', { w: 320, h: 213 }],
    ['From phone/plain.jpg', 'x', { w: 320, h: 213 }],
  ];
  for (const [rel, s, size] of cases) {
    const res = await thumb(rel, s);
    assert.equal(res.status, 200, `${rel} at ${s}: ${res.body}`);
    assert.equal(res.headers['content-type'], 'image/jpeg');
    assert.equal(res.headers['cache-control'], 'max-age=86400');
    assert.deepEqual(jpegSize(res.buf), size, `${rel} at ${s}`);
  }

  // A truncated JPEG: 404, no broken picture cached, and the helper still answers.
  assert.equal((await thumb('From phone/cut.jpg')).status, 404);
  assert.equal((await thumb('From phone/cut.jpg')).status, 404);
  assert.equal((await thumb('From phone/shot.png')).status, 200);
  const cache = path.join(r.home, '.cache', 'Pelorin', 'thumbs');
  for (const f of fs.readdirSync(cache)) {
    assert.match(f, /^[0-9a-f]{40}\.jpg$/);
    assert.ok(jpegSize(fs.readFileSync(path.join(cache, f))), f);
  }

  // A changed file gets a fresh thumbnail.
  const before = fs.readdirSync(cache).length;
  vips('gaussnoise', path.join(from, 'plain.jpg'), '300', '600');
  fs.utimesSync(path.join(from, 'plain.jpg'), 1_700_000_000, 1_700_000_000);
  assert.deepEqual(jpegSize((await thumb('From phone/plain.jpg')).buf), { w: 160, h: 320 });
  assert.equal(fs.readdirSync(cache).length, before + 1);

  for (const q of ['r=missing.jpg', 'r=From%20phone', 'r=../../etc/passwd']) {
    assert.equal((await r.request(`/local/thumb?${q}`)).status, 404, q);
  }
  // Only the computer itself.
  for (const p of ['/local/library', '/local/thumb?r=From%20phone/plain.jpg', '/local/act', '/local/tidy']) {
    const res = await r.request(p, { localAddress: '127.0.0.2', host: '192.168.1.5:8765' });
    assert.equal(res.status, 404, p);
    assert.equal(res.body, '404 page not found\n');
  }
});

test('a helper that dies on a file is restarted and the receiver goes on', { skip: skipWine }, async (t) => {
  // A helper beside a copy of the receiver that crashes on names containing "boom".
  const dir = tempDir('pelorin-exe-');
  const real = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..', 'build', 'bin');
  fs.copyFileSync(path.join(real, 'pelorin'), path.join(dir, 'pelorin'));
  fs.chmodSync(path.join(dir, 'pelorin'), 0o755);
  fs.writeFileSync(path.join(dir, 'pelorin-thumb'), `#!/bin/sh
echo READY
while read line; do
  echo "$line" >> "${dir}/asked"
  src=$(printf %s "\${line%%|*}" | base64 -d)
  case "$src" in *boom*) kill -9 $$ ;; esac
  rest=\${line#*|}; dst=$(printf %s "\${rest%%|*}" | base64 -d)
  cp "${dir}/ok.jpg" "$dst"; echo OK
done
`, { mode: 0o755 });
  vips('gaussnoise', path.join(dir, 'ok.jpg'), '20', '10');
  const r = new Receiver({ command: path.join(dir, 'pelorin') });
  t.after(() => r.stop());
  await r.start();
  write(path.join(r.place, 'boom.jpg'));
  write(path.join(r.place, 'fine.jpg'));
  assert.equal((await r.request('/local/thumb?r=boom.jpg')).status, 404);
  assert.equal(fs.readFileSync(path.join(dir, 'asked'), 'utf8').trim().split('\n').length, 2, 'tried twice');
  assert.equal((await r.request('/local/thumb?r=fine.jpg')).status, 200);
  assert.equal((await r.request('/local/status')).status, 200);
});

async function act(r, body) {
  return r.request('/local/act', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body) });
}
async function actEnd(r) {
  return until(async () => { const s = (await r.request('/local/act')).json; return !s.running && s; }, 10000, 'job end');
}

test('moving: the chooser, refusals, names taken at the destination, missing files', { skip: skipWine }, async (t) => {
  const dest = tempDir('pelorin-dest-');
  // The folder chooser stays open until the test lets it answer.
  const bin = fakeBin({ zenity: `while [ ! -e "${dest}.go" ]; do sleep 0.05; done; cat "${dest}.go"` });
  const r = new Receiver({ bin });
  t.after(() => r.stop());
  await r.start();
  assert.equal((await act(r, { do: 'move', files: [] })).status, 400);
  assert.equal((await act(r, 'nonsense')).json.error, 'Nothing chosen.');
  assert.equal((await act(r, { do: 'fly', files: ['a.jpg'] })).json.error, 'Unknown action.');

  write(path.join(r.place, 'From phone', 'a.jpg'), 'new a', 1_600_000_000);
  write(path.join(r.place, 'From phone', 'b.jpg'), 'b');
  write(path.join(dest, 'From phone', 'a.jpg'), 'already there');
  const first = act(r, { do: 'move', files: ['From phone/a.jpg', 'From phone/b.jpg', 'From phone/gone.jpg'] });
  await until(() => calls(bin, 'zenity').length === 1, 10000, 'chooser');
  const second = await act(r, { do: 'bin', files: ['From phone/a.jpg'] });
  assert.equal(second.status, 409);
  assert.equal(second.json.error, 'Still working on the last one. Wait a moment.');
  assert.equal((await r.request('/local/act')).json.running, true);
  fs.writeFileSync(`${dest}.go`, `${dest}\n`);
  const started = await first;
  assert.deepEqual(started.json, { started: '1', to: dest });
  const end = await actEnd(r);
  assert.deepEqual(end, { running: false, done: 3, total: 3, failed: 1,
    message: `Moved 2 to ${dest}. 1 could not be moved (is the drive full or unplugged?). They are still here.` });
  assert.equal(fs.readFileSync(path.join(dest, 'From phone', 'a (2).jpg'), 'utf8'), 'new a');
  assert.equal(fs.readFileSync(path.join(dest, 'From phone', 'a.jpg'), 'utf8'), 'already there');
  assert.equal(fs.statSync(path.join(dest, 'From phone', 'a (2).jpg')).mtimeMs, 1_600_000_000_000);
  assert.ok(!fs.existsSync(path.join(r.place, 'From phone', 'a.jpg')));
  assert.match(r.logText(), /move: could not move From phone\/gone\.jpg/);

  // Inside the save place: refused, and nothing is running afterwards.
  fs.writeFileSync(`${dest}.go`, `${path.join(r.place, 'sub')}\n`);
  write(path.join(r.place, 'c.jpg'));
  const inside = await act(r, { do: 'move', files: ['c.jpg'] });
  assert.equal(inside.status, 400);
  assert.equal(inside.json.error,
    'That folder is inside the Pelorin folder. Choose a folder somewhere else, like your external drive.');
  assert.equal((await r.request('/local/act')).json.running, false);
  // Cancelled chooser.
  fs.writeFileSync(`${dest}.go`, '');
  assert.deepEqual((await act(r, { do: 'move', files: ['c.jpg'] })).json, { cancelled: '1' });
  assert.ok(fs.existsSync(path.join(r.place, 'c.jpg')));
});

test('PELORIN_CHOOSE names the destination after the chooser was shown', { skip: skipWine }, async (t) => {
  const dest = tempDir('pelorin-dest-');
  const r = new Receiver({ env: { PELORIN_CHOOSE: dest } });
  t.after(() => r.stop());
  await r.start();
  write(path.join(r.place, 'x', 'p.jpg'), 'p');
  assert.deepEqual((await act(r, { do: 'move', files: ['x/p.jpg'] })).json, { started: '1', to: dest });
  assert.equal((await actEnd(r)).message, `Moved 1 to ${dest}.`);
  assert.equal(calls(r.bin, 'zenity').length, 1);
  assert.equal(fs.readFileSync(path.join(dest, 'x', 'p.jpg'), 'utf8'), 'p');
});

test('recycling sends files to the Trash, where their information says where they came from', { skip: skipWine }, async (t) => {
  const r = new Receiver();
  t.after(() => r.stop());
  await r.start();
  write(path.join(r.place, 'From phone', 'a ä#.jpg'), 'one');
  write(path.join(r.place, 'b.jpg'), 'two');
  assert.deepEqual((await act(r, { do: 'bin', files: ['From phone/a ä#.jpg', 'b.jpg', 'gone.jpg'] })).json,
    { started: '1' });
  const end = await actEnd(r);
  // A file that is not there counts as gone, like the others.
  assert.equal(end.message, 'Moved 3 to the Recycle Bin. You can still get them back from there.');
  const trash = path.join(r.home, '.local', 'share', 'Trash');
  const info = fs.readFileSync(path.join(trash, 'info', 'a ä#.jpg.trashinfo'), 'utf8');
  const original = decodeURIComponent(info.match(/^Path=(.*)$/m)[1]);
  assert.equal(original, path.join(r.place, 'From phone', 'a ä#.jpg'));
  assert.match(info, /^\[Trash Info\]\nPath=.*\nDeletionDate=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\n$/);
  // What a file manager does to restore: the file back at the path its information names.
  fs.renameSync(path.join(trash, 'files', 'a ä#.jpg'), original);
  assert.equal(fs.readFileSync(original, 'utf8'), 'one');
  assert.match(r.logText(), /recycle bin: 3 of 3 photos moved there \(.*gone\.jpg.*\)/);
});

test('opening a file and showing it in the file manager', { skip: skipWine }, async (t) => {
  const bin = fakeBin({ gdbus: 'exit 0' });
  const r = new Receiver({ bin });
  t.after(() => r.stop());
  await r.start();
  write(path.join(r.place, 'a b.jpg'));
  assert.equal((await r.request('/local/openfile?r=a%20b.jpg', { method: 'POST' })).status, 200);
  assert.equal((await r.request('/local/openfile?r=missing.jpg', { method: 'POST' })).status, 404);
  assert.equal((await r.request('/local/openfile?r=a%20b.jpg&show=1', { method: 'POST' })).status, 200);
  await until(() => calls(bin, 'gdbus').length === 1, 5000, 'gdbus');
  assert.match(calls(bin, 'gdbus')[0], /org\.freedesktop\.FileManager1\.ShowItems \['file:\/\/.*\/a%20b\.jpg'\]/);
  await until(() => calls(bin, 'xdg-open').filter((c) => c.endsWith('a b.jpg')).length === 2, 5000, 'xdg-open');
  // No file manager on the bus: the folder opens.
  const bin2 = fakeBin({ gdbus: 'exit 1' });
  const r2 = new Receiver({ bin: bin2 });
  t.after(() => r2.stop());
  await r2.start();
  write(path.join(r2.place, 'x', 'c.jpg'));
  await r2.request('/local/openfile?r=x/c.jpg&show=1', { method: 'POST' });
  await until(() => calls(bin2, 'xdg-open').includes(path.join(r2.place, 'x')), 5000, 'folder opened');
});

test('tidy over HTTP: one copy of each stays, the others move into Duplicates', async (t) => {
  const r = new Receiver();
  t.after(() => r.stop());
  await r.start();
  for (const n of ['a.jpg', 'a (2).jpg', 'b.jpg']) write(path.join(r.place, 'From phone', n), 'same bytes', 1_600_000_000);
  const first = await r.request('/local/tidy', { method: 'POST' });
  assert.deepEqual(Object.keys(first.json), ['running', 'done', 'total', 'moved', 'bytes', 'message']);
  const end = await until(async () => { const s = (await r.request('/local/tidy')).json; return !s.running && s; });
  assert.equal(end.moved, 2);
  assert.ok(fs.existsSync(path.join(r.place, 'From phone', 'a.jpg')));
  assert.ok(fs.existsSync(path.join(r.place, 'Duplicates', 'From phone', 'a (2).jpg')));
  assert.ok(fs.existsSync(path.join(r.place, 'Duplicates', 'From phone', 'b.jpg')));
});
