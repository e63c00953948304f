// Pelorin for Mac's window in real headless Chromium: every screen a folder move passes through,
// against the real receiver behind a proxy that can hold or refuse requests. Screenshots land in
// $PELORIN_SHOTS when it is set.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync, spawn } from 'node:child_process';
import { chromium } from 'playwright-core';
import { Receiver, calls, fakeBin, request, tempDir, until } from '../lib/receiver.mjs';
import { macBin, makeFolder, pattern, proxy, scratch } from '../lib/mac.mjs';

const flags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const code = '441350';

async function shot(page, name) {
  if (!process.env.PELORIN_SHOTS) return;
  fs.mkdirSync(process.env.PELORIN_SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(process.env.PELORIN_SHOTS, `mac-${name}.png`), fullPage: true });
}

async function startSender(t, home, bin, exe = macBin) {
  const proc = spawn(exe, [], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_DATA_HOME: path.join(home, '.local', 'share'),
      PATH: `${bin}:${process.env.PATH}`, TZ: 'UTC' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  t.after(() => proc.kill('SIGKILL'));
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  const url = await until(() => out.match(/window: (\S+)/)?.[1], 10000, 'the window address');
  return { proc, url };
}

test('the window through every screen of a folder move', async (t) => {
  const r = new Receiver();
  fs.mkdirSync(r.settings, { recursive: true });
  fs.writeFileSync(path.join(r.settings, 'computer-code.txt'), code);
  t.after(() => r.stop());
  await r.start();

  let hold = null;      // a promise that held uploads wait for
  let holdCheck = null;  // the same for checks
  let refuse = false;
  const gate = await proxy(r.port, async (req) => {
    if (refuse && req.url.endsWith('/check')) return { status: 403, body: 'This address has expired.\n' };
    if (holdCheck && req.url.endsWith('/check')) await holdCheck;
    if (hold && /\/(one|chunk)\?/.test(req.url)) await hold;
    return null;
  });
  t.after(() => gate.close());

  const home = scratch(t, 'pelorin-mac-home-');
  makeFolder(path.join(home, 'Pictures'), {
    'IMG_0001.JPG': pattern(300000, 1), 'Trip/clip.mov': pattern(9 << 20, 2), 'IMG_0002.HEIC': pattern(5000, 3),
    'IMG_0003.JPG': pattern(4000, 6),
  });
  makeFolder(path.join(home, 'Documents'), { 'letter.pdf': Buffer.from('%PDF') });
  // One of them the receiver holds already; of another it holds a different file of that name and size.
  makeFolder(path.join(r.place, 'From Mac', 'Pictures'), { 'IMG_0002.HEIC': pattern(5000, 3), 'IMG_0003.JPG': pattern(4000, 7) });

  const picked = makeFolder(path.join(scratch(t, 'pelorin-mac-other-'), 'Scans'), { 'scan.tif': pattern(100, 4) });
  const bin = fakeBin({ zenity: `printf '%s\\n' '${picked}'` });
  const { url } = await startSender(t, home, bin);
  await until(() => calls(bin, 'chromium').length > 0, 10000, 'the browser window');
  assert.deepEqual(calls(bin, 'chromium'), [`--app=${url} --window-size=1200,800`]);

  // Only this computer's own page is answered.
  const port = Number(new URL(url).port);
  assert.equal((await request(port, '/state', { host: `evil.example:${port}` })).status, 404);
  assert.equal((await request(port, '/act', { method: 'POST', body: '{"do":"start"}', headers: { Origin: 'http://evil.example' } })).status, 404);
  assert.equal((await request(port, '/state', { headers: { 'Sec-Fetch-Site': 'cross-site' } })).status, 404);
  assert.equal((await request(port, '/state')).status, 200);

  const ctx = await chromium.launchPersistentContext(tempDir('pelorin-profile-'), {
    executablePath: '/usr/bin/chromium', headless: true, args: flags, viewport: { width: 620, height: 480 },
  });
  t.after(() => ctx.close().catch(() => {}));
  const page = ctx.pages()[0] || await ctx.newPage();
  await page.goto(url);
  const main = page.locator('main');
  const see = (text) => main.getByText(text, { exact: true }).waitFor({ timeout: 10000 });

  await see('Type the address shown in the Pelorin window on the new computer:');
  assert.equal(await page.getAttribute('#address', 'placeholder'), 'for example 10.0.0.213:8765/441350');
  assert.equal(await page.locator('h1').textContent(), 'Pelorin for Mac');
  await shot(page, '1-start');

  // A wrong address: the paused screen, then back to the address with the reason.
  await page.fill('#address', '10.0.0.1/12');
  await page.click('#next');
  await see('⚠︎ Moving paused');
  await see("That address doesn't look right. Type it exactly as the new computer shows it, for example 10.0.0.213:8765/441350.");
  await shot(page, '2-failed-address');
  await page.click('#change');
  await see('Type the address shown in the Pelorin window on the new computer:');
  assert.match(await page.locator('#message').textContent(), /^That address doesn't look right/);

  // Paste takes the clipboard's text without the white space around it.
  await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin });
  await page.evaluate((t) => navigator.clipboard.writeText(t), `  127.0.0.1:${gate.port}/${code}\n`);
  await page.click('#paste');
  await until(async () => (await page.inputValue('#address')) === `127.0.0.1:${gate.port}/${code}`, 5000, 'the pasted address');
  await page.press('#address', 'Enter');
  await until(async () => /^Connected to .+\. What do you want to move\?$/.test(await page.locator('.t3').first().textContent()), 10000, 'choose screen');
  assert.equal(await page.locator('text=Everything in the Photos app').count(), 0, 'no Photos library here');
  assert.deepEqual(await page.$$eval('.tile .label', (ls) => ls.map((l) => l.textContent)), ['Desktop', 'Pictures', 'Documents', 'Downloads', 'Movies']);
  assert.equal(fs.readFileSync(path.join(home, '.config', 'Pelorin for Mac', 'address.txt'), 'utf8'), `127.0.0.1:${gate.port}/${code}\n`);
  await shot(page, '3-choose');

  await page.click('[data-folder=Documents]');
  await see('No photos and videos found in Documents. Untick "Only photos and videos" to move every file.');
  await shot(page, '4-choose-nothing');

  // The folder picker names a folder anywhere; the check is held so the counting screen shows.
  let releaseCheck;
  holdCheck = new Promise((resolve) => { releaseCheck = resolve; });
  await page.click('#pick');
  await see('Looking through your photos and videos…');
  await shot(page, '4b-counting');
  releaseCheck();
  holdCheck = null;
  await see('1 photos and videos to move (0 MB)');
  await see(`They go to ${path.join(r.place, 'From Mac', 'Scans')} on ${(await request(r.port, `/c/${code}/ping`)).json.computer}, in the same folders as here.`);
  assert.match(calls(bin, 'zenity')[0], /--file-selection --directory --title=Choose the folder to move to your new computer/);
  await page.click('#other');
  await until(async () => (await page.locator('.tile').count()) === 5, 10000, 'choose screen');

  await page.click('[data-folder=Pictures]');
  await see('2 photos and videos to move (9 MB)');
  await see('2 are already on ' + (await (await request(r.port, `/c/${code}/ping`)).json.computer) + ' and will be skipped.');
  const computer = (await request(r.port, `/c/${code}/ping`)).json.computer;
  await see(`They go to ${path.join(r.place, 'From Mac', 'Pictures')} on ${computer}, in the same folders as here.`);
  await see('Only files the new computer has checked are removed. They go to the Trash.');
  await shot(page, '5-ready');

  // Free up after the move is asked for on the done screen instead.
  await page.uncheck('#freeAfter');
  let release;
  hold = new Promise((resolve) => { release = resolve; });
  await page.click('#start');
  await see("Keep this window open. The Mac won't go to sleep while it's moving.");
  await see('0%');
  await see('0 of 2 moved');
  await shot(page, '6-sending');
  release();
  hold = null;

  await see('✓ Done');
  await see(`2 photos and videos moved to ${path.join(r.place, 'From Mac', 'Pictures')} on ${computer}.`);
  await see('Free up space on this Mac');
  await see(`3 photos, videos and files (10 MB) are safely on ${computer}. The new computer checked each one.`);
  await see(`1 kept here because ${computer} holds a different file under that name.`);
  await shot(page, '7-done');
  await page.click('#freeAsk');
  await see('Photos go to Recently Deleted in the Photos app (you can get them back for 30 days). Files go to the Trash.');
  await shot(page, '8-free-ask');
  await page.click('#freeYes');
  await see('Freed about 10 MB on this Mac. Files are in the Trash.');
  await shot(page, '9-freed');
  assert.deepEqual(fs.readdirSync(path.join(home, 'Pictures')).sort(), ['IMG_0003.JPG', 'Trip']);
  assert.deepEqual(fs.readdirSync(path.join(home, 'Pictures', 'Trip')), []);
  const trash = path.join(home, '.local', 'share', 'Trash', 'files');
  assert.deepEqual(fs.readdirSync(trash).sort(), ['IMG_0001.JPG', 'IMG_0002.HEIC', 'clip.mov']);
  assert.deepEqual(fs.readFileSync(path.join(r.place, 'From Mac', 'Pictures', 'Trip', 'clip.mov')), pattern(9 << 20, 2));

  // The receiver refuses the address: paused; once it answers again, Try again carries on.
  await page.click('#other');
  await until(async () => (await page.locator('.tile').count()) === 5, 10000, 'choose screen');
  makeFolder(path.join(home, 'Movies'), { 'new.mov': pattern(2000, 5) });
  refuse = true;
  await page.click('[data-folder=Movies]');
  await see('⚠︎ Moving paused');
  await see("The new computer didn't accept that address. Check the six digits at the end.");
  await see('Anything already moved is skipped when you try again.');
  await shot(page, '10-paused');
  refuse = false;
  await page.click('#again');
  await see('✓ Done');
  await see(`1 photos and videos moved to ${path.join(r.place, 'From Mac', 'Movies')} on ${computer}.`);
  await shot(page, '11-done-again');
});

