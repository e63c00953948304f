// The phone page in real headless Chromium, at a phone's size, against the real receiver: picking,
// sending in parallel pieces, the receiver restarted under a new code, and a receiver that stops
// answering and comes back. Set PELORIN_SHOTS to a folder to keep a screenshot of each view.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Receiver, tempDir, until } from '../lib/receiver.mjs';

const flags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const MiB = 1 << 20;

// A phone: a fresh browser profile with a phone's screen and touch.
async function openPhone(t, url, { fakeClock = false, oldSafari = false } = {}) {
  const ctx = await chromium.launchPersistentContext(tempDir('pelorin-phone-profile-'), {
    executablePath: '/usr/bin/chromium', headless: true, args: flags,
    viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true,
    userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148',
  });
  t.after(() => ctx.close().catch(() => {}));
  const page = ctx.pages()[0] || await ctx.newPage();
  // A phone from before Blob.arrayBuffer (iOS 13 and older).
  if (oldSafari) await ctx.addInitScript(() => { delete Blob.prototype.arrayBuffer; });
  if (fakeClock) await page.clock.install();
  await page.goto(url);
  await waitText(page, '#conn', `Connected to ${os.hostname()}. Ready.`);
  return page;
}

// Stops the page's clock a moment ahead of the page's own time. On a busy machine that moment may
// be past before the pause arrives; then a moment further ahead.
async function pauseClock(page) {
  for (let ahead = 100; ; ahead *= 2) {
    const at = await page.evaluate(() => Date.now()) + ahead;
    try {
      return await page.clock.pauseAt(at);
    } catch (e) {
      if (!/to the past/.test(e.message) || ahead >= 3200) throw e;
    }
  }
}

async function waitText(page, sel, want, ms = 20000) {
  const loc = page.locator(sel);
  await until(async () => (await loc.textContent()) === want, ms, `${sel} to read ${JSON.stringify(want)}`)
    .catch(async (e) => { throw new Error(`${e.message}; it reads ${JSON.stringify(await loc.textContent())}`); });
}

const views = ['pick', 'prep', 'prog', 'fail', 'fin'];
const shownView = (page) => page.evaluate((vs) => vs.filter((v) => !document.getElementById(v).hidden), views);
async function waitView(page, name, ms = 30000) {
  await until(async () => (await shownView(page)).join() === name, ms, `the ${name} view`)
    .catch(async (e) => { throw new Error(`${e.message}; showing ${await shownView(page)}`); });
}

async function shot(page, name) {
  const dir = process.env.PELORIN_SHOTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

// Real files on disk with chosen modification times, so the browser reads them as a phone would.
function makeFiles(specs) {
  const dir = tempDir('pelorin-picked-');
  return specs.map(({ name, size, mtime }) => {
    const file = path.join(dir, name);
    const data = crypto.randomBytes(size);
    fs.writeFileSync(file, data);
    fs.utimesSync(file, mtime / 1000, mtime / 1000);
    // Seconds as a float cannot always carry the last millisecond; compare with what the disk holds.
    return { name, file, data, mtime: Math.floor(fs.statSync(file).mtimeMs) };
  });
}

const dayOf = (r) => r.stdout.match(/Photos are saved to: (.+)/)[1];
const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
const status = async (r) => (await r.request('/local/status')).json;
const entries = (dir) => fs.readdirSync(dir).sort();

function assertArrived(r, files) {
  for (const f of files) {
    const saved = path.join(dayOf(r), f.name);
    assert.ok(fs.existsSync(saved), `${f.name} arrived`);
    assert.equal(sha(fs.readFileSync(saved)), sha(f.data), `${f.name} is byte-identical`);
    assert.equal(Math.round(fs.statSync(saved).mtimeMs), f.mtime, `${f.name} keeps its time`);
  }
}

// The receiver started again on the same home and port, as after a restart on the computer. The
// port was free for a moment, so another test's program may have taken it: then try again shortly.
async function restart(t, first, env = {}) {
  for (let i = 0; ; i++) {
    const r = new Receiver({ home: first.home, port: first.port, env });
    t.after(() => r.stop());
    // Another test's receiver on the port would answer the handshake, and this one would end.
    const started = await r.start().then(() => true, (e) => { if (i === 20) throw e; return false; });
    if ((started && r.port === first.port) || i === 20) {
      assert.equal(r.port, first.port);
      return r;
    }
    await r.stop();
    await new Promise((ok) => setTimeout(ok, 250));
  }
}

// Opens the picker the way a person does: a tap on the button, then the page regains focus while
// the phone prepares the choice.
async function openPicker(page, button) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click(button)]);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  return chooser;
}

