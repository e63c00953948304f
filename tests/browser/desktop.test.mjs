// The desktop page in real headless Chromium against the real receiver while files arrive.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Receiver, fakeBin, sendFile, tempDir, until } from '../lib/receiver.mjs';

const flags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// The receiver's own window: a fresh browser profile showing the window address.
async function openWindow(t, r, viewport = { width: 1200, height: 800 }, before = async () => {}) {
  const ctx = await chromium.launchPersistentContext(tempDir('pelorin-profile-'), {
    executablePath: '/usr/bin/chromium', headless: true, args: flags, viewport,
  });
  t.after(() => ctx.close().catch(() => {}));
  const page = ctx.pages()[0] || await ctx.newPage();
  await before(page);
  await page.goto(`http://localhost:${r.port}/`);
  return { ctx, page };
}

const text = (page, sel) => page.locator(sel).textContent();
async function waitText(page, sel, want) {
  const loc = page.locator(sel);
  await until(async () => (await loc.textContent()) === want, 10000, `${sel} to read ${JSON.stringify(want)}`)
    .catch(async (e) => { throw new Error(`${e.message}; it reads ${JSON.stringify(await loc.textContent())}`); });
}
const tileKeys = (page) => page.$$eval('#grid > .tile', (ts) => ts.map((t) => t.dataset.key));

test('the page follows arrivals, duplicates and the save place', async (t) => {
  const elsewhere = tempDir('pelorin-elsewhere-');
  const r = new Receiver({ bin: fakeBin({ zenity: `printf '%s\\n' '${elsewhere}'` }) });
  t.after(() => r.stop());
  await r.start();
  const { page } = await openWindow(t, r);
  const base = `/p/${r.token}/`;

  await waitText(page, '#label', 'files received · 0 KB');
  assert.equal(await text(page, '#count'), '0');
  assert.equal(await text(page, '#state'), 'Waiting for a phone or an old computer');
  assert.equal(await text(page, '#skipped'), '');
  assert.equal(await page.title(), 'Pelorin 40');
  assert.equal(await text(page, '#place'), r.place);
  assert.equal(await text(page, '#url'), r.phoneURL);
  assert.match(await text(page, '#pcurl'), new RegExp(`^[\\d.]+:${r.port}/\\d{6}$`));
  assert.equal(await page.isVisible('#empty'), true);
  assert.equal(await page.isHidden('#backPics'), true, 'the place is already …/Pictures/Pelorin');
  assert.equal(await page.isHidden('#old'), true, 'no older folder beside the save place');
  assert.equal(await page.isHidden('#fw'), true);
  assert.equal(await page.isHidden('#problem'), true);
  await until(() => page.$eval('#qr', (i) => i.complete && i.naturalWidth), 10000, 'QR image');
  assert.equal(await page.$eval('#qr', (i) => i.naturalWidth), 512);

  // A real image, so its tile shows it: the QR code itself will do.
  const photo = (await r.request('/local/qr.png')).buf;
  const first = await sendFile(r.port, base, { name: 'IMG_0001.png', data: photo });
  assert.deepEqual(first.finish.json, { saved: 'IMG_0001.png' });
  await waitText(page, '#count', '1');
  assert.equal(await text(page, '#label'), `file received · ${Math.round(photo.length / 1024)} KB`);
  const [item] = (await r.request('/local/status')).json.recent;
  await until(() => page.$(`#grid > .tile[data-key="${item.rel}"] img`), 10000, 'the tile');
  await until(() => page.$eval('#grid > .tile img', (i) => i.complete && i.naturalWidth === 512), 10000, 'the tile image loads');
  assert.equal(await page.$('#empty'), null, 'the empty notice goes with the first arrival');
  assert.equal(await page.$eval('#grid > .tile', (tile) => tile.title), 'IMG_0001.png');
  await waitText(page, '#state', 'Phone connected');
  assert.equal(await page.$eval('#dot', (d) => d.classList.contains('on')), true);

  // The same photo again is received but recognised and dropped; then a third copy.
  assert.equal((await sendFile(r.port, base, { name: 'IMG_0001.png', data: photo })).finish.json.skip, true);
  await waitText(page, '#skipped', " 1 was already on this computer, so it wasn't copied again.");
  assert.equal((await sendFile(r.port, base, { name: 'copy of IMG_0001.png', data: photo })).finish.json.skip, true);
  await waitText(page, '#skipped', " 2 were already on this computer, so they weren't copied again.");
  assert.equal(await text(page, '#count'), '1');
  assert.deepEqual(await tileKeys(page), [item.rel]);

  // Choosing another place shows "Back to Pictures"; going back hides it again.
  await page.click('#change');
  const moved = path.join(elsewhere, 'Pelorin');
  await waitText(page, '#placeMsg', ` Saved. New photos go to ${moved}`);
  await waitText(page, '#place', moved);
  await until(() => page.isVisible('#backPics'), 5000, 'Back to Pictures');
  await page.click('#backPics');
  await waitText(page, '#placeMsg', ` Saved. New photos go to ${r.place}`);
  await waitText(page, '#place', r.place);
  await until(() => page.isHidden('#backPics'), 5000, 'Back to Pictures hidden');

  for (let i = 2; i <= 7; i++) {
    await sendFile(r.port, base, { name: `IMG_000${i}.${i % 3 ? 'txt' : 'mp4'}`, data: Buffer.from(`note ${i} `.repeat(300 * i)) });
  }
  await waitText(page, '#count', '7');

  // A file still arriving: the window reads "Receiving" and, from the second sample on, the speed.
  const big = await r.request(`${base}start`, { method: 'POST', body: JSON.stringify({ name: 'MVI_0100.mov', size: 8 << 20 }) });
  const piece = Buffer.alloc(256 << 10, 1);
  let off = 0;
  await until(async () => {
    if (off < 8 << 20) {
      await r.request(`${base}chunk?id=${big.json.id}&off=${off}`, { method: 'PUT', body: piece });
      off += piece.length;
    }
    return /^Receiving at \d+(\.\d)? (KB|MB)\/s$/.test(await text(page, '#state'));
  }, 10000, 'the receiving speed');
  assert.equal(await page.$eval('#dot', (d) => d.classList.contains('on')), true);

  await page.evaluate(() => document.activeElement?.blur());
  await page.mouse.move(0, 0);
  await page.screenshot({ path: '/tmp/pelorin-desktop-1200.png', animations: 'disabled' });
  await page.setViewportSize({ width: 700, height: 800 });
  assert.equal(await page.$eval('aside', (a) => a.getBoundingClientRect().width), 700, 'one column below 820 pixels');
  await page.screenshot({ path: '/tmp/pelorin-desktop-700.png', fullPage: true, animations: 'disabled' });
});

