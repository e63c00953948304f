// The Debian packages, made by scripts/build-deb from the build and installed on this machine
// with apt: the receiver started from its desktop entry as a desktop would start it, the relay
// and its service checked, and everything purged again at the end (also after a run cut short).
// Needs root or sudo without a password; PELORIN_BUILD names the build folder (default build/).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Receiver, calls, freePort, repo, request, tempDir, until } from '../lib/receiver.mjs';

const build = process.env.PELORIN_BUILD || path.join(repo, 'build');
const asRoot = process.getuid() === 0 ? [] : ['sudo', '-n'];
const packages = ['pelorin', 'pelorin-relay', 'pelorin-away'];
const desktopFile = '/usr/share/applications/org.pelorin.pelorin.desktop';

const has = (program) => spawnSync('sh', ['-c', `command -v ${program}`]).status === 0;
function why() {
  if (!has('dpkg-deb') || !has('apt-get')) return 'not a Debian system';
  if (asRoot.length && spawnSync('sudo', ['-n', 'true']).status !== 0) return 'needs root or sudo without a password';
  if (!fs.existsSync(path.join(build, 'bin', 'pelorin'))) return `no receiver built in ${build}`;
  return false;
}
const skip = why();
// The receiver's package carries the icon the build renders.
const icons = process.env.PELORIN_ICON_DIR || path.join(build, 'icon');
const skipReceiver = skip || (!fs.existsSync(path.join(icons, 'pelorin-48.png')) && `no icon rendered in ${icons}`);

function root(args, opts = {}) {
  const all = [...asRoot, ...args];
  return execFileSync(all[0], all.slice(1), { encoding: 'utf8', stdio: 'pipe', ...opts });
}
// apt waits for another apt on this machine rather than failing.
function apt(...args) {
  return root(['env', 'DEBIAN_FRONTEND=noninteractive', 'apt-get', '-y', '-q', '-o', 'DPkg::Lock::Timeout=600', ...args]);
}
const status = (pkg) => spawnSync('dpkg-query', ['-W', '-f=${db:Status-Status}', pkg], { encoding: 'utf8' }).stdout;
const installed = (pkg) => status(pkg) === 'installed';
// Every one of them dpkg knows, installed or with its configuration left.
function purge() {
  const known = packages.filter((p) => !['', 'not-installed'].includes(status(p)));
  if (known.length) apt('purge', ...known);
}

function buildDebs(out, env = {}) {
  execFileSync(path.join(repo, 'scripts', 'build-deb'), ['--build', build, '--out', out, ...(env.only || [])],
    { stdio: 'pipe', env: { ...process.env, ...env.vars } });
  return fs.readdirSync(out).filter((f) => f.endsWith('.deb')).sort();
}

