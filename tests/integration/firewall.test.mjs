// The firewall check and repair on Linux: the real receiver with a fake firewalld command line and
// a fake pkexec first on PATH. The fake pkexec runs the receiver's own "--fix-firewall" copy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Receiver, calls, fakeBin, receiverCommand, tempDir, until } from '../lib/receiver.mjs';

// Another platform's build (run under an emulator) has another firewall.
const skip = receiverCommand.length > 1 ? 'not a Linux build' : false;
const exe = skip ? '' : fs.realpathSync(receiverCommand[0]);

// firewalld that remembers an opened port in a file beside itself. queryExit is its answer while
// the port is closed (1: not allowed, 252: firewalld not running); addExit makes adding fail.
function firewallCmd({ queryExit = 1, permanentExit = 0, runtimeExit = 0 } = {}) {
  return `open="$(dirname "$0")/port-open"
case "$1" in
  --query-port=*) [ -e "$open" ] && exit 0; exit ${queryExit} ;;
  --permanent) exit ${permanentExit} ;;
  --add-port=*) [ ${runtimeExit} = 0 ] && touch "$open"; exit ${runtimeExit} ;;
esac
exit 2`;
}

// pkexec that runs the program only once the person has given consent (a file beside itself).
const pkexec = `[ -e "$(dirname "$0")/consent" ] && exec "$@"
exit 126`;

async function status(r) {
  return (await r.request('/local/status')).json;
}

// The firewall lines of the log, without their time stamps.
function firewallEvents(r) {
  return r.logText().split('\n').filter((l) => l.includes('firewall')).map((l) => l.slice(l.indexOf('firewall')));
}

const asking = 'firewall: asking Windows for permission to let phones connect';
const fixed = 'firewall: fixed, phones allowed on all networks';

test('a closed port is opened by the elevated copy before the receiver serves', { skip }, async (t) => {
  const bin = fakeBin({ 'firewall-cmd': firewallCmd(), pkexec });
  fs.writeFileSync(path.join(bin, 'consent'), '');
  const r = new Receiver({ bin });
  t.after(() => r.stop());
  await r.start();
  const port = r.standardPort;
  assert.deepEqual(calls(bin, 'pkexec'), [`${exe} --fix-firewall`]);
  assert.deepEqual(calls(bin, 'firewall-cmd'), [
    `--query-port=${port}/tcp`,
    `--permanent --add-port=${port}/tcp`,
    `--add-port=${port}/tcp`,
    `--query-port=${port}/tcp`,
  ]);
  assert.equal((await status(r)).firewall, 'ok');
  assert.deepEqual(firewallEvents(r), [asking, fixed]);
});

test('refused consent leaves phones blocked until the person lets them connect', { skip }, async (t) => {
  const bin = fakeBin({ 'firewall-cmd': firewallCmd(), pkexec });
  const r = new Receiver({ bin });
  t.after(() => r.stop());
  await r.start();
  const port = r.standardPort;
  assert.equal((await status(r)).firewall, 'blocked');
  assert.deepEqual(firewallEvents(r), [asking, 'firewall: not fixed (exit status 5)']);
  assert.deepEqual(calls(bin, 'firewall-cmd'), [`--query-port=${port}/tcp`], 'a refused run is not checked again');

  // "Let phones connect", and this time the person says yes.
  fs.writeFileSync(path.join(bin, 'consent'), '');
  const press = await r.request('/local/fixfw', { method: 'POST' });
  assert.equal(press.status, 200);
  assert.equal(press.body, '');
  await until(async () => (await status(r)).firewall === 'ok', 10000, 'firewall fixed');
  assert.deepEqual(calls(bin, 'pkexec'), [`${exe} --fix-firewall`, `${exe} --fix-firewall`]);
  assert.deepEqual(firewallEvents(r), [asking, 'firewall: not fixed (exit status 5)', asking, fixed]);
});

test('an open port or a check that cannot run lets the receiver start at once', { skip }, async (t) => {
  const rows = [
    { name: 'port already open', open: true, events: () => ['firewall: phones allowed on all networks'] },
    {
      name: 'firewalld not running',
      queryExit: 252,
      events: (p) => [
        `firewall check failed: firewall-cmd --query-port=${p}/tcp: exit status 252`,
        'firewall: phones allowed on all networks',
      ],
    },
  ];
  for (const row of rows) {
    await t.test(row.name, async (t) => {
      const bin = fakeBin({ 'firewall-cmd': firewallCmd({ queryExit: row.queryExit }), pkexec });
      if (row.open) fs.writeFileSync(path.join(bin, 'port-open'), '');
      const r = new Receiver({ bin });
      t.after(() => r.stop());
      await r.start();
      assert.equal((await status(r)).firewall, 'ok');
      assert.deepEqual(firewallEvents(r), row.events(r.standardPort));
      assert.deepEqual(calls(bin, 'pkexec'), []);
    });
  }
});

test('"--fix-firewall" only opens the port and says whether that worked', { skip }, async (t) => {
  const rows = [
    { name: 'both rules added', fw: {}, code: 0 },
    { name: 'lasting rule refused', fw: { permanentExit: 1 }, code: 1 },
    { name: 'running rule refused', fw: { runtimeExit: 13 }, code: 1 },
    { name: 'no firewalld', fw: null, code: 1 },
  ];
  for (const row of rows) {
    await t.test(row.name, () => {
      const bin = fakeBin({ 'firewall-cmd': row.fw ? firewallCmd(row.fw) : null });
      const home = tempDir();
      const port = 40000 + Math.floor(Math.random() * 20000);
      const run = spawnSync(exe, ['--fix-firewall'], {
        env: {
          HOME: home,
          XDG_CONFIG_HOME: path.join(home, '.config'),
          XDG_CACHE_HOME: path.join(home, '.cache'),
          PELORIN_PORT: String(port),
          PATH: bin,
          DISPLAY: ':99',  // a screen it could open a window on: it must not
        },
        encoding: 'utf8',
        timeout: 10000,
      });
      assert.equal(run.status, row.code, run.stderr);
      if (row.fw) {
        assert.deepEqual(calls(bin, 'firewall-cmd'), [`--permanent --add-port=${port}/tcp`, `--add-port=${port}/tcp`]);
      }
      assert.equal(run.stdout, '', 'nothing else of start-up ran');
      assert.deepEqual(fs.readdirSync(home), [], 'no settings, no save place');
      assert.deepEqual(calls(bin, 'chromium'), []);
    });
  }
});
