// The Windows build under wine: start-up, the settings and save place taken from the profile
// variables, the window, Explorer, the folder dialog and the firewall check through fake
// programs, uploads with names in any script, the free-space check, and the free route's UPnP client
// against a router on loopback. Runs only when
// PELORIN_BIN names the Windows build ("…/wine64 …/Pelorin.exe"); scripts/test does that.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fakeRouter } from '../lib/fake_router.mjs';
import {
  Receiver, freePort, receiverCommand, request, sendFile, tempDir, underWine, until, wineCalls, wineFake, wineFakeBin, winPath,
  wineTool, winProgram,
} from '../lib/receiver.mjs';

const skip = underWine ? false : 'runs only against the Windows build under wine';
const exe = underWine ? winPath(receiverCommand.at(-1)) : '';
// A folder name in Japanese with an emoji, which takes a surrogate pair in UTF-16.
const unicodeName = '写真 2024 📷';

async function started(t, opts = {}) {
  const r = new Receiver(opts);
  t.after(() => r.stop());
  await r.start();
  return r;
}

const status = async (r) => (await r.request('/local/status')).json;
const dayFolder = (place) => {
  const days = fs.readdirSync(place).filter((d) => /^\d{4}-\d{2}-\d{2}$/.test(d));
  assert.equal(days.length, 1, `one day folder in ${place}`);
  return path.join(place, days[0]);
};