test('tiles come newest first and the grid keeps the newest 300', async (t) => {
  const r = new Receiver();
  t.after(() => r.stop());
  await r.start();
  const { page } = await openWindow(t, r);
  const base = `/p/${r.token}/`;
  await waitText(page, '#label', 'files received · 0 KB');

  const names = Array.from({ length: 301 }, (_, i) => `note-${String(i + 1).padStart(3, '0')}.txt`);
  // In batches the window sees every one, though a status carries only the newest 200.
  for (let i = 0; i < names.length; i += 60) {
    for (const name of names.slice(i, i + 60)) {
      const sent = await sendFile(r.port, base, { name, data: Buffer.from(`${name}\n`) });
      assert.equal(sent.finish.json.saved, name);
    }
    const want = Math.min(i + 60, names.length);
    await waitText(page, '#count', want.toLocaleString('en-US'));
    await until(async () => (await tileKeys(page)).length === Math.min(want, 300), 10000, `${want} tiles`);
  }
  const keys = await tileKeys(page);
  assert.equal(keys.length, 300);
  const shownNames = keys.map((k) => k.split('/').pop());
  assert.deepEqual(shownNames, names.slice(1).reverse(), 'newest first; the oldest one is gone');
  assert.equal(await page.$eval('#grid > .tile .ph', (p) => p.textContent), 'note-301.txt · 0 KB');
});

test('Close Pelorin ends the receiver and shows the closed notice', async (t) => {
  const r = new Receiver();
  t.after(() => r.stop());
  await r.start();
  const { page } = await openWindow(t, r);
  await waitText(page, '#label', 'files received · 0 KB');
  // Noted instead of done, so the notice stays there to be read.
  await page.evaluate(() => { window.close = () => { window.closeAsked = true; }; });
  await page.click('#close');
  const { code } = await r.exited;
  assert.equal(code, 0);
  assert.match(r.logText(), /closed by the person/);
  await waitText(page, 'body', 'Pelorin is closed. You can close this window.');
  assert.equal(await page.locator('.closed').isVisible(), true);
  await until(() => page.evaluate(() => window.closeAsked), 5000, 'the window asked to close');
});

