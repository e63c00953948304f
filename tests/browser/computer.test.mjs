// The old-computer page in real headless Chromium against the real receiver: a folder picked and
// moved with its structure and dates, the one-request limit, junk-only folders, everything
// already there, a network cut in the middle of a large file (a proxy that stops forwarding),
// an address that changed, and the sender boxes by user agent. Set PELORIN_SHOTS to a folder to
// keep a screenshot of each view at 1280 × 800 and 800 × 600.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Receiver, tempDir, until } from '../lib/receiver.mjs';

const flags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const MiB = 1 << 20;
const code = '441350';
const linuxUA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36';
const macUA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';
const winUA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36';

let browser;
test.before(async () => {
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: flags });
});
test.after(() => browser?.close());

async function receiver(t) {
  const r = new Receiver();
  fs.mkdirSync(r.settings, { recursive: true });
  fs.writeFileSync(path.join(r.settings, 'computer-code.txt'), code);
  t.after(() => r.stop());
  await r.start();
  return r;
}

// A fresh browser profile on the old computer; `requests` records every request the page makes.
async function openPage(t, port, { ua = linuxUA, width = 1280, height = 800, fakeClock = false, offer, oldSafari = false } = {}) {
  const ctx = await browser.newContext({ userAgent: ua, viewport: { width, height } });
  t.after(() => ctx.close().catch(() => {}));
  // A browser from before Blob.arrayBuffer (Safari 13 and older).
  if (oldSafari) await ctx.addInitScript(() => { delete Blob.prototype.arrayBuffer; });
  const page = await ctx.newPage();
  page.requests = [];
  page.on('request', (q) => page.requests.push(q));
  if (offer !== undefined) {
    // What the page would show were these programs carried.
    await page.route('**/c/*/', async (route) => {
      const res = await route.fetch();
      const body = (await res.text()).replace(/data-offer="[^"]*"/, `data-offer="${offer}"`);
      await route.fulfill({ response: res, body });
    });
  }
  if (fakeClock) await page.clock.install();
  // The short address redirects; a routed page is asked for at its own address.
  await page.goto(offer === undefined ? `http://127.0.0.1:${port}/${code}` : `http://127.0.0.1:${port}/c/${code}/`);
  await until(async () => /^Connected to /.test(await page.locator('#conn').textContent()), 15000, 'the ping');
  return page;
}

const views = ['pick', 'scan', 'ready', 'prog', 'fail', 'fin'];
const shownView = (page) => page.evaluate((vs) => vs.filter((v) => !document.getElementById(v).hidden), views);
async function waitView(page, name, ms = 30000) {
  await until(async () => (await shownView(page)).join() === name, ms, `the ${name} view`)
    .catch(async (e) => { throw new Error(`${e.message}; showing ${await shownView(page)}`); });
}
const text = (page, sel) => page.locator(sel).textContent();

async function shot(page, name) {
  const dir = process.env.PELORIN_SHOTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  const size = page.viewportSize();
  for (const [w, h] of [[1280, 800], [800, 600]]) {
    await page.setViewportSize({ width: w, height: h });
    await page.screenshot({ path: path.join(dir, `computer-${name}-${w}x${h}.png`) });
  }
  await page.setViewportSize(size);
}