// Holds the matching piece requests in the browser until released; every try is counted.
async function holdPieces(page, match) {
  const held = { tries: [], release: null };
  const gate = new Promise((ok) => { held.release = ok; });
  await page.route('**/chunk?*', async (route) => {
    const url = new URL(route.request().url());
    const off = Number(url.searchParams.get('off'));
    if (!match(url.searchParams.get('id'), off)) return route.continue();
    held.tries.push(off);
    await gate;
    return route.continue().catch(() => {});
  });
  return held;
}

// Drives the page's paused clock in steps of 250 ms. Before each step it waits until no request
// made since is still on the wire, so every try that failed has set its pause before time moves on.
function stepper(page) {
  const open = new Set();
  page.on('request', (q) => open.add(q));
  page.on('requestfinished', (q) => open.delete(q));
  page.on('requestfailed', (q) => open.delete(q));
  const st = { ran: 0 };
  st.step = async () => {
    await until(() => open.size === 0, 10000, 'the requests on the wire');
    await new Promise((ok) => setTimeout(ok, 20));
    await page.clock.runFor(250);
    st.ran += 250;
  };
  // Steps until the page shows the view (or `limit` ms of the page's time have run).
  st.until = async (name, limit = 30_000) => {
    while ((await shownView(page))[0] !== name && st.ran < limit) await st.step();
    await waitView(page, name, 1000);
    return st.ran;
  };
  return st;
}

test('picked photos arrive whole with their times; empty media is dropped; "Send more" sends again', async (t) => {
  const r = new Receiver();
  t.after(() => r.stop());
  await r.start();
  const page = await openPhone(t, r.phoneURL);
  assert.equal(await page.title(), 'Pelorin 40');
  await shot(page, 'pick');

  // The picker opens, the phone gets the photos ready, the person changes their mind.
  let chooser = await openPicker(page, '#choose');
  await waitView(page, 'prep');
  assert.equal(await page.locator('#clock').textContent(), '0:00');
  assert.equal((await status(r)).picking, true);
  await shot(page, 'prep');
  await page.click('#startOver');
  await waitView(page, 'pick');
  chooser = await openPicker(page, '#choose');
  await page.evaluate(() => document.getElementById('file1').dispatchEvent(new Event('cancel')));
  await waitView(page, 'pick');
  await until(() => r.logText().includes('reported: picker returned 0 files (cancelled)'), 5000, 'the cancel beacon');
  assert.equal((await status(r)).picking, false);

  const t0 = Date.UTC(2023, 4, 17, 9, 30, 12, 345);
  const files = makeFiles([
    { name: 'IMG_0001.JPG', size: 2 * MiB + 17, mtime: t0 },
    { name: 'VID_0002.MP4', size: 10 * MiB + 1000, mtime: t0 + 61_001 },
    { name: 'IMG_0003.HEIC', size: 300_000, mtime: t0 + 3_600_000 },
    { name: 'clip.mov', size: 0, mtime: t0 },
    { name: 'notes.txt', size: 0, mtime: t0 + 5000 },
  ]);
  chooser = await openPicker(page, '#choose');
  await chooser.setFiles(files.map((f) => f.file));
  await waitView(page, 'fin');
  const total = files.reduce((n, f) => n + f.data.length, 0);
  assert.match(await page.locator('#summary').textContent(),
    new RegExp(`^4 files, ${(total / MiB).toFixed(1).replace('.', '\\.')} MB in \\d+\\.\\d seconds$`));
  assert.equal(await page.locator('#count').textContent(), '4 of 4 sent');
  assert.equal(await page.locator('#pct').textContent(), '100%');
  await shot(page, 'fin');

  const sent = files.filter((f) => f.name !== 'clip.mov');
  assertArrived(r, sent);
  assert.deepEqual(entries(dayOf(r)), sent.map((f) => f.name).sort());
  assert.equal(fs.statSync(path.join(dayOf(r), 'notes.txt')).size, 0);
  const s = await status(r);
  assert.equal(s.files, 4);
  assert.equal(s.bytes, total);
  assert.equal(s.picking, false);
  assert.match(r.logText(), /phone 127\.0\.0\.1 reported: picker returned 5 files\n/);
  assert.match(r.logText(), new RegExp(`phone connected from 127\\.0\\.0\\.1 \\(${'Mozilla/5.0 (iPhone;'.replace(/[()./]/g, '\\$&')}`));

  // Only a dropped photo: nothing to send, so the view from before the picker comes back.
  chooser = await openPicker(page, '#more');
  await chooser.setFiles([files[3].file]);
  await waitView(page, 'fin');
  await until(() => r.logText().includes('reported: picker returned 1 files\n'), 5000, 'the beacon');

  // "Send more" with a fresh input sends a new choice as a new run.
  const [more] = makeFiles([{ name: 'IMG_0004.PNG', size: 5 * MiB, mtime: t0 - 86_400_000 }]);
  chooser = await openPicker(page, '#more');
  await chooser.setFiles([more.file]);
  await until(async () => /^1 file, 5\.0 MB in \d+\.\d seconds$/.test(await page.locator('#summary').textContent()),
    20000, 'the second summary');
  assertArrived(r, [more]);
  assert.equal((await status(r)).files, 5);

  // A photo whose content is already on the computer is not kept twice, and the page says so.
  const copy = path.join(tempDir('pelorin-picked-'), 'copy of IMG_0001.JPG');
  fs.writeFileSync(copy, files[0].data);
  chooser = await openPicker(page, '#more');
  await chooser.setFiles([copy]);
  await until(async () => /^1 file, 2\.0 MB in \d+\.\d seconds$/.test(await page.locator('#summary').textContent()),
    20000, 'the third summary');
  assert.equal(await page.locator('#skipNote').textContent(), '1 was already on the computer, so it wasn\'t saved twice.');
  assert.equal(fs.existsSync(path.join(dayOf(r), 'copy of IMG_0001.JPG')), false);
  await shot(page, 'fin-skipped');

  // The smallest phones: every view fits the width, and the button is in reach without scrolling.
  await page.setViewportSize({ width: 320, height: 568 });
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), true, 'nothing wider than 320');
  const more2 = await page.$eval('#more', (b) => b.getBoundingClientRect().bottom);
  assert.ok(more2 <= 568, `"Send more" ends at ${more2}`);
  await shot(page, 'fin-320x568');
});