test('a bundle that carries its address connects as soon as its window shows', async (t) => {
  const r = new Receiver();
  fs.mkdirSync(r.settings, { recursive: true });
  fs.writeFileSync(path.join(r.settings, 'computer-code.txt'), code);
  t.after(() => r.stop());
  await r.start();
  const zip = await request(r.port, `/c/${code}/mac-helper.zip`);
  const downloads = scratch(t, 'pelorin-mac-dl-');
  fs.writeFileSync(path.join(downloads, 'Pelorin for Mac.zip'), zip.buf);
  execFileSync('unzip', ['-q', 'Pelorin for Mac.zip'], { cwd: downloads });
  const exe = path.join(downloads, `Pelorin for Mac 127.0.0.1 ${r.port} ${code}.app`, 'Contents', 'MacOS', 'Pelorin for Mac');

  const home = scratch(t, 'pelorin-mac-home-');
  const { url } = await startSender(t, home, fakeBin(), exe);
  const ctx = await chromium.launchPersistentContext(tempDir('pelorin-profile-'), {
    executablePath: '/usr/bin/chromium', headless: true, args: flags, viewport: { width: 620, height: 480 },
  });
  t.after(() => ctx.close().catch(() => {}));
  const page = ctx.pages()[0] || await ctx.newPage();
  await page.goto(url);
  await until(async () => (await page.locator('.tile').count()) === 5, 10000, 'the choice screen without a click');
  assert.match(await page.locator('.t3').first().textContent(), /^Connected to .+\. What do you want to move\?$/);
  assert.equal(fs.readFileSync(path.join(home, '.config', 'Pelorin for Mac', 'address.txt'), 'utf8'), `127.0.0.1:${r.port}/${code}\n`);
  await shot(page, '0-found');
});
