// The photo viewer of the desktop page in real headless Chromium against the real receiver and
// its real thumbnail helper, on a library made here: photos over several days, a RAW pair,
// videos, screenshots and a copy in the Duplicates folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Receiver, tempDir, until } from '../lib/receiver.mjs';

const flags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const shots = process.env.PELORIN_SHOTS;  // a folder to keep screenshots in, for looking at them

const DAY = 86400;
const T0 = Date.UTC(2024, 4, 20, 12, 0, 0) / 1000;  // Monday 20 May 2024, 12:00 UTC

function put(file, data, seconds) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, data);
  fs.utimesSync(file, seconds, seconds);
}

function makeLibrary(place) {
  const src = tempDir('pelorin-src-');
  const jpg = (name, w, h) => {
    const f = path.join(src, name);
    execFileSync('vips', ['gaussnoise', f, String(w), String(h)]);
    return fs.readFileSync(f);
  };
  const a = jpg('a.jpg', 400, 300);
  const b = jpg('b.jpg', 300, 400);
  const phone = path.join(place, 'From phone');
  // Newest day: three photos and a screenshot.
  put(path.join(phone, 'IMG_0004.JPG'), a, T0 + 300);
  put(path.join(phone, 'IMG_0003.JPG'), b, T0 + 200);
  put(path.join(phone, 'IMG_0002.JPG'), a.subarray(0, a.length - 10), T0 + 100);
  put(path.join(phone, 'Screenshot 2024-05-20.png'), execFileSync('vips', ['copy', path.join(src, 'a.jpg'), '.png']), T0);
  // The day before: a RAW pair and a video.
  const raw = Buffer.concat([Buffer.from('II*\0'), Buffer.alloc(2048, 9), b]);
  put(path.join(phone, 'DSC_1.NEF'), raw, T0 - DAY);
  put(path.join(phone, 'DSC_1.JPG'), b, T0 - DAY);
  const clip = path.join(src, 'clip.mp4');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10',
    '-t', '1', '-pix_fmt', 'yuv420p', clip]);
  put(path.join(phone, 'clip.mp4'), fs.readFileSync(clip), T0 - DAY - 60);
  // A month earlier: a picture no browser shows whose thumbnail fails, and a copy in Duplicates.
  put(path.join(phone, 'broken.heic'), 'not a picture', T0 - 30 * DAY);
  put(path.join(place, 'Duplicates', 'From phone', 'IMG_0004.JPG'), a, T0 - 31 * DAY);
}

async function openWindow(t, r, viewport) {
  const ctx = await chromium.launchPersistentContext(tempDir('pelorin-profile-'), {
    executablePath: '/usr/bin/chromium', headless: true, args: flags, viewport, timezoneId: 'UTC', locale: 'en-GB',
  });
  t.after(() => ctx.close().catch(() => {}));
  const page = ctx.pages()[0] || await ctx.newPage();
  await page.clock.install();
  await page.goto(`http://localhost:${r.port}/`);
  return page;
}

const texts = (page, sel) => page.$$eval(sel, (ns) => ns.map((n) => n.textContent));
async function waitFor(fn, what) { return until(fn, 15000, what); }
async function snap(page, name) {
  if (shots) await page.screenshot({ path: path.join(shots, name), fullPage: false });
}