test('six lanes: three 10 MiB files put the first two files\' pieces in flight together', async (t) => {
  const r = new Receiver();
  t.after(() => r.stop());
  await r.start();
  const page = await openPhone(t, r.phoneURL);
  const files = makeFiles(['A.MOV', 'B.MOV', 'C.MOV'].map((name, i) => ({ name, size: 10 * MiB, mtime: 1_600_000_000_000 + i })));
  const held = await holdPieces(page, () => true);
  const chooser = await openPicker(page, '#choose');
  await chooser.setFiles(files.map((f) => f.file));
  await waitView(page, 'prog');
  await until(() => held.tries.length === 6, 10000, 'six pieces in flight');
  // Give a seventh piece the chance to go out if the page would send one.
  await new Promise((ok) => setTimeout(ok, 300));
  assert.deepEqual(held.tries.sort((a, b) => a - b), [0, 0, 4 * MiB, 4 * MiB, 8 * MiB, 8 * MiB]);
  const s = await status(r);
  assert.equal(s.inProgress, 2, 'the third file is not started while every lane is busy');
  assert.equal(await page.locator('#pct').textContent(), '0%');
  assert.equal(await page.locator('#count').textContent(), '0 of 3 sent');
  await page.unroute('**/chunk?*');
  held.release();
  await waitView(page, 'fin');
  assertArrived(r, files);
});

test('progress is drawn while pieces are in flight', async (t) => {
  const r = new Receiver();
  t.after(() => r.stop());
  await r.start();
  const page = await openPhone(t, r.phoneURL);
  const files = makeFiles([
    { name: 'small.jpg', size: 3 * MiB, mtime: 1_650_000_000_000 },
    { name: 'big.mov', size: 9 * MiB, mtime: 1_650_000_000_000 },
  ]);
  // Everything but the last piece of the big file goes through.
  const held = await holdPieces(page, (id, off) => off === 8 * MiB);
  const chooser = await openPicker(page, '#choose');
  await chooser.setFiles(files.map((f) => f.file));
  await waitText(page, '#count', '1 of 2 sent');
  await waitText(page, '#pct', '91%');  // 11 of 12 MiB
  assert.equal(await page.$eval('#bar', (b) => b.style.width), '91%');
  await until(async () => /^\d+(\.\d)? [KMG]B\/s$/.test(await page.locator('#speed').textContent()), 5000, 'a speed');
  await shot(page, 'prog');
  held.release();
  await waitView(page, 'fin');
  assertArrived(r, files);
});