describe('Windows build under wine', { skip, concurrency: 4 }, () => {
  test('starts with its banner, keeps settings in AppData and saves below USERPROFILE', async (t) => {
    const r = await started(t);
    const lines = r.stdout.split(/\r?\n/);
    const rule = '='.repeat(46);
    const top = lines.indexOf(rule);
    assert.ok(top >= 0, r.stdout);
    const code = fs.readFileSync(path.join(r.settings, 'computer-code.txt'), 'utf8');
    assert.match(code, /^\d{6}$/);
    const day = /\\\d{4}-\d{2}-\d{2}$/;
    const banner = [
      (l) => l === rule,
      (l) => l === '  Pelorin is running.',
      (l) => l === '  Scan the QR code on screen with your phone.',
      (l) => l === `  Phone address: ${r.phoneURL}` && r.phoneURL.endsWith(`:${r.port}/p/${r.token}/`),
      (l) => l.startsWith('  Old computer: open a web browser and type ') && l.endsWith(`:${r.port}/${code}`),
      (l) => l.startsWith(`  Photos are saved to: ${winPath(r.place)}\\`) && day.test(l),
      (l) => l === '  Close this window to stop.',
      (l) => l === rule,
    ];
    banner.forEach((ok, i) => assert.ok(ok(lines[top + i]), `banner line ${i + 1}: ${lines[top + i]}`));

    const s = await status(r);
    assert.equal(s.version, '40');
    assert.equal(s.place, winPath(r.place));
    assert.equal(s.placeProblem, '');
    // No PowerShell that can check Windows Firewall here: the check counts as passed.
    assert.equal(s.firewall, 'ok');

    assert.equal(fs.readFileSync(path.join(r.settings, 'phone-link-code.txt'), 'utf8'), r.token);
    assert.match(r.logText(), /started, phone address http:\/\/.*, port \d+, version 40/);
  });

  test('opens its window in Edge where it is installed, else in the default browser', async (t) => {
    const rows = [
      { name: 'Edge under LocalAppData', edge: (home) => path.join(home, '.cache', 'Microsoft', 'Edge', 'Application', 'msedge') },
      { name: 'no Edge', edge: null },
    ];
    for (const row of rows) {
      await t.test(row.name, async (t) => {
        const home = tempDir();
        if (row.edge) wineFake(row.edge(home));
        const r = await started(t, { home });
        const rundll = winProgram(r.bin, 'rundll32');
        const opened = () => (row.edge ? wineCalls(row.edge(home)) : wineCalls(rundll));
        await until(() => opened().length > 0, 10000, 'window opened');
        const url = `http://localhost:${r.port}/`;
        const expected = row.edge ? ['--app=' + url, '--window-size=1200,800'] : ['url.dll,FileProtocolHandler', url];
        assert.deepEqual(opened().map((c) => c.argv), [expected]);
        if (row.edge) assert.deepEqual(wineCalls(rundll), []);
      });
    }
  });

  test('runs PowerShell with the program path in AMBREL_EXE and reads what it prints', async (t) => {
    const bin = wineFakeBin(['powershell']);
    fs.writeFileSync(`${winProgram(bin, 'powershell')}.out`, 'OK\r\n');
    const r = await started(t, { bin });
    const [check] = wineCalls(winProgram(bin, 'powershell'));
    assert.deepEqual(check.argv.slice(0, 5), ['-NoProfile', '-NonInteractive', '-ExecutionPolicy', 'Bypass', '-Command']);
    // The script, with its quotation marks and line breaks, arrives as one argument.
    assert.equal(check.argv.length, 6);
    assert.ok(check.argv[5].includes('$env:AMBREL_EXE') && check.argv[5].includes('"') && check.argv[5].includes('\n'));
    assert.equal(check.ambrelExe, exe);
    assert.equal((await status(r)).firewall, 'ok');
  });

  test('receives a file in several pieces and skips a duplicate, through the phone route', async (t) => {
    const r = await started(t);
    const base = `/p/${r.token}/`;
    const data = crypto.randomBytes((9 << 20) + 12345);
    const name = `${unicodeName}.jpg`;
    const modified = 1700000000000;
    const first = await sendFile(r.port, base, { name, data, modified, piece: 4 << 20 });
    assert.equal(first.finish.status, 200, first.finish.body);
    assert.deepEqual(first.finish.json, { saved: name });
    const day = dayFolder(r.place);
    const file = path.join(day, name);
    assert.ok(fs.readFileSync(file).equals(data), 'the bytes arrived whole under their own name');
    assert.equal(fs.statSync(file).mtimeMs, modified);

    // The same photo again under another name: identical content is dropped after arrival.
    const again = await sendFile(r.port, base, { name: 'copy.jpg', data, modified, piece: 4 << 20 });
    assert.equal(again.finish.status, 200, again.finish.body);
    assert.equal(again.finish.json.skip, true);
    // Asked for again by name and size: skipped before anything is sent.
    const asked = await request(r.port, `${base}start`, {
      method: 'POST', body: JSON.stringify({ name, size: data.length, modified, skipDuplicates: true }),
    });
    assert.deepEqual(asked.json, { skip: true });
    assert.deepEqual(fs.readdirSync(day).sort(), [name]);

    const s = await status(r);
    assert.equal(s.files, 1);
    assert.equal(s.bytes, data.length);
    assert.equal(s.skipped, 2);
    assert.equal(s.recent[0].name, name);
  });

  test('changes the save place through the folder dialog, to a folder named in any script', async (t) => {
    const bin = wineFakeBin(['powershell']);
    const r = await started(t, { bin });
    const picked = path.join(tempDir(), unicodeName);
    fs.mkdirSync(picked);
    // The dialog prints the folder as UTF-8.
    fs.writeFileSync(`${winProgram(bin, 'powershell')}.out`, `${winPath(picked)}\r\n`);

    const res = await r.request('/local/place', { method: 'POST' });
    assert.deepEqual(res.json, { place: winPath(path.join(picked, 'Pelorin')) });
    const dialogs = wineCalls(winProgram(bin, 'powershell')).filter((c) => c.argv.includes('-STA'));
    assert.equal(dialogs.length, 1);
    assert.deepEqual(dialogs[0].argv.slice(0, 6), ['-NoProfile', '-STA', '-NonInteractive', '-ExecutionPolicy', 'Bypass', '-Command']);
    const script = dialogs[0].argv[6];
    assert.ok(script.includes('FolderBrowserDialog'), script);
    assert.ok(script.includes("'Choose where Pelorin saves your photos (for example your external hard drive)'"), script);
    assert.equal(fs.readFileSync(path.join(r.settings, 'save-place.txt'), 'utf8'), winPath(picked));
    assert.equal((await status(r)).place, winPath(path.join(picked, 'Pelorin')));

    const sent = await sendFile(r.port, `/p/${r.token}/`, { name: 'a.jpg', data: Buffer.from('pixels') });
    assert.equal(sent.finish.status, 200, sent.finish.body);
    assert.equal(fs.readFileSync(path.join(dayFolder(path.join(picked, 'Pelorin')), 'a.jpg'), 'utf8'), 'pixels');

    // "Back to Pictures" writes the settings file again, over the one that is there.
    const back = await r.request('/local/place?default=1', { method: 'POST' });
    assert.deepEqual(back.json, { place: winPath(r.place) });
    assert.equal(fs.readFileSync(path.join(r.settings, 'save-place.txt'), 'utf8'), '');
  });

  test('opens the save place in Explorer', async (t) => {
    const r = await started(t);
    const res = await r.request('/local/open', { method: 'POST' });
    assert.equal(res.status, 200);
    const explorer = winProgram(r.bin, 'explorer');
    await until(() => wineCalls(explorer).length > 0, 10000, 'Explorer started');
    assert.deepEqual(wineCalls(explorer).map((c) => c.argv), [[winPath(r.place)]]);
  });

  // Wine's own window manager, not Windows' foreground rules: this shows that the window is
  // found by its class and title and that it is restored, activated and lifted.
  const display = process.env.DISPLAY ? false : 'needs a display (scripts/test starts Xvfb)';
  test('raises the Explorer window it opened, found by the folder name', { skip: display }, async (t) => {
    const rows = [
      { title: null, raised: true },
      { title: 'Pelorin (Z:)', raised: true },
      { title: 'Pelorin2', raised: false },
    ];
    for (const row of rows) {
      await t.test(row.title ?? 'the folder name', async (t) => {
        const bin = wineFakeBin();
        const explorer = winProgram(bin, 'explorer');
        fs.copyFileSync(wineTool('window'), `${explorer}.exe`);
        if (row.title) fs.writeFileSync(`${explorer}.title`, row.title);
        const r = await started(t, { bin });
        assert.equal((await r.request('/local/open', { method: 'POST' })).status, 200);
        const report = `${explorer}.window`;
        await until(() => fs.existsSync(report), 20000, 'the window ended');
        const w = JSON.parse(fs.readFileSync(report, 'utf8'));
        const raised = { restored: true, foreground: true, wentTopmost: true, topmost: false };
        const left = { restored: false, foreground: false, wentTopmost: false, topmost: false };
        assert.deepEqual(w, row.raised ? raised : left);
      });
    }
  });

  test('starts the system programs from the Windows folder, never one beside it or in its working folder', async (t) => {
    // A download folder with Pelorin.exe and programs named like the system's beside it, which
    // Windows would find first by a bare name; the working folder holds more of them.
    const dir = tempDir();
    const program = path.join(dir, 'Pelorin.exe');
    fs.copyFileSync(receiverCommand.at(-1), program);
    const bin = wineFakeBin(['powershell']);
    fs.writeFileSync(`${winProgram(bin, 'powershell')}.out`, 'OK\r\n');
    const planted = ['powershell', 'rundll32', 'explorer'].flatMap((name) => [path.join(dir, name), path.join(bin, name)]);
    planted.forEach(wineFake);
    const r = await started(t, { bin, program });
    // The firewall check at start (PowerShell), the window (rundll32) and Explorer.
    assert.equal((await r.request('/local/open', { method: 'POST' })).status, 200);
    for (const name of ['powershell', 'rundll32', 'explorer']) {
      await until(() => wineCalls(winProgram(bin, name)).length > 0, 10000, `the system's ${name} started`);
    }
    assert.equal((await status(r)).firewall, 'ok');
    assert.deepEqual(planted.filter((p) => wineCalls(p).length > 0), []);
  });

  test('removes older numbered builds lying beside it, and nothing else', async (t) => {
    const dir = tempDir();
    const program = path.join(dir, 'Pelorin.exe');
    fs.copyFileSync(receiverCommand.at(-1), program);
    const others = ['Pelorin 38.exe', 'Haverly 12.exe', 'Pelorin 40.exe', 'Pelorin 41.exe', 'Pelorin (1).exe',
      'Pelorin for Windows.exe'];
    for (const name of others) fs.writeFileSync(path.join(dir, name), 'old');
    const r = await started(t, { program });
    assert.deepEqual(fs.readdirSync(dir).sort(), ['Pelorin (1).exe', 'Pelorin 40.exe', 'Pelorin 41.exe',
      'Pelorin for Windows.exe', 'Pelorin.exe']);
    const removed = r.logText().split('\n').filter((l) => l.includes('removed older build')).map((l) => l.slice(20));
    assert.deepEqual(removed.sort(), ['removed older build Haverly 12.exe', 'removed older build Pelorin 38.exe']);
  });

  test('refuses a file larger than the free space of its drive', async (t) => {
    const r = await started(t);
    const res = await request(r.port, `/p/${r.token}/start`, {
      method: 'POST', body: JSON.stringify({ name: 'huge.mov', size: 2 ** 52 }),
    });
    assert.equal(res.status, 507);
    assert.deepEqual(res.json, {
      error: 'The place your photos are saved (Z:\\) is full. Free up space, or click Change and choose another drive.',
    });
  });

  // The router is asked once sending from anywhere is in use (an open invite); nothing answers
  // at the default description (a port on loopback where nothing listens).
  test('asks the router named by PELORIN_UPNP_DESC to forward the free route, and says why when it cannot', async (t) => {
    const rows = [
      { name: 'a router that forwards from 8768', router: { ip: '203.0.113.7', firstFree: 8768 },
        asked: [8766, 8767, 8768], addrs: ['203.0.113.7:8768'], note: '' },
      { name: 'a router that refuses every port', router: { ip: '203.0.113.7', firstFree: 9000 },
        asked: [8766, 8767, 8768, 8769, 8770, 8771, 8772, 8773, 8774, 8775], note: 'the router refused to forward a port' },
      { name: 'a router without port forwarding', router: { portMapping: false }, asked: [],
        note: "the router doesn't allow automatic port forwarding (UPnP)" },
      { name: 'no router', router: null, note: 'no router answered the search for automatic port forwarding (UPnP)' },
    ];
    for (const row of rows) {
      await t.test(row.name, async (t) => {
        const router = row.router && await fakeRouter(row.router);
        t.after(() => router?.close());
        const directPort = await freePort();
        const env = { PELORIN_DIRECT_PORT: String(directPort), ...(router ? { PELORIN_UPNP_DESC: router.url } : {}) };
        const r = await started(t, { env });
        assert.equal((await r.request('/local/away?do=invite', { method: 'POST' })).status, 200);
        // The note and the addresses are set together once the router has been asked.
        const direct = await until(async () => {
          const d = (await r.request('/local/away')).json.direct;
          return (d.note || d.addrs) && d;
        }, 20000, 'the router asked');
        assert.equal(direct.note, row.note);
        if (row.addrs) {
          const ready = 'free route ready: phones away from home can try [203.0.113.7:8768]';
          await until(() => r.logText().includes(ready), 10000, ready);
        }
        // Only the router's address: this machine's own public IPv6 addresses, if any, come after.
        assert.deepEqual((direct.addrs ?? []).filter((a) => !a.startsWith('[')), row.addrs ?? []);
        if (!router) return;
        assert.deepEqual(router.asked.map((a) => a.port), row.asked);
        for (const a of router.asked) {
          const { client, ...rest } = a;
          assert.deepEqual(rest, { port: a.port, internal: directPort, protocol: 'TCP', description: 'Pelorin', lease: 3600 });
          assert.match(client, /^\d+\.\d+\.\d+\.\d+$/);
        }
      });
    }
  });
});