test('the viewer: chips, days, badges, choosing, the Recycle Bin, moving and the large view', async (t) => {
  const dest = tempDir('pelorin-dest-');
  const r = new Receiver({ env: { PELORIN_CHOOSE: dest } });
  t.after(() => r.stop());
  await r.start();
  makeLibrary(r.place);
  const page = await openWindow(t, r, { width: 1200, height: 800 });

  await page.click('#look');
  await waitFor(async () => (await texts(page, '#chips .chip')).length === 6, 'chips');
  assert.deepEqual(await texts(page, '#chips .chip'),
    ['All 8', 'Photos 5', 'Videos 1', 'RAW 1', 'Screenshots 1', 'Duplicates 1']);
  assert.match(await page.textContent('#libInfo'), /^8 · \d+ KB · newest first$/);
  assert.deepEqual(await texts(page, '#libList .month'), ['May 2024', 'April 2024']);
  assert.deepEqual(await texts(page, '#libList .day > span'),
    ['Monday 20 May', 'Sunday 19 May', 'Saturday 20 April']);
  assert.deepEqual(await texts(page, '#libList .ltile .badge'), ['Screenshot', 'JPG + RAW', 'RAW + JPG', 'Video']);
  // Real thumbnails: the helper made the JPEG, RAW and video ones; the broken picture is a placeholder.
  await waitFor(() => page.$$eval('#libList .ltile img', (is) => is.every((i) => i.complete)), 'thumbnails');
  assert.ok(await page.$eval('#libList .ltile[title="DSC_1.NEF"] img', (i) => i.naturalWidth === 240));
  assert.ok(await page.$eval('#libList .ltile[title="clip.mp4"] img', (i) => i.naturalWidth === 320));
  await waitFor(() => page.$('#libList .ltile[title="broken.heic"] .ph'), 'placeholder');
  await snap(page, 'library-wide.png');

  // "Choose this day", then a shift range from a plain toggle.
  await page.click('#libList .day >> nth=1 >> text=Choose this day');
  assert.match(await page.textContent('#selCount'), /^3 chosen \(/);
  await page.click('#selClear');
  assert.equal(await page.isHidden('#selBar'), true);
  const tiles = page.locator('#libList .ltile');
  await tiles.nth(0).locator('.tick').click({ modifiers: ['Shift'] });  // no anchor yet: this one only
  assert.match(await page.textContent('#selCount'), /^1 chosen/);
  await tiles.nth(3).click({ modifiers: ['Shift'] });
  assert.match(await page.textContent('#selCount'), /^4 chosen/);
  assert.equal(await page.locator('#libList .ltile.on').count(), 4);
  await snap(page, 'library-chosen.png');

  // The Recycle Bin asks first; six seconds without a second click and nothing happened.
  await page.click('#selBin');
  assert.equal(await page.textContent('#selBin'), 'Yes, move 4 to the Recycle Bin');
  assert.equal(await page.textContent('#selMsg'), 'You can get them back from the Recycle Bin later.');
  await page.clock.runFor(5900);
  assert.equal(await page.textContent('#selBin'), 'Yes, move 4 to the Recycle Bin');
  await page.clock.runFor(200);
  assert.equal(await page.textContent('#selBin'), 'Move to Recycle Bin');
  assert.ok(fs.existsSync(path.join(r.place, 'From phone', 'IMG_0004.JPG')));

  // Asked and confirmed: the four go to the Trash and the list shrinks.
  await page.click('#selBin');
  await page.click('#selBin');
  await waitFor(async () => {
    await page.clock.runFor(700);
    return /^Moved 4 to the Recycle Bin\./.test(await page.textContent('#selMsg'));
  }, 'recycled');
  await waitFor(async () => (await texts(page, '#chips .chip'))[0] === 'All 4', 'reloaded');
  assert.ok(!fs.existsSync(path.join(r.place, 'From phone', 'IMG_0004.JPG')));
  assert.ok(fs.existsSync(path.join(r.home, '.local', 'share', 'Trash', 'info', 'IMG_0004.JPG.trashinfo')));

  // Moving: the destination comes from PELORIN_CHOOSE; the folder below the save place stays.
  await tiles.nth(0).locator('.tick').click();
  const moving = await page.getAttribute('#libList .ltile >> nth=0', 'title');
  await page.click('#selMove');
  await waitFor(async () => {
    await page.clock.runFor(700);
    return (await page.textContent('#selMsg')) === `Moved 1 to ${dest}.`;
  }, 'moved');
  assert.ok(fs.existsSync(path.join(dest, 'From phone', moving)));

  // The large view: arrows, keys, Escape.
  await waitFor(async () => (await texts(page, '#chips .chip'))[0] === 'All 3', 'reloaded after the move');
  await tiles.nth(0).click();
  assert.equal(await page.isVisible('#viewer'), true);
  assert.match(await page.textContent('#vInfo'), /^DSC_1\.NEF1 of 3 · Sunday 19 May 2024, 1200 · \d+ KB · From phone\/DSC_1\.NEF$/);
  assert.equal(await page.isDisabled('#vPrev'), true);
  await waitFor(() => page.$eval('#vStage img', (i) => i.complete && i.naturalWidth > 0), 'the RAW file shown by its thumbnail');
  assert.equal(await page.getAttribute('#vStage img', 'src'), '/local/thumb?r=From%20phone%2FDSC_1.NEF&s=1600');
  await page.keyboard.press('ArrowRight');
  assert.match(await page.textContent('#vInfo'), /^clip\.mp42 of 3/);
  assert.equal(await page.textContent('#vOpen'), 'Open in video player');
  await page.click('#vNext');
  assert.match(await page.textContent('#vInfo'), /^broken\.heic3 of 3/);
  assert.equal(await page.isDisabled('#vNext'), true);
  await waitFor(async () => (await page.textContent('#vStage')) ===
    'This photo can\'t be shown here. Click "Open in Photos app" to see it.', 'the notice');
  await page.keyboard.press('ArrowLeft');
  assert.match(await page.textContent('#vInfo'), /2 of 3/);
  await page.click('#vPick');
  assert.equal(await page.textContent('#vPick'), 'Chosen ✓');
  await snap(page, 'viewer-wide.png');
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#viewer'), true);
  assert.match(await page.textContent('#selCount'), /^1 chosen/);

  // The Duplicates chip; "← Back" shows the recent grid again and forgets the choice.
  await page.click('#chips .chip[data-kind="dup"]');
  assert.equal(await page.locator('#libList .ltile').count(), 1);
  await page.click('#libBack');
  assert.equal(await page.isVisible('#grid'), true);
  assert.equal(await page.isHidden('#selBar'), true);
});

test('the viewer on an empty save place and at a small window size', async (t) => {
  const r = new Receiver();
  t.after(() => r.stop());
  await r.start();
  const page = await openWindow(t, r, { width: 390, height: 760 });
  await page.click('#look');
  await waitFor(async () => (await texts(page, '#chips .chip')).length === 5, 'chips');
  assert.deepEqual(await texts(page, '#chips .chip'), ['All 0', 'Photos 0', 'Videos 0', 'RAW 0', 'Screenshots 0']);
  assert.equal(await page.textContent('#libList .notice'), 'No photos here yet');
  makeLibrary(r.place);
  await page.click('#libBack');
  await page.click('#look');
  await waitFor(async () => (await texts(page, '#chips .chip'))[0] === 'All 8', 'chips');
  await page.locator('#libList .ltile').first().scrollIntoViewIfNeeded();
  await waitFor(() => page.$eval('#libList .ltile img', (i) => i.complete && i.naturalWidth > 0), 'a thumbnail');
  await snap(page, 'library-small.png');
  await page.locator('#libList .ltile').first().click();
  await waitFor(() => page.$eval('#vStage img', (i) => i.complete && i.naturalWidth > 0), 'the photo');
  await snap(page, 'viewer-small.png');
  // Everything of the bar can be reached at this width.
  for (const id of ['#vPick', '#vOpen', '#vShow', '#vClose']) {
    const box = await page.locator(id).boundingBox();
    assert.ok(box && box.x >= 0 && box.x + box.width <= 390 && box.y + box.height <= 760, id);
  }
  // A small laptop window: the large view's bar and the list still fit.
  await page.setViewportSize({ width: 800, height: 600 });
  await snap(page, 'viewer-800.png');
  for (const id of ['#vPrev', '#vNext', '#vPick', '#vOpen', '#vShow', '#vClose']) {
    const box = await page.locator(id).boundingBox();
    assert.ok(box && box.x >= 0 && box.x + box.width <= 800 && box.y + box.height <= 600, id);
  }
  await page.keyboard.press('Escape');
  await page.locator('#libList .ltile').first().click({ modifiers: ['Shift'] });
  await snap(page, 'library-800.png');
  const bar = await page.locator('#selBar').boundingBox();
  assert.ok(bar && bar.x >= 0 && bar.x + bar.width <= 800 && bar.y + bar.height <= 600, 'the bar of chosen files');
});
