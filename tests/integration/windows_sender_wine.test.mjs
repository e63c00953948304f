// "Pelorin for Windows.exe" under wine against the Linux receiver: it finds the address in the
// Zone.Identifier stream a browser wrote beside the download (wine keeps a stream as a file named
// "<file>:<stream>"), connects, counts and sends a folder with names in any script, and frees what
// arrived into the test bin. Runs only when PELORIN_SENDER_EXE names the Windows build;
// scripts/test does that.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Receiver, request, tempDir, until, winPath, wineFakeBin, winSystemRoot, wineTool } from '../lib/receiver.mjs';
import { code, put } from '../lib/sender.mjs';

const exe = process.env.PELORIN_SENDER_EXE;
const wine = process.env.PELORIN_WINE || '/usr/lib/wine/wine64';
const skip = exe ? false : 'runs only with PELORIN_SENDER_EXE (the Windows build under wine)';
const MiB = 1 << 20;

test('the Windows build finds the receiver in Zone.Identifier and sends a folder to it', { skip, timeout: 180000 }, async (t) => {
  const r = new Receiver();
  fs.mkdirSync(r.settings, { recursive: true });
  fs.writeFileSync(path.join(r.settings, 'computer-code.txt'), code);
  t.after(() => r.stop());
  await r.start();

  const dir = tempDir('pelorin-download-');
  const copy = path.join(dir, 'Pelorin for Windows.exe');
  fs.copyFileSync(exe, copy);
  fs.writeFileSync(`${copy}:Zone.Identifier`, `[ZoneTransfer]\r\nZoneId=3\r\n` +
    `ReferrerUrl=http://127.0.0.1:${r.port}/c/${code}/\r\n` +
    `HostUrl=http://127.0.0.1:${r.port}/c/${code}/windows-helper.exe\r\n`);

  const home = tempDir('pelorin-winsender-');
  const bin = tempDir('pelorin-testbin-');
  const unicode = '写真 2024 📷';
  const big = crypto.randomBytes(9 * MiB);
  put(path.join(home, 'Photos', 'a.jpg'), 'small photo');
  put(path.join(home, 'Photos', unicode, 'b.jpg'), 'photo in a folder named in Japanese');
  put(path.join(home, 'Photos', 'clip.mov'), big);
  const winbin = wineFakeBin();
  const env = {
    ...process.env, WINEDEBUG: '-all', PL_NO_WINDOW: '1', PL_TEST_BIN: winPath(bin),
    PELORIN_SYSTEM_ROOT: winPath(winSystemRoot(winbin)),
  };
  env.WINEPREFIX ??= path.join(process.env.HOME || '/tmp', '.wine');
  const proc = spawn(wine, [wineTool('launch'), `USERPROFILE=${winPath(home)}`,
    `AppData=${winPath(path.join(home, 'AppData'))}`, '--', winPath(copy)], { env, cwd: winbin, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((ok) => proc.on('exit', ok));
  t.after(async () => { if (proc.exitCode === null) { proc.kill('SIGKILL'); await exited; } });
  const m = await until(() => out.match(/Pelorin for Windows: http:\/\/127\.0\.0\.1:(\d+)\//), 60000, `the banner in ${out}`);
  const port = Number(m[1]);
  const api = (p) => request(port, p, { method: 'POST' });
  const state = async () => (await request(port, '/api/state')).json;

  let st = await state();
  assert.equal(st.address, `127.0.0.1:${r.port}/${code}`);
  assert.equal(st.autoFilled, true);
  await api(`/api/connect?a=${encodeURIComponent(st.address)}`);
  st = await state();
  assert.equal(st.stage, 'choose', st.message);
  await api('/api/add?f=Photos');
  st = await state();
  assert.deepEqual(st.folders, [`${winPath(home)}\\Photos`]);
  await api('/api/count');
  st = await until(async () => { const s = await state(); return s.stage === 'ready' && s; }, 30000, 'ready');
  assert.equal(st.todo, 3);
  await api('/api/start');
  st = await until(async () => { const s = await state(); return ['done', 'failed'].includes(s.stage) && s; }, 90000, 'done');
  assert.equal(st.stage, 'done', st.message);
  assert.equal(st.bytesSent, big.length + 'small photo'.length + 'photo in a folder named in Japanese'.length);
  const got = (...rel) => path.join(r.place, 'From Windows PC', 'Photos', ...rel);
  assert.equal(fs.readFileSync(got('a.jpg'), 'utf8'), 'small photo');
  assert.equal(fs.readFileSync(got(unicode, 'b.jpg'), 'utf8'), 'photo in a folder named in Japanese');
  assert.deepEqual(fs.readFileSync(got('clip.mov')), big);
  // Freed: checked by content with the system's SHA-256, moved into the test bin.
  assert.equal(st.freed, 3);
  assert.deepEqual(fs.readdirSync(bin).map((n) => n.replace(/^\d+-/, '')).sort(), ['a.jpg', 'b.jpg', 'clip.mov']);
  assert.match(r.logText(), /reported: Windows helper: freed 3 files/);
});