// Beacons sent while a page unloads escape the browser automation's own request events, so the
// window is shown through a pass-through proxy that notes every request and the receiver's answer.
async function recordingProxy(t, r) {
  const seen = [];
  const server = http.createServer((req, res) => {
    const up = http.request({ host: '127.0.0.1', port: r.port, path: req.url, method: req.method, headers: req.headers }, (answer) => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, status: answer.statusCode });
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => { server.closeAllConnections(); server.close(); });
  return { port: server.address().port, seen };
}

test('leaving the page tells the receiver with the bye beacon', async (t) => {
  const r = new Receiver();
  t.after(() => r.stop());
  await r.start();
  const proxy = await recordingProxy(t, r);
  const { page } = await openWindow(t, { port: proxy.port });
  await waitText(page, '#label', 'files received · 0 KB');
  const byes = () => proxy.seen.filter((q) => q.url === '/local/bye');
  assert.equal(byes().length, 0);
  await page.reload();
  await until(() => byes().length > 0, 10000, 'the beacon');
  const [bye] = byes();
  assert.equal(bye.method, 'POST');
  assert.equal(bye.status, 200);
  // What the receiver needs to take it for its own window's goodbye.
  assert.equal(bye.headers.host, `localhost:${proxy.port}`);
  assert.equal(bye.headers.origin, `http://localhost:${proxy.port}`);
  assert.equal(bye.headers['sec-fetch-site'], 'same-origin');
  await waitText(page, '#label', 'files received · 0 KB');
  // Closing the window sends it too.
  await page.close({ runBeforeUnload: true });
  await until(() => byes().length > 1, 10000, 'the beacon at closing');
});

test('what the page makes of each status', async (t) => {
  const r = new Receiver();
  t.after(() => r.stop());
  await r.start();
  const real = (await r.request('/local/status')).json;
  // Statuses the real receiver reaches only after minutes, or not at all on this system, are
  // handed to the page instead of the receiver's own; the page's clock is driven by the test.
  let next = {};
  const { ctx, page } = await openWindow(t, r, undefined, async (p) => {
    await p.clock.install();
    await p.route('**/local/status', (route) => (next === 'fail'
      ? route.abort()
      : route.fulfill({ status: 200, body: JSON.stringify({ ...real, ...next }) })));
  });
  let polls = 0;
  ctx.on('requestfinished', (q) => { if (q.url().endsWith('/local/status')) polls++; });
  ctx.on('requestfailed', (q) => { if (q.url().endsWith('/local/status')) polls++; });
  // One poll with this status: the next one is due 600 ms after the last one ended.
  const pollWith = async (s) => {
    next = s;
    const before = polls;
    await page.clock.runFor(600);
    await until(() => polls > before, 5000, 'a poll');
  };
  await waitText(page, '#label', 'files received · 0 KB');

  const rows = [
    { name: 'receiving', s: { active: true, speed: 3 * 1048576 + 200000, inProgress: 1 }, state: 'Receiving at 3.2 MB/s', dot: true },
    { name: 'receiving, no speed yet', s: { active: true, speed: 0 }, state: 'Receiving…', dot: true },
    { name: 'picking', s: { picking: true, pickingFor: 125 },
      state: 'The phone is choosing and getting your photos ready… 2:05. They appear here by themselves.', dot: true },
    { name: 'done', s: { files: 1234, bytes: 5 * 1073741824 + 1, idleFor: 16, lastAt: '0932', phones: 1 },
      state: 'Done at 0932. Everything sent so far is on this computer. Click Look at my photos to see them.',
      count: '1,234', label: 'files received · 5.00 GB', dot: true },
    { name: 'not done before 16 s', s: { files: 3, bytes: 1048575, idleFor: 15, computers: 1 },
      state: 'Old computer connected', label: 'files received · 1024 KB', dot: true },
    { name: 'one file', s: { files: 1, bytes: 1048576, phones: 2 }, state: 'Phone connected', label: 'file received · 1.0 MB', dot: true },
    { name: 'nothing', s: {}, state: 'Waiting for a phone or an old computer', dot: false },
  ];
  for (const row of rows) {
    await pollWith(row.s);
    await waitText(page, '#state', row.state);
    assert.equal(await page.$eval('#dot', (d) => d.classList.contains('on')), row.dot, row.name);
    if (row.count) assert.equal(await text(page, '#count'), row.count, row.name);
    if (row.label) assert.equal(await text(page, '#label'), row.label, row.name);
  }

  const problem = "The place you chose for your photos (E:\\) can't be found.";
  await pollWith({ firewall: 'blocked', placeProblem: problem, place: 'E:\\Pelorin' });
  await until(() => page.isVisible('#fw'), 5000, 'firewall box');
  await page.click('#fwBtn');
  assert.equal(await text(page, '#fwBtn'), 'Waiting for you to click Yes…');
  assert.equal(await text(page, '#problem'), problem);
  assert.equal(await page.isVisible('#problem'), true);
  assert.equal(await page.isVisible('#backPics'), true);
  await pollWith({ place: 'C:\\Users\\ann\\Pictures\\Pelorin' });
  await until(() => page.isHidden('#fw'), 5000, 'firewall box goes');
  assert.equal(await page.isHidden('#backPics'), true, 'hidden for the Windows default too');
  assert.equal(await page.isHidden('#problem'), true);

  const phones = [{ name: "Ann's iPhone" }, { name: 'Bo' }];
  const awayRows = [
    [{ phones: null }, 'Scan the QR code with the Pelorin iPhone app once at home, and that iPhone can send here from anywhere.'],
    [{ online: true, phones: phones.slice(0, 1), direct: { addrs: ['203.0.113.5:41000'] } },
      "Ready. 1 phone can send here from anywhere: Ann's iPhone. Keep this window open. Free direct route works."],
    [{ online: false, problem: 'no internet', phones, direct: { addrs: null } },
      "Not connected to the internet relay yet (no internet). 2 phones can send here from anywhere: Ann's iPhone, Bo. Keep this window open. Away sends use the relay."],
  ];
  for (const [away, want] of awayRows) {
    await pollWith({ away: { online: false, problem: '', phones: null, direct: { addrs: null, note: '' }, ...away } });
    await waitText(page, '#away', want);
  }

  await pollWith('fail');
  await waitText(page, '#state', 'Pelorin is closed');
  await pollWith({ phones: 1 });
  await waitText(page, '#state', 'Phone connected');

  // A newer receiver on the port: the page loads itself again.
  const reloaded = page.waitForEvent('load');
  await pollWith({ version: '41' });
  await reloaded;
});

