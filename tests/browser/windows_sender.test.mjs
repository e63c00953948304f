// The Windows sender's page in real headless Chromium at its window size (900 × 820), against the
// sender's Linux build and the real receiver: every stage from the address to done, the pause
// with Try again, and a wrong address. A proxy holds answers so that the short stages
// (sending, freeing) stay on screen long enough to be seen. Set PELORIN_SHOTS to keep screenshots.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Receiver, fakeBin, tempDir, until } from '../lib/receiver.mjs';
import { Sender, code, proxy, put } from '../lib/sender.mjs';

const flags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

async function shot(page, name) {
  const dir = process.env.PELORIN_SHOTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `sender-${name}.png`) });
}

const stages = ['start', 'choose', 'counting', 'ready', 'sending', 'freeing', 'done', 'failed'];
const shown = (page) => page.evaluate((ss) => ss.filter((s) => !document.getElementById(`s-${s}`).hidden), stages);
async function waitStage(page, name) {
  await until(async () => (await shown(page)).join() === name, 30000, `the ${name} section`)
    .catch(async (e) => { throw new Error(`${e.message}; showing ${await shown(page)}`); });
}
const text = (page, sel) => page.locator(sel).textContent();

function gate() {
  let open;
  const p = new Promise((ok) => { open = ok; });
  return { wait: () => p, open: () => open() };
}

test('every stage of the page, from the address to done and through a pause', async (t) => {
  const r = new Receiver();
  fs.mkdirSync(r.settings, { recursive: true });
  fs.writeFileSync(path.join(r.settings, 'computer-code.txt'), code);
  t.after(() => r.stop());
  await r.start();

  // Holds: the first "one" (sending), the second check of a run (freeing); refuses once with 403.
  const holdSend = gate(), holdFree = gate();
  let checks = 0, refuse = true;
  const p = await proxy(t, r, async (req) => {
    if (req.url.endsWith('/check')) {
      checks += 1;
      if (checks === 3) await holdFree.wait();
    }
    if (req.url.includes('/one?')) {
      if (refuse) return { status: 403, body: 'expired' };
      await holdSend.wait();
    }
    return null;
  });

  const home = tempDir('pelorin-sender-');
  const other = path.join(home, 'Elsewhere', 'Scans');
  fs.mkdirSync(other, { recursive: true });
  const bin = fakeBin({ zenity: `printf '%s\\n' '${other}'` });
  const s = new Sender({ home, env: { PATH: `${bin}:${process.env.PATH}`, PL_TEST_BIN: tempDir('pelorin-testbin-') } });
  t.after(() => s.stop());
  // The address file gives the field its first value; the title stays the plain one.
  put(path.join(home, '.config', 'Pelorin', 'old-pc-address.txt'), `127.0.0.1:${p.port}/${code}`);
  await s.start();
  for (let i = 0; i < 3; i++) put(s.pictures(`IMG_000${i}.jpg`), crypto.randomBytes(300 * 1024));
  put(s.pictures('notes.txt'), 'not a photo');
  put(path.join(other, 'scan.png'), crypto.randomBytes(2000));

  const ctx = await chromium.launchPersistentContext(tempDir('pelorin-sender-profile-'), {
    executablePath: '/usr/bin/chromium', headless: true, args: flags, viewport: { width: 900, height: 820 },
  });
  t.after(() => ctx.close().catch(() => {}));
  const page = ctx.pages()[0] || await ctx.newPage();
  await page.goto(`http://127.0.0.1:${s.port}/`);

  await waitStage(page, 'start');
  await until(async () => (await page.inputValue('#addr')) === `127.0.0.1:${p.port}/${code}`, 5000, 'the address filled');
  assert.equal(await text(page, '#startTitle'), 'Type the address shown in the Pelorin window on the new computer:');
  await page.fill('#addr', '10.0.0.213');
  await page.click('#connect');
  await until(async () => (await text(page, '#startErr')) ===
    "That address doesn't look complete. It looks like 10.0.0.213:8765/441350.", 5000, 'the bad-address line');
  await shot(page, '1-start-wrong');
  await page.fill('#addr', `127.0.0.1:${p.port}/${code}`);
  await page.press('#addr', 'Enter');

  await waitStage(page, 'choose');
  const computer = (await s.state()).computer;
  assert.equal(await text(page, '#connected'), `Connected to ${computer}.`);
  assert.equal(await page.locator('#count').isDisabled(), true);
  await page.click('.fold[data-f="Pictures"]');
  await page.click('.fold[data-f=""]');
  await until(async () => (await text(page, '#chosen')) ===
    `Chosen: ${s.pictures()}   \u00b7   ${other}`, 5000, 'the chosen list');
  assert.equal(await page.locator('.fold[data-f="Pictures"]').evaluate((b) => b.classList.contains('on')), true);
  assert.equal(await page.locator('.fold[data-f="Videos"]').evaluate((b) => b.classList.contains('on')), false);
  assert.equal(await page.locator('.fold[data-f=""]').evaluate((b) => b.classList.contains('on')), false);
  assert.equal(await page.isChecked('#media'), true);
  await shot(page, '2-choose');
  await page.click('#count');

  await waitStage(page, 'ready');
  assert.equal(await text(page, '#readyTitle'), '4 photos and videos to move (902 KB)');
  assert.equal(await text(page, '#readyText'),
    `They go to ${r.place}/From Windows PC on ${computer}, in the same folders as here.`);
  assert.equal(await text(page, '#start'), 'Start moving');
  assert.equal(await page.isChecked('#free'), true);
  await shot(page, '3-ready');
  await page.click('#start');

  // The first file is refused with 403: paused, with the changed-address text.
  await waitStage(page, 'failed');
  assert.equal(await text(page, '#failText'),
    'The address has changed. Close this window and open Pelorin for Windows again.');
  await shot(page, '4-failed');
  refuse = false;
  await page.click('#retry');
  await waitStage(page, 'ready');
  await page.click('#start');

  await waitStage(page, 'sending');
  await until(async () => /^\d+%$/.test(await text(page, '#pct')), 5000, 'a percentage');
  assert.match(await text(page, '#cnt'), /^\d of 4 moved$/);
  await shot(page, '5-sending');
  holdSend.open();

  await waitStage(page, 'freeing');
  assert.equal(await text(page, '#s-freeing h2'), 'Freeing up space on this PC…');
  await shot(page, '6-freeing');
  holdFree.open();

  await waitStage(page, 'done');
  assert.equal(await text(page, '#summary'), `4 photos and videos moved to ${computer}.`);
  assert.equal(await text(page, '#freedLine'), 'Freed 902 KB on this PC. The 4 files are in the Recycle Bin.');
  assert.equal(await page.locator('#problems').isHidden(), true);
  await shot(page, '7-done');

  await page.click('#again');
  await waitStage(page, 'choose');
  assert.equal(await page.locator('#chosen').isHidden(), true);
  // A copy of what the receiver holds comes back: ready offers only freeing.
  fs.copyFileSync(path.join(r.place, 'From Windows PC', 'Pictures', 'IMG_0000.jpg'), s.pictures('IMG_0000.jpg'));
  await page.click('.fold[data-f="Pictures"]');
  await page.click('#count');
  await waitStage(page, 'ready');
  assert.equal(await text(page, '#readyTitle'), `All 1 photos and videos are already on ${computer}`);
  assert.equal(await text(page, '#readyText'), '1 are already on the new computer and will be skipped. ' +
    `They go to ${r.place}/From Windows PC on ${computer}, in the same folders as here.`);
  assert.equal(await text(page, '#start'), 'Free up space on this PC');
});
