// Start-up housekeeping of the real receiver: the sleep inhibitor held for its whole life, older
// builds beside its executable and pieces left over by an earlier run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Receiver, calls, fakeBin, freePort, receiverCommand, tempDir, until } from '../lib/receiver.mjs';

// Whether a process is still running (a zombie waiting for its parent counts as ended).
function running(pid) {
  try {
    return !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

test('the receiver keeps the computer awake for exactly as long as it runs', async (t) => {
  const bin = fakeBin({ 'systemd-inhibit': 'echo $$ > "$0.pid"\nexec cat >/dev/null' });
  const r = new Receiver({ bin });
  t.after(() => r.stop());
  await r.start();
  await until(() => fs.existsSync(path.join(bin, 'systemd-inhibit.pid')), 5000, 'the inhibitor');
  assert.deepEqual(calls(bin, 'systemd-inhibit'), ['--what=sleep --who=Pelorin --why=Receiving photos --mode=block cat']);
  const pid = Number(fs.readFileSync(path.join(bin, 'systemd-inhibit.pid'), 'utf8'));
  // Its input is a pipe whose other end the receiver holds: it cannot see the end of its input,
  // and so cannot end, while the receiver lives.
  const input = fs.readlinkSync(`/proc/${pid}/fd/0`);
  assert.match(input, /^pipe:/, 'its input is a pipe');
  const held = fs.readdirSync(`/proc/${r.proc.pid}/fd`).filter((fd) => {
    try { return fs.readlinkSync(`/proc/${r.proc.pid}/fd/${fd}`) === input; } catch { return false; }
  });
  assert.equal(held.length, 1, 'the receiver holds the other end of its input');
  assert.equal((await r.request('/local/status')).status, 200);
  assert.ok(running(pid), 'the inhibitor holds on while the receiver runs');
  // No orderly shutdown: the receiver is killed outright, and the inhibitor still ends with it.
  await r.stop();
  await until(() => !running(pid), 5000, 'the inhibitor to end with the receiver');
});

test('an inhibitor that refuses at once does not hold the receiver back', async (t) => {
  const bin = fakeBin({ 'systemd-inhibit': 'echo "Failed to inhibit: Access denied" >&2\nexit 1' });
  const r = new Receiver({ bin });
  t.after(() => r.stop());
  await r.start();
  await until(() => calls(bin, 'systemd-inhibit').length === 1, 5000, 'the inhibitor');
  assert.equal((await r.request('/local/status')).status, 200);
  assert.equal(r.proc.exitCode, null);
});

test('start-up deletes older builds beside the executable and left-over pieces', { skip: receiverCommand.length > 1 && 'the receiver runs through a wrapper' }, async (t) => {
  const home = tempDir();
  const dir = tempDir('pelorin-exe-');
  const exe = path.join(dir, 'Pelorin 12');  // an old build started on purpose is never deleted
  fs.copyFileSync(receiverCommand[0], exe);
  fs.chmodSync(exe, 0o755);
  const builds = { 'Pelorin 38.exe': false, 'Haverly 12.exe': false, 'Pelorin 40.exe': true, 'Pelorin 41.exe': true,
    'Pelorin (1).exe': true, 'Pelorin for Windows.exe': true };
  for (const name of Object.keys(builds)) fs.writeFileSync(path.join(dir, name), 'old');

  const place = path.join(home, 'Pictures', 'Pelorin');
  const today = new Date().toISOString().slice(0, 10);
  const pieces = {
    [path.join(place, today, 'IMG_0001.JPG.partial')]: false,
    [path.join(place, today, 'IMG_0001.JPG')]: true,
    [path.join(place, '2001-02-03', 'IMG_0002.JPG.partial')]: false,
    [path.join(place, 'From Mac', 'Photos', '2019', 'Trip', 'IMG_0003.MOV.partial')]: false,
    [path.join(place, 'From Mac', 'Photos', '2019', 'Trip', 'IMG_0004.MOV')]: true,
  };
  for (const file of Object.keys(pieces)) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, 'piece');
  }

  const port = await freePort();
  const proc = spawn(exe, [], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_CACHE_HOME: path.join(home, '.cache'),
      PELORIN_PORT: String(port), PATH: `${fakeBin()}:${process.env.PATH}`, TZ: 'UTC' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  t.after(() => proc.kill('SIGKILL'));
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  await until(() => out.includes('Phone address:'), 15000, 'the banner');

  assert.ok(fs.existsSync(exe), 'the running executable itself');
  for (const [name, kept] of Object.entries(builds)) assert.equal(fs.existsSync(path.join(dir, name)), kept, name);
  for (const [file, kept] of Object.entries(pieces)) assert.equal(fs.existsSync(file), kept, file);
  const log = fs.readFileSync(path.join(place, 'Pelorin log.txt'), 'utf8');
  assert.deepEqual(log.split('\n').filter((l) => l.includes('removed older build')).map((l) => l.replace(/^\S+ \S+ /, '')).sort(),
    ['removed older build Haverly 12.exe', 'removed older build Pelorin 38.exe']);
});