test('a receiver restarted under a new code gives the expired view without "Try again"', async (t) => {
  const home = tempDir();
  const first = new Receiver({ home, env: { AMBREL_TEST_TOKEN: 'abcdef0123' } });
  t.after(() => first.stop());
  await first.start();
  const page = await openPhone(t, first.phoneURL, { fakeClock: true });
  await first.stop();
  const second = await restart(t, first, { AMBREL_TEST_TOKEN: 'fedcba9876' });

  const files = makeFiles([{ name: 'a.jpg', size: 1000, mtime: 1_700_000_000_000 }, { name: 'b.jpg', size: 1000, mtime: 1_700_000_000_000 }]);
  await page.setInputFiles('#file1', files.map((f) => f.file));
  await waitView(page, 'fail');
  assert.equal(await page.locator('#failTitle').textContent(), 'Sending paused');
  assert.equal(await page.locator('#failText').textContent(),
    'Pelorin was restarted on the computer, so this code no longer works. Scan the new QR code on the computer screen, then pick the rest again.');
  assert.equal(await page.locator('#failDetail').textContent(), 'Details: Old code');
  assert.equal(await page.isHidden('#retry'), true);

  // Well past every retry pause: the old code was tried once per file and never again.
  await page.clock.runFor(30_000);
  const refused = () => second.logText().split('\n').filter((l) => / old or wrong code used from 127\.0\.0\.1:\d+: \/p\/abcdef0123\/start$/.test(l));
  // The two starts went out together; the receiver may log the second after the failure beacon.
  await until(() => refused().length >= 2 && second.logText().includes('/p/abcdef0123/log'), 5000, 'both starts and the failure beacon');
  assert.equal(refused().length, 2, second.logText());
  assert.equal(fs.existsSync(dayOf(second)), false, 'nothing arrived');
  await shot(page, 'fail-expired');
});

test('a receiver that stops answering: retries, the network view, and "Try again" sends the rest', async (t) => {
  const home = tempDir();
  const first = new Receiver({ home });
  t.after(() => first.stop());
  await first.start();
  const page = await openPhone(t, first.phoneURL, { fakeClock: true });
  const files = makeFiles([
    { name: 'a.jpg', size: 1500, mtime: 1_690_000_000_000 },
    { name: 'b.jpg', size: 2 * MiB, mtime: 1_690_000_001_000 },
    { name: 'c.mov', size: 10 * MiB + 5, mtime: 1_690_000_002_000 },
  ]);
  // The big file's later pieces wait until the receiver has gone.
  const held = await holdPieces(page, (id, off) => off > 0);
  await page.setInputFiles('#file1', files.map((f) => f.file));
  await until(() => held.tries.length === 2, 10000, 'the held pieces');
  await until(() => fs.existsSync(path.join(dayOf(first), 'b.jpg')) && fs.existsSync(path.join(dayOf(first), 'a.jpg')), 10000, 'a and b');
  await waitText(page, '#count', '2 of 3 sent');
  // c.mov's first piece, which is not held, has been taken too: only the held ones are left.
  await waitText(page, '#pct', '50%');

  await first.stop();
  const tries = [];
  const clock = stepper(page);
  page.on('requestfailed', (q) => tries.push(new URL(q.url()).searchParams.get('off')));
  await pauseClock(page);
  await page.unroute('**/chunk?*');
  held.release();
  // The pauses after the eight tries add up to 18 s of the page's time.
  while (clock.ran < 17_750) await clock.step();
  assert.deepEqual(await shownView(page), ['prog'], 'still trying after 17.75 s');
  assert.deepEqual(tries.sort(), [...Array(8).fill(String(4 * MiB)), ...Array(8).fill(String(8 * MiB))], 'eight tries of each piece');
  const ran = await clock.until('fail');
  assert.ok(ran <= 18_500, `the fail view after ${ran} ms of retries`);
  assert.equal(await page.locator('#failTitle').textContent(), '2 sent, 1 to go');
  assert.equal(await page.locator('#failText').textContent(),
    'The phone lost touch with the computer. Check Pelorin is still open on the computer, keep this screen on, then tap Try again. It carries on with the ones that didn\'t make it.');
  assert.match(await page.locator('#failDetail').textContent(), /^Details: No answer from the computer \(.+\)$/);
  assert.equal(await page.isVisible('#retry'), true);
  await shot(page, 'fail');

  const second = await restart(t, first);
  assert.equal(second.token, first.token);
  await page.clock.resume();
  await page.click('#retry');
  await waitView(page, 'fin');
  // The done view counts the whole choice, across both tries.
  assert.match(await page.locator('#summary').textContent(), /^3 files, 12\.0 MB in \d+\.\d seconds$/);
  assert.equal(await page.locator('#count').textContent(), '3 of 3 sent');
  assertArrived(second, files);
  assert.deepEqual(entries(dayOf(second)), ['a.jpg', 'b.jpg', 'c.mov'], 'each file once, no pieces left over');
  assert.equal((await status(second)).files, 1);
});