test('at a small laptop\'s size the count and the receiving line are in view without scrolling', async (t) => {
  const r = new Receiver();
  t.after(() => r.stop());
  await r.start();
  for (const [width, height] of [[800, 600], [1280, 800], [640, 480]]) {
    const { page } = await openWindow(t, r, { width, height });
    await waitText(page, '#state', 'Waiting for a phone or an old computer');
    await until(() => page.$eval('#qr', (i) => i.complete && i.naturalWidth), 10000, 'QR image');
    const box = (sel) => page.$eval(sel, (e) => { const b = e.getBoundingClientRect(); return { top: b.top, bottom: b.bottom, left: b.left, right: b.right }; });
    const count = await box('#count');
    const state = await box('.stateLine');
    const qr = await box('#qr');
    assert.ok(state.bottom <= height, `${width} × ${height}: the receiving line ends at ${state.bottom}`);
    assert.ok(count.top >= 0 && count.bottom <= height, `${width} × ${height}: the count at ${count.top}–${count.bottom}`);
    // The code still shows whole and large enough for a phone's camera.
    assert.ok(qr.bottom <= height && qr.right <= width && qr.right - qr.left >= 120, `${width} × ${height}: the QR code at ${JSON.stringify(qr)}`);
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), true, `${width} × ${height}: nothing wider than the window`);
    // What a phone's camera sees: the code as drawn on the screen still reads as the phone link.
    const png = path.join(tempDir('pelorin-qrshot-'), 'qr.png');
    await page.locator('.qrcard').screenshot({ path: png });
    const decoded = execFileSync('zbarimg', ['--quiet', '--raw', png], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    assert.equal(decoded.trim(), r.phoneURL, `${width} × ${height}: the code on screen`);
    if (process.env.PELORIN_SHOTS) await page.screenshot({ path: path.join(process.env.PELORIN_SHOTS, `desktop-${width}x${height}.png`) });
    await page.context().close();
  }
});

test('the page asks for the browser\'s dark forms: scroll bars and controls match the dark viewer', async (t) => {
  const r = new Receiver();
  t.after(() => r.stop());
  await r.start();
  const { page } = await openWindow(t, r);
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), 'dark');
  assert.equal(await page.$eval('meta[name="color-scheme"]', (m) => m.content), 'dark');
});
