// The main road of each page in Firefox ESR and WebKitGTK (Safari's engine), against the real
// receiver: the phone page picks and sends; the old-computer page sends one small file and one in
// pieces, then finds both there on a second run, also in a WebKit without Blob.arrayBuffer (Safari
// 13 and older); the window shows its status and QR code. Chromium covers the rest of each page.
// File times: WebKit gives whole seconds, so a time is compared to the second.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Receiver, tempDir } from '../lib/receiver.mjs';
import { engines, missing, openEngine } from '../lib/engines.mjs';

const MiB = 1 << 20;
const code = '441350';
const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');

async function receiver(t) {
  const r = new Receiver();
  fs.mkdirSync(r.settings, { recursive: true });
  fs.writeFileSync(path.join(r.settings, 'computer-code.txt'), code);
  t.after(() => r.stop());
  await r.start();
  return r;
}

function makeFiles(specs) {
  const dir = tempDir('pelorin-engine-files-');
  let when = Date.UTC(2016, 6, 1, 9, 30, 15, 250);
  return specs.map(([name, size]) => {
    const file = path.join(dir, name);
    const data = crypto.randomBytes(size);
    fs.writeFileSync(file, data);
    when += 86_400_000;
    fs.utimesSync(file, when / 1000, when / 1000);
    return { name, file, data, mtime: fs.statSync(file).mtimeMs };
  });
}

function assertArrived(dir, files) {
  for (const f of files) {
    const saved = path.join(dir, f.name);
    assert.equal(sha(fs.readFileSync(saved)), sha(f.data), `${f.name} is byte-identical`);
    // As precise as the browser gives it: milliseconds or whole seconds.
    assert.ok(Math.abs(fs.statSync(saved).mtimeMs - f.mtime) < 1000, `${f.name} keeps its time`);
  }
}

const dayOf = (r) => r.stdout.match(/Photos are saved to: (.+)/)[1];

for (const engine of engines) {
  const skip = missing(engine) || false;
  test(`${engine}: the phone page sends what is picked`, { skip }, async (t) => {
    const r = await receiver(t);
    const b = await openEngine(t, engine, { width: 390, height: 844 });
    await b.goto(r.phoneURL);
    await b.waitText('#conn', /^Connected to .+\. Ready\.$/);
    const files = makeFiles([['IMG_0001.JPG', 6 * MiB], ['IMG_0002.MOV', 3000]]);
    await b.pick('#file1', files.map((f) => f.file));
    await b.waitVisible('#fin');
    assert.match(await b.text('#summary'), /^2 files, 6\.0 MB in \d+\.\d seconds$/);
    assertArrived(dayOf(r), files);
  });

  const cases = engine === 'webkit' ? [false, true] : [false];
  for (const oldSafari of cases) {
    test(`${engine}${oldSafari ? ' without Blob.arrayBuffer' : ''}: the old-computer page moves one small file and one in pieces, then finds both there`,
      { skip }, async (t) => {
        const r = await receiver(t);
        const b = await openEngine(t, engine);
        await b.goto(`http://127.0.0.1:${r.port}/${code}`);
        await b.waitText('#conn', /^Connected to /);
        if (oldSafari) {
          await b.eval(() => { delete Blob.prototype.arrayBuffer; });
          assert.equal(await b.eval(() => typeof Blob.prototype.arrayBuffer), 'undefined');
        }
        const files = makeFiles([['small.jpg', 5000], ['large.mov', 9 * MiB]]);
        await b.pick('#files', files.map((f) => f.file));
        await b.waitText('#readyTitle', 'Your list: 2 photos and videos (9.0 MB)');
        await b.click('#startBtn');
        await b.waitVisible('#fin');
        assert.match(await b.text('#summary'), /^2 files moved \(9\.0 MB\) in /);
        assertArrived(path.join(r.place, 'From Linux computer', 'Picked photos'), files);

        await b.click('#moveMore');
        await b.waitVisible('#pick');
        await b.pick('#files', files.map((f) => f.file));
        await b.waitText('#readyTitle', 'All 2 photos and videos are already on the new computer');
        assert.equal(await b.visible('#startBtn'), false);
      });
  }

  test(`${engine}: the window shows its status and QR code`, { skip }, async (t) => {
    const r = await receiver(t);
    const b = await openEngine(t, engine);
    await b.goto(`http://localhost:${r.port}/`);
    await b.waitText('#label', 'files received · 0 KB');
    assert.equal(await b.text('#url'), r.phoneURL);
    await b.waitVisible('#qr');
    assert.equal(await b.eval(() => new Promise((ok) => {
      const i = document.getElementById('qr');
      const done = () => ok(i.naturalWidth);
      if (i.complete && i.naturalWidth) done(); else i.addEventListener('load', done);
    })), 512);
    assert.equal(await b.eval(() => getComputedStyle(document.documentElement).colorScheme), 'dark');
  });
}