test('a saving problem: the server view, and a file that finishes meanwhile is not sent again', async (t) => {
  const r = new Receiver();
  t.after(() => r.stop());
  await r.start();
  const page = await openPhone(t, r.phoneURL, { fakeClock: true });
  await pauseClock(page);
  // A folder where bad.jpg's ".partial" file has to go makes its start fail on the computer.
  const blocker = path.join(dayOf(r), 'bad.jpg.partial');
  fs.mkdirSync(blocker, { recursive: true });
  fs.writeFileSync(path.join(blocker, 'x'), 'x');
  const files = makeFiles([
    { name: 'big.mov', size: 9 * MiB, mtime: 1_680_000_000_000 },
    { name: 'bad.jpg', size: 1000, mtime: 1_680_000_001_000 },
  ]);
  const held = await holdPieces(page, (id, off) => off === 8 * MiB);
  await page.setInputFiles('#file1', files.map((f) => f.file));
  await until(() => held.tries.length === 1, 10000, 'the held piece');

  const ran = await stepper(page).until('fail');
  assert.ok(ran >= 17_750, `gave up after ${ran} ms of the page's time`);
  assert.equal(await page.locator('#failTitle').textContent(), 'Sending paused');
  assert.equal(await page.locator('#failText').textContent(),
    'The computer had a problem saving. Tap Try again. It carries on with the ones that didn\'t make it.');
  assert.match(await page.locator('#failDetail').textContent(), /^Details: Computer said 500: .+/);
  assert.equal(await page.isVisible('#retry'), true);
  assert.equal(r.logText().split('\n').filter((l) => / error 500: /.test(l)).length, 8, 'eight tries of the start');

  // The big file's last piece was still on its way; it arrives after the fail view is up.
  held.release();
  await until(() => fs.existsSync(path.join(dayOf(r), 'big.mov')), 10000, 'big.mov');
  await waitText(page, '#failTitle', '1 sent, 1 to go');

  fs.rmSync(blocker, { recursive: true });
  await page.click('#retry');
  await waitView(page, 'fin');
  assert.match(await page.locator('#summary').textContent(), /^2 files, 9\.0 MB in \d+\.\d seconds$/);
  assertArrived(r, files);
  const s = await status(r);
  assert.equal(s.files, 2);
  assert.equal(s.skipped, 0, 'big.mov was not sent a second time');
  assert.deepEqual(entries(dayOf(r)), ['bad.jpg', 'big.mov']);
});

test('a photo the phone cannot read gives the read view, with or without Blob.arrayBuffer', async (t) => {
  for (const oldSafari of [false, true]) {
    await t.test(oldSafari ? 'without arrayBuffer' : 'with arrayBuffer', (t) => unreadable(t, oldSafari));
  }
});