// A folder on the old computer: { rel: size } with chosen times; returns its path and contents.
function makeFolder(t, name, specs) {
  const root = tempDir('pelorin-old-');
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const top = path.join(root, name);
  const files = {};
  let when = Date.UTC(2012, 3, 5, 10, 0, 0);
  for (const [rel, size] of Object.entries(specs)) {
    const file = path.join(top, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    const data = crypto.randomBytes(size);
    fs.writeFileSync(file, data);
    when += 86_400_000;
    fs.utimesSync(file, when / 1000, when / 1000);
    files[rel] = { data, mtime: Math.floor(fs.statSync(file).mtimeMs) };
  }
  return { top, files };
}

const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
const sentTo = (page, sub) => page.requests.filter((q) => new URL(q.url()).pathname.endsWith(`/${sub}`));
const offsets = (qs) => qs.map((q) => Number(new URL(q.url()).searchParams.get('off'))).sort((a, b) => a - b);

function listTree(dir, rel = '') {
  const out = [];
  for (const e of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
    const p = rel ? `${rel}/${e.name}` : e.name;
    if (e.isDirectory()) out.push(...listTree(dir, p));
    else out.push(p);
  }
  return out.sort();
}

async function pickFolder(page, top) {
  await page.setInputFiles('#folder', top);
}

test('a picked folder arrives whole with its structure and dates; 8 MiB goes in one request, one byte more in pieces',
  async (t) => {
    const r = await receiver(t);
    const page = await openPage(t, r.port);
    assert.equal(await page.title(), 'Pelorin 40');
    assert.equal(await text(page, '#tip'), 'Most photos are in the Pictures folder. You can also choose Documents, Desktop or Videos, one after another.');
    await shot(page, 'pick');
    const { top, files } = makeFolder(t, 'Holiday', {
      'exact.jpg': 8 * MiB,
      'over.mov': 8 * MiB + 1,
      'Day 1/beach.heic': 300_000,
      'Day 1/Deeper/note.txt': 10,
      'thumbs.db': 100,
      '.hidden.jpg': 100,
      '.cache/x.jpg': 100,
    });
    await pickFolder(page, top);
    await waitView(page, 'ready');
    const dest = path.join(r.place, 'From Linux computer');
    assert.equal(await text(page, '#readyTitle'), 'Your list: 3 photos and videos (16.3 MB)');
    assert.equal(await text(page, '#readyText'), 'Nothing is sent until you click the yellow button. ' +
      `They will be saved on the new computer in ${dest}, in the same folders as here, with their dates.`);
    const added = await text(page, '#added');
    assert.match(added, /^Added: /);
    assert.deepEqual(added.slice(7).split(', ').sort(), ['beach.heic', 'exact.jpg', 'over.mov']);
    await shot(page, 'ready');
    await page.click('#startBtn');
    await waitView(page, 'fin');
    await shot(page, 'fin');
    assert.equal(await text(page, '#summary'), `3 files moved (16.3 MB) in under a minute.\nOn the new computer they are in ${dest}.`);

    const kept = ['Holiday/Day 1/beach.heic', 'Holiday/exact.jpg', 'Holiday/over.mov'];
    assert.deepEqual(listTree(dest), kept);
    for (const rel of kept) {
      const src = files[rel.slice('Holiday/'.length)];
      const saved = path.join(dest, rel);
      assert.equal(sha(fs.readFileSync(saved)), sha(src.data), `${rel} is byte-identical`);
      assert.equal(Math.round(fs.statSync(saved).mtimeMs), src.mtime, `${rel} keeps its date`);
    }
    const ones = sentTo(page, 'one').map((q) => new URL(q.url()).searchParams.get('p')).sort();
    assert.deepEqual(ones, ['Holiday/Day 1/beach.heic', 'Holiday/exact.jpg']);
    assert.equal(sentTo(page, 'start').length, 1);
    assert.deepEqual(offsets(sentTo(page, 'chunk')), [0, 4 * MiB, 8 * MiB]);
    assert.equal(sentTo(page, 'finish').length, 1);
    await until(() => /reported: moved 3 files, 17077217 bytes in \d+ s, 0 unreadable \| Mozilla/.test(r.logText()), 5000, 'the moved line');

    // The same folder again: everything is there, so there is nothing to start.
    await page.click('#moveMore');
    await waitView(page, 'pick');
    await pickFolder(page, top);
    await waitView(page, 'ready');
    assert.equal(await text(page, '#readyTitle'), 'All 3 photos and videos are already on the new computer');
    assert.equal(await text(page, '#readyText'), 'Nothing left to move from this folder.');
    assert.equal(await page.locator('#startBtn').isVisible(), false);
    await shot(page, 'ready-all-there');
  });

test('a folder of only junk and hidden files gives the no-photos message with the untick advice', async (t) => {
  const r = await receiver(t);
  const page = await openPage(t, r.port);
  const { top } = makeFolder(t, 'Old', { 'thumbs.db': 10, 'Desktop.ini': 10, '.DS_Store': 10, '._IMG_1.JPG': 10, '.secret/a.jpg': 10 });
  await pickFolder(page, top);
  await until(async () => /^No /.test(await text(page, '#conn')), 10000, 'the message');
  await waitView(page, 'pick');
  assert.equal(await text(page, '#conn'), 'No photos or videos found in that folder. Try another folder, or untick "Only photos and videos".');
  assert.equal(await page.locator('#conn').getAttribute('class'), 'sub err');
  await shot(page, 'pick-nothing');
});

// A TCP proxy on loopback that can stop forwarding (every connection cut, new ones refused at once)
// and forward again.
async function proxy(t, port) {
  const socks = new Set();
  const p = { cut: false };
  const server = net.createServer((c) => {
    if (p.cut) return c.destroy();
    const up = net.connect(port, '127.0.0.1');
    socks.add(c);
    socks.add(up);
    c.pipe(up);
    up.pipe(c);
    const end = () => { c.destroy(); up.destroy(); socks.delete(c); socks.delete(up); };
    c.on('error', end); up.on('error', end); c.on('close', end); up.on('close', end);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  t.after(() => { for (const s of socks) s.destroy(); server.close(); });
  p.port = server.address().port;
  // Stopped, the proxy listens no more: new connections are refused at once.
  p.stop = () => { p.cut = true; server.close(); for (const s of socks) s.destroy(); socks.clear(); };
  p.go = () => new Promise((ok, fail) => { p.cut = false; server.once('error', fail); server.listen(p.port, '127.0.0.1', ok); });
  return p;
}

// Runs the page's paused clock in steps once nothing is on the wire, until the view shows.
async function stepUntil(page, name, limit = 60_000) {
  for (let ran = 0; ran < limit; ran += 1000) {
    if ((await shownView(page)).join() === name) return;
    await new Promise((ok) => setTimeout(ok, 30));
    await page.clock.runFor(1000);
  }
  await waitView(page, name, 1000);
}

test('a network cut in the middle of a large file: Try again sends only the missing pieces, nothing twice', async (t) => {
  const r = await receiver(t);
  const px = await proxy(t, r.port);
  const page = await openPage(t, px.port, { fakeClock: true });
  const { top, files } = makeFolder(t, 'Cut', { 'a.jpg': 1000, 'b.jpg': 2000, 'big.mp4': 40 * MiB + 5 });
  // Pieces are answered one by one until three have arrived; then the network goes.
  const done = [];
  let cutNow;
  const cutDone = new Promise((ok) => { cutNow = ok; });
  page.on('requestfinished', async (q) => {
    if (!q.url().includes('/chunk?')) return;
    const res = await q.response();
    if (res?.status() === 204) done.push(Number(new URL(q.url()).searchParams.get('off')));
    if (done.length === 3 && !px.cut) { px.stop(); cutNow(); }
  });
  await pickFolder(page, top);
  await waitView(page, 'ready');
  await page.click('#startBtn');
  await cutDone;
  await shot(page, 'prog');
  await stepUntil(page, 'fail');
  await shot(page, 'fail-network');
  assert.match(await text(page, '#failTitle'), /^(\d+ moved, 1 to go|Moving paused)$/);
  assert.equal(await text(page, '#failText'), 'This computer lost touch with the new one. Check Pelorin is still open on the new computer and both are on the same Wi-Fi, then click Try again. It carries on where it stopped.');
  assert.match(await text(page, '#failDetail'), /^Details: No answer from the new computer \(/);
  assert.equal(await page.locator('#retry').isVisible(), true);

  const before = page.requests.length;
  const arrived = new Set(done);
  await px.go();
  await page.click('#retry');
  await stepUntil(page, 'fin');
  const again = page.requests.slice(before);
  const resent = offsets(again.filter((q) => q.url().includes('/chunk?')));
  assert.ok(resent.length > 0 && resent.length < 11, `only the missing pieces: ${resent}`);
  assert.ok(resent.every((off) => !arrived.has(off)), `no piece sent twice: ${resent} after ${[...arrived]}`);
  const dest = path.join(r.place, 'From Linux computer');
  assert.deepEqual(listTree(dest), ['Cut/a.jpg', 'Cut/b.jpg', 'Cut/big.mp4'], 'nothing saved twice');
  for (const rel of ['a.jpg', 'b.jpg', 'big.mp4'])
    assert.equal(sha(fs.readFileSync(path.join(dest, 'Cut', rel))), sha(files[rel].data), `${rel} is whole`);
  assert.equal((await (await r.request('/local/status')).json).files, 3);
});

test('a 403 in the middle of a run shows the changed-address text without Try again', async (t) => {
  const r = await receiver(t);
  const page = await openPage(t, r.port);
  const { top } = makeFolder(t, 'Gone', { 'a.jpg': 1000, 'b.jpg': 1000 });
  await page.route('**/one?*', (route) => route.fulfill({ status: 403, body: 'This address has expired.\n' }));
  await pickFolder(page, top);
  await waitView(page, 'ready');
  await page.click('#startBtn');
  await waitView(page, 'fail');
  await shot(page, 'fail-expired');
  assert.equal(await text(page, '#failTitle'), 'Moving paused');
  assert.equal(await text(page, '#failText'), 'The address changed. Type the address shown on the new computer\'s Pelorin window, then choose the folder again. Files already moved are skipped.');
  assert.equal(await text(page, '#failDetail'), 'Details: Old address');
  assert.equal(await page.locator('#retry').isVisible(), false);
  assert.equal(sentTo(page, 'one').length, 2, 'a 403 is not tried again');
});

test('the sender box follows the user agent and what the receiver carries', async (t) => {
  const r = await receiver(t);
  const cases = [
    { ua: macUA, offer: 'mac windows', box: '#macBox', tip: 'For photos kept in ordinary folders (not in the Photos app), use Choose a whole folder.' },
    { ua: winUA, offer: 'mac windows', box: '#winBox' },
    { ua: macUA, offer: 'windows', box: null },  // a bundle that cannot run on a Mac is not offered
    { ua: winUA, offer: '', box: null },
    { ua: linuxUA, offer: 'mac windows', box: null },
    { ua: 'Mozilla/5.0 (X11; CrOS x86_64 14541.0.0)', offer: 'mac windows', box: null },
  ];
  for (const c of cases) {
    const page = await openPage(t, r.port, { ua: c.ua, offer: c.offer });
    const name = `${c.ua.slice(13, 30)} offered "${c.offer}"`;
    assert.equal(await page.locator('#macBox').isVisible(), c.box === '#macBox', name);
    assert.equal(await page.locator('#winBox').isVisible(), c.box === '#winBox', name);
    assert.equal(await page.locator('#orLine').isVisible(), c.box !== null, name);
    if (c.tip) assert.equal(await text(page, '#tip'), c.tip);
    if (c.box) {
      const link = page.locator(`${c.box} a`);
      assert.equal(await link.getAttribute('href'), c.box === '#macBox' ? 'mac-helper.zip' : 'windows-helper.exe');
      await shot(page, c.box === '#macBox' ? 'pick-mac' : 'pick-windows');
    }
    await page.context().close();
  }
  // The receiver's own offer: the Mac box only for a bundle whose program runs on a Mac.
  const page = await openPage(t, r.port, { ua: macUA });
  const offer = await page.evaluate(() => document.body.dataset.offer.split(' ').filter(Boolean));
  assert.equal(await page.locator('#macBox').isVisible(), offer.includes('mac'));
  const win = await openPage(t, r.port, { ua: winUA });
  assert.equal(await win.locator('#winBox').isVisible(), offer.includes('windows'));
});

test('every 30 seconds of a run the page reports its progress to the log', async (t) => {
  const r = await receiver(t);
  const page = await openPage(t, r.port, { fakeClock: true });
  const { top } = makeFolder(t, 'Slow', { 'a.jpg': 3000, 'big.mov': 12 * MiB });
  // One piece is held back, so the run is still going when the page's clock moves on.
  let release;
  const held = new Promise((ok) => { release = ok; });
  await page.route('**/chunk?*', async (route) => {
    if (new URL(route.request().url()).searchParams.get('off') === String(8 * MiB)) await held;
    await route.continue();
  });
  await pickFolder(page, top);
  await waitView(page, 'ready');
  await page.click('#startBtn');
  await until(async () => (await text(page, '#count')) === '1 of 2 moved', 10000, 'the small file');
  await page.clock.runFor(30_000);
  await until(() => /reported: progress: 1 of 2 files, \d+ of 12 MB, last 30 s \d+\.\d MB\/s; disk read (\d+\.\d|-) MB\/s per read, send (\d+\.\d|-) MB\/s per lane \| Mozilla/.test(r.logText()),
    5000, 'the progress line');
  release();
  await waitView(page, 'fin');
});

// Drops paths on the page as a file manager would: Chromium makes file-system entries of them, so a
// folder is walked by the page itself.
async function dropPaths(page, paths) {
  const cdp = await page.context().newCDPSession(page);
  const data = { items: [], files: paths, dragOperationsMask: 1 };
  for (const type of ['dragEnter', 'dragOver', 'drop']) await cdp.send('Input.dispatchDragEvent', { type, x: 200, y: 200, data });
  await cdp.detach();
}

test('a dropped folder lands with its structure, a folder of more entries than one read gives is read to its end', async (t) => {
  const r = await receiver(t);
  const page = await openPage(t, r.port);
  const specs = { 'top.jpg': 2000, 'Sub/Deeper/deep.mov': 3000, 'thumbs.db': 10, '.hidden/x.jpg': 10 };
  // Chromium hands a folder's entries out 100 at a time.
  for (let i = 0; i < 250; i++) specs[`Many/f${String(i).padStart(3, '0')}.jpg`] = 100 + i;
  const { top, files } = makeFolder(t, 'Dropped', specs);
  const lone = makeFolder(t, 'Elsewhere', { 'lone.jpg': 500 });
  await dropPaths(page, [top, path.join(lone.top, 'lone.jpg')]);
  await waitView(page, 'ready');
  assert.match(await text(page, '#readyTitle'), /^Your list: 253 photos and videos \(/);
  await page.click('#startBtn');
  await waitView(page, 'fin');
  const dest = path.join(r.place, 'From Linux computer');
  const kept = Object.keys(specs).filter((rel) => !rel.startsWith('.') && rel !== 'thumbs.db').map((rel) => `Dropped/${rel}`);
  assert.deepEqual(listTree(dest), [...kept, 'Picked photos/lone.jpg'].sort());
  for (const rel of ['top.jpg', 'Sub/Deeper/deep.mov', 'Many/f249.jpg']) {
    const saved = path.join(dest, 'Dropped', rel);
    assert.equal(sha(fs.readFileSync(saved)), sha(files[rel].data), `${rel} is byte-identical`);
    assert.equal(Math.round(fs.statSync(saved).mtimeMs), files[rel].mtime, `${rel} keeps its date`);
  }
  assert.equal(sha(fs.readFileSync(path.join(dest, 'Picked photos/lone.jpg'))), sha(lone.files['lone.jpg'].data));

  // Dropped again after Move more: all of it is there already.
  await page.click('#moveMore');
  await waitView(page, 'pick');
  await dropPaths(page, [top]);
  await waitView(page, 'ready');
  assert.equal(await text(page, '#readyTitle'), 'All 252 photos and videos are already on the new computer');
});

test('the speed test sends 50 pieces from memory, shows the speed, logs it and leaves no file', async (t) => {
  const r = await receiver(t);
  const page = await openPage(t, r.port);
  await page.click('#speedLink');
  assert.equal(await text(page, '#speedOut'), ' Testing… about 30 seconds.');
  await until(async () => /^ Wi-Fi speed: \d+\.\d MB\/s\.$/.test(await text(page, '#speedOut')), 120000, 'the speed');
  const shown = (await text(page, '#speedOut')).match(/(\d+\.\d)/)[1];
  await until(() => r.logText().includes(`reported: speed test (memory, no disk): ${shown} MB/s`), 5000, 'the speed line');
  assert.equal(sentTo(page, 'chunk').length, 50);
  assert.deepEqual(offsets(sentTo(page, 'chunk')), Array.from({ length: 50 }, (_, i) => i * 4 * MiB));
  assert.equal(sentTo(page, 'finish').length, 1);
  assert.deepEqual(listTree(r.place).filter((f) => f !== 'Pelorin log.txt'), [], 'nothing kept, nothing left half-written');

  // A piece that cannot be sent ends the test with its reason, shown and logged.
  await page.route('**/chunk?*', (route) => route.abort());
  await page.click('#speedLink');
  await until(async () => (await text(page, '#speedOut')).startsWith(' Test failed: '), 30000, 'the failure');
  await until(() => r.logText().includes('reported: speed test failed: '), 5000, 'the failure line');
});

test('files are read with or without Blob.arrayBuffer; a file that cannot be read is listed, not taken for a saving problem',
  async (t) => {
    for (const oldSafari of [false, true]) {
      await t.test(oldSafari ? 'without arrayBuffer' : 'with arrayBuffer', async (t) => {
        const r = await receiver(t);
        const page = await openPage(t, r.port, { oldSafari });
        assert.equal(await page.evaluate(() => typeof Blob.prototype.arrayBuffer), oldSafari ? 'undefined' : 'function');
        const { top, files } = makeFolder(t, 'Old', { 'small.jpg': 3000, 'big.mov': 9 * MiB, 'gone.jpg': 2000 });
        await pickFolder(page, top);
        await waitView(page, 'ready');
        // Taken away after the pick: the browser can no longer read it.
        fs.rmSync(path.join(top, 'gone.jpg'));
        await page.click('#startBtn');
        await waitView(page, 'fin');
        assert.match(await text(page, '#summary'), /^2 files moved \(/);
        assert.equal(await page.locator('#unreadable').isVisible(), true);
        assert.equal(await text(page, '#unreadable'), '1 could not be opened on this computer, so they were left here:Old/gone.jpg');
        const dest = path.join(r.place, 'From Linux computer');
        assert.deepEqual(listTree(dest), ['Old/big.mov', 'Old/small.jpg']);
        for (const rel of ['big.mov', 'small.jpg'])
          assert.equal(sha(fs.readFileSync(path.join(dest, 'Old', rel))), sha(files[rel].data), `${rel} is whole`);
      });
    }
  });

// A folder pick in a browser that gives no paths inside the folder: File objects without
// webkitRelativePath, handed to the folder input as such a browser would.
async function pickLoose(page, names) {
  await page.evaluate((names) => {
    const dt = new DataTransfer();
    for (const n of names) dt.items.add(new File([new Uint8Array(1000 + n.length)], n, { lastModified: 1_500_000_000_000 }));
    const input = document.getElementById('folder');
    input.files = dt.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }, names);
}

test('files from a folder pick without folder paths are said to land straight in the destination, and do', async (t) => {
  const r = await receiver(t);
  const page = await openPage(t, r.port);
  const dest = path.join(r.place, 'From Linux computer');
  await pickLoose(page, ['a.jpg', 'b.heic']);
  await waitView(page, 'ready');
  assert.equal(await text(page, '#readyText'), 'Nothing is sent until you click the yellow button. ' +
    `They will be saved on the new computer straight into ${dest}, with their dates. This browser gave no folders, so none are made there.`);
  // A real folder as well: some keep their folders, the rest are counted.
  const { top } = makeFolder(t, 'Trip', { 'c.jpg': 500 });
  await pickFolder(page, top);
  await until(async () => /came without folders/.test(await text(page, '#readyText')), 10000, 'the mixed text');
  assert.equal(await text(page, '#readyText'), 'Nothing is sent until you click the yellow button. ' +
    `They will be saved on the new computer in ${dest}, in the same folders as here, with their dates; 2 came without folders from this browser and go straight into it.`);
  await page.click('#startBtn');
  await waitView(page, 'fin');
  assert.deepEqual(listTree(dest), ['Trip/c.jpg', 'a.jpg', 'b.heic']);
});

test('a folder pick that gives nothing says so, and the tip says to click Upload', async (t) => {
  const r = await receiver(t);
  const page = await openPage(t, r.port);
  assert.equal(await text(page, '#uploadTip'),
    'If the browser asks whether to upload the folder\'s files, click Upload. Nothing leaves this computer until you start moving.');
  const nothing = 'Nothing came from that folder. If the browser asked whether to upload its files, choose the folder again and click Upload.';
  // Nothing from the folder input, before anything is listed and after: a line where the person looks.
  await pickLoose(page, []);
  await until(async () => (await text(page, '#conn')) === nothing, 5000, 'the line under the heading');
  assert.equal(await page.$eval('#conn', (e) => e.className), 'sub err');
  assert.deepEqual(await shownView(page), ['pick']);
  await pickLoose(page, ['a.jpg']);
  await waitView(page, 'ready');
  await pickLoose(page, []);
  await until(async () => (await page.$eval('#drop2', (e) => e.innerText)) === nothing, 5000, 'the drop zone');
  assert.deepEqual(await shownView(page), ['ready']);
});

test('a network cut while sending: at once it says it is trying again, with no speed or time left; back to normal when a request goes through',
  async (t) => {
    const r = await receiver(t);
    const page = await openPage(t, r.port);
    const { top, files } = makeFolder(t, 'Cut', { 'big.mp4': 40 * MiB });
    const net = { cut: false, passed: 0 };
    let releaseFinish, cutNow;
    const finishGate = new Promise((ok) => { releaseFinish = ok; });
    const cutGate = new Promise((ok) => { cutNow = ok; });
    await page.route('**/chunk?*', async (route) => {
      if (net.cut) return route.abort('internetdisconnected');
      // The first three arrive over more than a second, so that a speed and a time left are
      // shown; the rest wait for the cut.
      const n = ++net.passed;
      if (n <= 3) await new Promise((ok) => setTimeout(ok, 450 * n));
      else await cutGate;
      return net.cut ? route.abort('internetdisconnected') : route.continue();
    });
    await page.route('**/finish?*', async (route) => { await finishGate; return route.continue(); });
    await pickFolder(page, top);
    await waitView(page, 'ready');
    await page.click('#startBtn');
    await until(async () => / left$/.test(await text(page, '#left')), 10000, 'a time left');
    assert.match(await text(page, '#speed'), /^[1-9][\d.]* [KMG]B\/s$/);
    assert.equal(await page.locator('#again').isVisible(), false);

    // Pieces already on their way may still arrive; then every try fails.
    net.cut = true;
    cutNow();
    const again = async () => (await page.locator('#again').isVisible()) &&
      (await text(page, '#speed')) === '0 KB/s' && (await text(page, '#left')) === '';
    await until(again, 5000, 'the trying-again line, no speed, no time left');
    assert.equal(await text(page, '#again'), 'Trying to reach the new computer again…');
    assert.deepEqual(await shownView(page), ['prog']);
    await shot(page, 'prog-again');

    // Back: the next try of a piece goes through, and the page is itself again while still sending.
    net.cut = false;
    await until(async () => !(await page.locator('#again').isVisible()), 15000, 'the line to go');
    assert.deepEqual(await shownView(page), ['prog']);
    await until(async () => / left$/.test(await text(page, '#left')), 10000, 'a time left again');
    assert.match(await text(page, '#speed'), /^[1-9][\d.]* [KMG]B\/s$/);
    releaseFinish();
    await waitView(page, 'fin');
    const dest = path.join(r.place, 'From Linux computer');
    assert.equal(sha(fs.readFileSync(path.join(dest, 'Cut', 'big.mp4'))), sha(files['big.mp4'].data));
  });