// The command line of a desktop entry's Exec key, without its field codes (%U, %f, …).
function execOf(file) {
  const text = fs.readFileSync(file, 'utf8');
  const entry = text.split(/^\[/m).find((s) => s.startsWith('Desktop Entry]'));
  const line = entry.split('\n').find((l) => l.startsWith('Exec='));
  return line.slice(5).trim().split(/\s+/).filter((w) => !/^%[a-zA-Z]$/.test(w));
}

test('the packages install, the receiver starts from its desktop entry, and all of it goes again', { skip: skipReceiver, timeout: 900000 }, async (t) => {
  const out = tempDir('pelorin-deb-');
  const debs = buildDebs(out);
  assert.deepEqual(debs.map((d) => d.replace(/_.*/, '')).sort(), ['pelorin', 'pelorin-away', 'pelorin-relay']);

  t.after(purge);
  purge();  // a run cut short left them installed
  apt('install', '--reinstall', ...debs.map((d) => path.join(out, d)));
  for (const pkg of packages) assert.ok(installed(pkg), pkg);

  // The receiver from its desktop entry: found on PATH, its helper beside its real file.
  const exec = execOf(desktopFile);
  assert.deepEqual(exec, ['pelorin']);
  const r = new Receiver({ command: exec[0], args: exec.slice(1) });
  t.after(() => r.stop());
  await r.start();
  assert.equal(fs.realpathSync(spawnSync('sh', ['-c', 'command -v pelorin'], { encoding: 'utf8' }).stdout.trim()),
    '/usr/lib/pelorin/pelorin');
  await until(() => calls(r.bin, 'chromium').length > 0, 10000, 'the window opened');
  assert.deepEqual(calls(r.bin, 'chromium'), [`--app=http://localhost:${r.port}/ --window-size=1200,800`]);
  const page = await r.request('/');
  assert.equal(page.status, 200);
  assert.match(page.headers['content-type'], /text\/html/);
  assert.match(page.body, /Pelorin/);
  // A thumbnail comes from the installed helper.
  const photo = path.join(r.place, 'From phone', 'a.jpg');
  fs.mkdirSync(path.dirname(photo), { recursive: true });
  execFileSync('vips', ['gaussnoise', photo, '300', '200'], { stdio: 'ignore' });
  const thumb = await r.request(`/local/thumb?r=${encodeURIComponent('From phone/a.jpg')}&s=64`);
  assert.equal(thumb.status, 200, thumb.body);
  assert.equal(thumb.headers['content-type'], 'image/jpeg');
  await r.stop();

  // What the desktop shows of it.
  for (const f of ['/usr/share/icons/hicolor/scalable/apps/org.pelorin.pelorin.svg',
    '/usr/share/icons/hicolor/48x48/apps/org.pelorin.pelorin.png', '/usr/share/metainfo/org.pelorin.pelorin.metainfo.xml']) {
    assert.ok(fs.existsSync(f), f);
  }
  if (has('appstreamcli')) {
    execFileSync('appstreamcli', ['validate', '--no-net', '/usr/share/metainfo/org.pelorin.pelorin.metainfo.xml'], { stdio: 'pipe' });
  }

  // The relay: its user, its service file, and the installed program answering on loopback.
  const user = spawnSync('getent', ['passwd', 'pelorin-relay'], { encoding: 'utf8' }).stdout.split(':');
  assert.equal(user[0], 'pelorin-relay');
  assert.ok(Number(user[2]) < 1000, 'a system user');
  assert.match(user[6], /nologin|false/);
  if (has('systemd-analyze')) {
    const v = spawnSync('systemd-analyze', ['verify', '--man=no', '/lib/systemd/system/pelorin-relay.service'], { encoding: 'utf8' });
    assert.equal(v.status, 0, v.stderr);
    assert.doesNotMatch(v.stderr, /pelorin-relay/, v.stderr);
  }
  const port = await freePort();
  const relay = spawn('/usr/bin/pelorin-relay', ['--listen', `127.0.0.1:${port}`, '--state', path.join(tempDir(), 'homes.json')],
    { stdio: 'ignore' });
  t.after(() => relay.kill('SIGKILL'));
  await until(async () => (await request(port, '/invite').catch(() => null))?.status === 200, 10000, 'the relay answering');
  relay.kill('SIGKILL');
  const away = spawnSync('/usr/bin/pelorin-away', [], { encoding: 'utf8' });
  assert.match(away.stderr, /usage: pelorin-away/);

  purge();
  for (const pkg of packages) assert.ok(!installed(pkg), pkg);
  for (const f of ['/usr/bin/pelorin', '/usr/lib/pelorin', desktopFile, '/etc/default/pelorin-relay', '/var/lib/pelorin-relay']) {
    assert.ok(!fs.existsSync(f), `${f} is gone`);
  }
});

test('a package made twice from the same programs has the same bytes', { skip }, () => {
  // Another umask and time zone the second time: neither may reach the package.
  const dirA = tempDir('pelorin-deb-a-');
  const dirB = tempDir('pelorin-deb-b-');
  const [a] = buildDebs(dirA, { only: ['pelorin-away'] });
  execFileSync('sh', ['-c', 'umask 077; TZ=Pacific/Kiritimati "$0" --build "$1" --out "$2" pelorin-away',
    path.join(repo, 'scripts', 'build-deb'), build, dirB], { stdio: 'pipe' });
  assert.deepEqual(fs.readdirSync(dirB), [a]);
  assert.ok(fs.readFileSync(path.join(dirA, a)).equals(fs.readFileSync(path.join(dirB, a))), 'the same bytes');
});