async function unreadable(t, oldSafari) {
  const r = new Receiver();
  t.after(() => r.stop());
  await r.start();
  const page = await openPhone(t, r.phoneURL, { fakeClock: true, oldSafari });
  assert.equal(await page.evaluate(() => typeof Blob.prototype.arrayBuffer), oldSafari ? 'undefined' : 'function');
  await pauseClock(page);
  const [file] = makeFiles([{ name: 'IMG_0100.HEIC', size: 6 * MiB, mtime: 1_680_000_000_000 }]);
  const held = await holdPieces(page, (id, off) => off === 4 * MiB);
  await page.setInputFiles('#file1', [file.file]);
  await until(() => held.tries.length === 1, 10000, 'the held piece');
  // The photo changes under the page's feet, as when a phone takes it back mid-send.
  fs.rmSync(file.file);
  await page.unroute('**/chunk?*');
  held.release();
  await stepper(page).until('fail');
  assert.equal(await page.locator('#failText').textContent(),
    'The phone could not open one of the photos. Tap Try again. If it stops again, pick fewer photos at a time.');
  assert.match(await page.locator('#failDetail').textContent(), /^Details: Phone could not read IMG_0100\.HEIC \(.+\)$/);
  assert.equal(await page.isVisible('#retry'), true);
  await until(() => /phone 127\.0\.0\.1 reported: send: Phone could not read IMG_0100\.HEIC \(.+\) \| Mozilla\/5\.0 \(iPhone;/.test(r.logText()),
    5000, 'the failure beacon');
  assert.equal((await status(r)).files, 0);
}

test('a phone without Blob.arrayBuffer sends its photos whole', async (t) => {
  const r = new Receiver();
  t.after(() => r.stop());
  await r.start();
  const page = await openPhone(t, r.phoneURL, { oldSafari: true });
  const files = makeFiles([{ name: 'IMG_0200.JPG', size: 9 * MiB, mtime: 1_690_000_000_000 },
    { name: 'IMG_0201.JPG', size: 2000, mtime: 1_690_000_100_000 }]);
  await page.setInputFiles('#file1', files.map((f) => f.file));
  await waitView(page, 'fin');
  assertArrived(r, files);
});

// Every piece, start and finish that leaves the page, with the try it belongs to.
function recordRequests(page) {
  const rec = { phase: 'first', list: [] };
  page.on('request', (q) => {
    const u = new URL(q.url());
    const kind = u.pathname.split('/').pop();
    if (!['start', 'chunk', 'finish'].includes(kind)) return;
    rec.list.push({ phase: rec.phase, kind, id: u.searchParams.get('id'), off: Number(u.searchParams.get('off')) });
  });
  rec.of = (phase, kind) => rec.list.filter((x) => x.phase === phase && x.kind === kind);
  return rec;
}
const offsets = (list) => list.map((x) => x.off).sort((a, b) => a - b);

test('"Try again" after the network dropped carries on with the same upload and sends only what is missing', async (t) => {
  const r = new Receiver();
  t.after(() => r.stop());
  await r.start();
  const page = await openPhone(t, r.phoneURL, { fakeClock: true });
  await pauseClock(page);
  const [file] = makeFiles([{ name: 'MVI_0170.mov', size: 18 * MiB + 123, mtime: 1_700_000_000_000 }]);
  const rec = recordRequests(page);
  // The network drops for every piece past the first 8 MiB.
  await page.route('**/chunk?*', (route) => {
    const off = Number(new URL(route.request().url()).searchParams.get('off'));
    return off >= 8 * MiB ? route.abort('internetdisconnected') : route.continue();
  });
  await page.setInputFiles('#file1', [file.file]);
  await stepper(page).until('fail');
  assert.equal(await page.locator('#failTitle').textContent(), 'Sending paused');
  assert.equal(await page.locator('#pct').textContent(), '44%', '8 of 18 MiB taken');
  assert.equal((await status(r)).inProgress, 1, 'the computer still holds the upload');
  await shot(page, 'fail-network');

  rec.phase = 'again';
  await page.unroute('**/chunk?*');
  await page.clock.resume();
  await page.click('#retry');
  await waitView(page, 'fin');
  assert.deepEqual(offsets(rec.of('again', 'chunk')), [8 * MiB, 12 * MiB, 16 * MiB], 'only the missing pieces, once each');
  assert.equal(rec.of('again', 'start').length, 0, 'no new upload');
  assert.equal(new Set(rec.list.filter((x) => x.kind !== 'start').map((x) => x.id)).size, 1, 'one upload id throughout');
  assert.match(await page.locator('#summary').textContent(), /^1 file, 18\.0 MB in \d+\.\d seconds$/);
  assertArrived(r, [file]);
  assert.deepEqual(entries(dayOf(r)), ['MVI_0170.mov'], 'under its own name, nothing left over');
  assert.equal((await status(r)).inProgress, 0);
});

test('a receiver restarted mid-file: "unknown upload" is not retried, and "Try again" sends the file afresh under its own name', async (t) => {
  const home = tempDir();
  const first = new Receiver({ home });
  t.after(() => first.stop());
  await first.start();
  const page = await openPhone(t, first.phoneURL, { fakeClock: true });
  const [file] = makeFiles([{ name: 'MVI_0171.mov', size: 10 * MiB + 77, mtime: 1_700_000_100_000 }]);
  const rec = recordRequests(page);
  const held = await holdPieces(page, (id, off) => off > 0);
  await page.setInputFiles('#file1', [file.file]);
  await until(() => held.tries.length === 2, 10000, 'the held pieces');
  await waitText(page, '#pct', '39%');

  // The receiver goes away with the upload half done; the page tries on its own, then gives up.
  await first.stop();
  await pauseClock(page);
  await page.unroute('**/chunk?*');
  held.release();
  await stepper(page).until('fail');
  assert.equal(await page.locator('#retry').isVisible(), true);

  const second = await restart(t, first);
  assert.deepEqual(fs.readdirSync(dayOf(second)).filter((n) => n.endsWith('.partial')), [], 'the cut-off piece file is cleaned at start');
  rec.phase = 'again';
  await page.clock.resume();
  await page.click('#retry');
  await waitView(page, 'fin');

  const oldId = rec.of('first', 'start').length && rec.list.find((x) => x.phase === 'first' && x.kind === 'chunk').id;
  const stale = rec.of('again', 'chunk').filter((x) => x.id === oldId);
  assert.ok(stale.length >= 1 && stale.length <= 2, `the old upload was asked about ${stale.length} times`);
  assert.equal(new Set(stale.map((x) => x.off)).size, stale.length, '"unknown upload" is never asked again');
  assert.equal(rec.of('again', 'start').length, 1, 'one fresh start');
  const fresh = rec.of('again', 'chunk').filter((x) => x.id !== oldId);
  assert.deepEqual(offsets(fresh), [0, 4 * MiB, 8 * MiB], 'the whole file once more, each piece once');
  assertArrived(second, [file]);
  assert.deepEqual(entries(dayOf(second)), ['MVI_0171.mov'], 'under its own name, never a twin of itself');
  assert.match(await page.locator('#summary').textContent(), /^1 file, 10\.0 MB in \d+\.\d seconds$/);
});

// A's first piece is on the wire when the receiver goes away: it fails and waits to be tried
// again. Its other two pieces reach the restarted receiver, which never heard of their upload.
test('pieces answered "unknown upload" go to a fresh start at once, without retries or a failure', async (t) => {
  const home = tempDir();
  const first = new Receiver({ home });
  t.after(() => first.stop());
  await first.start();
  const page = await openPhone(t, first.phoneURL, { fakeClock: true });
  await pauseClock(page);
  const files = makeFiles([
    { name: 'A.MOV', size: 9 * MiB, mtime: 1_700_000_200_000 },
    { name: 'B.JPG', size: 3 * MiB, mtime: 1_700_000_200_000 },
  ]);
  const rec = recordRequests(page);
  // Whose upload each id is, noted before the page learns the id.
  const named = new Map();
  await page.route('**/start', async (route) => {
    const response = await route.fetch();
    const answer = await response.json();
    if (answer.id) named.set(String(answer.id), JSON.parse(route.request().postData()).name);
    return route.fulfill({ response, json: answer });
  });
  const gate = () => { let open; const shut = new Promise((ok) => { open = ok; }); return { shut, open }; };
  const onWire = gate();
  const later = gate();
  const heldOffs = [];
  await page.route('**/chunk?*', async (route) => {
    const url = new URL(route.request().url());
    const off = Number(url.searchParams.get('off'));
    if (named.get(url.searchParams.get('id')) !== 'A.MOV') return route.continue();
    heldOffs.push(off);
    await (off === 0 ? onWire : later).shut;
    return route.continue().catch(() => {});
  });
  const failed = [];
  page.on('requestfailed', (q) => failed.push(q.url()));
  await page.setInputFiles('#file1', files.map((f) => f.file));
  await until(() => heldOffs.length === 3, 10000, 'the held pieces');
  await waitText(page, '#count', '1 of 2 sent');

  await first.stop();
  onWire.open();
  await until(() => failed.some((u) => /chunk\?.*&off=0$/.test(u)), 10000, 'the piece on the wire to fail');
  // A quick restart: the held pieces reach a receiver that never heard of their upload.
  const second = await restart(t, first);
  rec.phase = 'after';
  await page.unroute('**/chunk?*');
  later.open();
  // The page's clock never moves: nothing may wait for a pause before the fresh start goes on.
  await waitView(page, 'fin');

  const oldId = rec.list.find((x) => x.phase === 'first' && x.kind === 'chunk' && named.get(x.id) === 'A.MOV').id;
  assert.equal(rec.of('after', 'start').length, 1, 'A starts afresh once');
  const fresh = rec.of('after', 'chunk').filter((x) => x.id !== oldId);
  assert.deepEqual(offsets(fresh), [0, 4 * MiB, 8 * MiB], 'A sent once more as a new upload');
  const stale = rec.list.filter((x) => x.kind === 'chunk' && x.id === oldId);
  assert.deepEqual(offsets(stale), [0, 4 * MiB, 8 * MiB], 'each piece of the old upload was asked once and never again');
  assertArrived(second, [files[0]]);
  assert.deepEqual(entries(dayOf(second)).filter((n) => n.startsWith('A')), ['A.MOV']);
});

test('the speed is that of the last few seconds and falls to nothing when the network stops', async (t) => {
  const r = new Receiver();
  t.after(() => r.stop());
  await r.start();
  const page = await openPhone(t, r.phoneURL, { fakeClock: true });
  const [file] = makeFiles([{ name: 'long.mov', size: 48 * MiB, mtime: 1_700_000_300_000 }]);
  let offline = false;
  let release;
  const gate = new Promise((ok) => { release = ok; });
  await page.route('**/chunk?*', async (route) => {
    const off = Number(new URL(route.request().url()).searchParams.get('off'));
    if (off >= 24 * MiB && !offline) await gate;
    return offline ? route.abort('internetdisconnected') : route.continue();
  });
  await page.setInputFiles('#file1', [file.file]);
  await waitText(page, '#pct', '50%');
  await until(async () => /^[1-9][\d.]* [KMG]B\/s$/.test(await page.locator('#speed').textContent()), 5000, 'a speed');
  await shot(page, 'prog-moving');

  // The network stops: nothing arrives, and within a few seconds the speed says so.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', { offline: true, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  offline = true;
  await pauseClock(page);
  release();
  const clock = stepper(page);
  while (clock.ran < 6000) await clock.step();
  assert.equal(await page.locator('#speed').textContent(), '0 KB/s');
  assert.equal(await page.locator('#pct').textContent(), '50%');
  assert.deepEqual(await shownView(page), ['prog']);
  await shot(page, 'prog-stalled');

  // Back on: the pieces go through and the file arrives whole.
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  offline = false;
  await page.clock.resume();
  await waitView(page, 'fin');
  assertArrived(r, [file]);
});

test('a network cut while sending: at once it says it is trying again with no speed; back to normal when a piece goes through',
  async (t) => {
    const r = new Receiver();
    t.after(() => r.stop());
    await r.start();
    const page = await openPhone(t, r.phoneURL);
    const [file] = makeFiles([{ name: 'long.mov', size: 40 * MiB, mtime: 1_700_000_400_000 }]);
    const net = { cut: false, passed: 0 };
    let releaseFinish;
    const finishGate = new Promise((ok) => { releaseFinish = ok; });
    await page.route('**/chunk?*', async (route) => {
      if (net.cut) return route.abort('internetdisconnected');
      if (++net.passed <= 3) await new Promise((ok) => setTimeout(ok, 400));
      return route.continue();
    });
    await page.route('**/finish?*', async (route) => { await finishGate; return route.continue(); });
    await page.setInputFiles('#file1', [file.file]);
    await until(async () => /^[1-9][\d.]* [KMG]B\/s$/.test(await page.locator('#speed').textContent()), 10000, 'a speed');
    assert.equal(await page.locator('#again').isVisible(), false);

    // Pieces already on their way may still arrive; then every try fails.
    net.cut = true;
    const again = async () => (await page.locator('#again').isVisible()) && (await page.locator('#speed').textContent()) === '0 KB/s';
    await until(again, 5000, 'the trying-again line and no speed');
    assert.equal(await page.locator('#again').textContent(), 'Trying to reach the computer again…');
    assert.deepEqual(await shownView(page), ['prog']);
    await shot(page, 'prog-again');

    net.cut = false;
    await until(async () => !(await page.locator('#again').isVisible()), 15000, 'the line to go');
    assert.deepEqual(await shownView(page), ['prog']);
    releaseFinish();
    await waitView(page, 'fin');
    assertArrived(r, [file]);
  });
