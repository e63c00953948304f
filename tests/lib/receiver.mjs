// Starts the real receiver on a temporary home and talks HTTP to it.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '..', '..');
// PELORIN_BIN may name another build (a sanitizer build, or "wine64 .../Pelorin.exe").
export const receiverCommand = (process.env.PELORIN_BIN || path.join(repo, 'build', 'bin', 'pelorin')).split(' ');
// The Windows build run by wine: "…/wine64 …/Pelorin.exe".
export const underWine = receiverCommand.length > 1 && /\.exe$/i.test(receiverCommand.at(-1));

// Every folder made here is removed when the test process ends (PELORIN_KEEP_TEMP=1 keeps them
// for a look after a failure): a test run would otherwise leave thousands of homes in /tmp.
const madeDirs = [];
process.on('exit', () => {
  if (process.env.PELORIN_KEEP_TEMP === '1') return;
  for (const dir of madeDirs) {
    try { fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 }); } catch { /* still in use */ }
  }
});

export function tempDir(prefix = 'pelorin-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  madeDirs.push(dir);
  return dir;
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A folder of fake programs put first on PATH. Each records its arguments, one call per line,
// in <dir>/<name>.calls and runs the optional shell body; a null body leaves the program out.
export function fakeBin(programs = {}) {
  const dir = tempDir('pelorin-bin-');
  // The machine's own firewall and consent prompt are never asked: the port counts as open.
  const defaults = {
    'xdg-open': '', chromium: '', 'systemd-inhibit': 'exec cat >/dev/null', zenity: 'exit 1',
    'firewall-cmd': 'exit 0', pkexec: 'exit 126',
  };
  for (const [name, body] of Object.entries({ ...defaults, ...programs })) {
    if (body === null) continue;  // null: this program is not on the machine
    const file = path.join(dir, name);
    fs.writeFileSync(file, `#!/bin/sh\nprintf '%s\\n' "$*" >> "${file}.calls"\n${body}\n`, { mode: 0o755 });
  }
  return dir;
}

export function calls(binDir, name) {
  try {
    return fs.readFileSync(path.join(binDir, `${name}.calls`), 'utf8').split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

// ---- Windows under wine ----
// The receiver gets the same Unix folders as on Linux, named the Windows way: the settings in
// <home>/.config/Haverly (AppData), the save place in <home>/Pictures/Pelorin (USERPROFILE).
// Wine sets those variables of its first process from its prefix, so a small launcher started
// first hands them on. Fake Windows programs lie in the receiver's working folder, which Windows
// searches before its own folders.

// The Windows name of a Unix path, through wine's drive Z:.
export function winPath(p) {
  return `Z:${path.resolve(p).replaceAll('/', '\\')}`;
}

const wineTools = new Map();
// A test program of tests/support/wine, built once per source text.
export function wineTool(name) {
  if (wineTools.has(name)) return wineTools.get(name);
  const src = path.join(repo, 'tests', 'support', 'wine', `${name}.c`);
  const hash = crypto.createHash('sha256').update(fs.readFileSync(src)).digest('hex').slice(0, 16);
  const exe = path.join(os.tmpdir(), `pelorin-wine-${name}-${hash}.exe`);
  if (!fs.existsSync(exe)) {
    const tmp = `${exe}.${process.pid}.tmp`;
    execFileSync('x86_64-w64-mingw32-gcc-posix', ['-O1', '-municode', '-o', tmp, src, '-lshell32']);
    fs.renameSync(tmp, exe);
  }
  wineTools.set(name, exe);
  return exe;
}

// Puts the recording fake program at <file>.exe (see tests/support/wine/fake.c).
export function wineFake(file) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.copyFileSync(wineTool('fake'), `${file}.exe`);
}

// The fake Windows folder inside a folder of fake programs, named to the program by
// PELORIN_SYSTEM_ROOT. The system programs are started by their full path there, never from
// PATH or the working folder.
export const winSystemRoot = (bin) => path.join(bin, 'Windows');
const systemPrograms = {
  powershell: path.join('System32', 'WindowsPowerShell', 'v1.0', 'powershell'),
  rundll32: path.join('System32', 'rundll32'),
  explorer: 'explorer',
};
// Where the fake of a program lies: the system programs in the fake Windows folder, others as named.
export function winProgram(bin, name) {
  return name in systemPrograms ? path.join(winSystemRoot(bin), systemPrograms[name]) : path.join(bin, name);
}

// A working folder of fake programs with a fake Windows folder inside; rundll32 and explorer
// are always there, so that nothing opens on the machine running the tests. Names may have
// folders ("programs/…/msedge").
export function wineFakeBin(names = []) {
  const dir = tempDir('pelorin-winbin-');
  for (const name of ['rundll32', 'explorer', ...names]) wineFake(winProgram(dir, name));
  fs.mkdirSync(path.join(dir, 'programs'), { recursive: true });
  return dir;
}

// The calls a fake program recorded, oldest first: { argv, ambrelExe }.
export function wineCalls(file) {
  try {
    return fs.readFileSync(`${file}.calls`, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
}

export class Receiver {
  // Under wine, windowsEnv adds to the Windows variables and program replaces Pelorin.exe.
  constructor({ home, port, env = {}, bin, args = [], windowsEnv = {}, program, command } = {}) {
    this.home = home || tempDir();
    this.standardPort = port;
    this.bin = bin || (underWine ? wineFakeBin() : fakeBin());
    this.env = env;
    this.windowsEnv = windowsEnv;
    this.program = program;
    this.command = command;  // another receiver executable (a copy with its own helpers beside it)
    this.args = args;
    this.stdout = '';
    this.stderr = '';
  }

  get settings() { return path.join(this.home, '.config', 'Haverly'); }
  get place() { return path.join(this.home, 'Pictures', 'Pelorin'); }

  async start({ waitForBanner = true } = {}) {
    if (!this.standardPort) this.standardPort = await freePort();
    const env = {
      ...process.env,
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.home, '.config'),
      XDG_CACHE_HOME: path.join(this.home, '.cache'),
      PELORIN_PORT: String(this.standardPort),
      PATH: `${this.bin}:${process.env.PATH}`,
      TZ: 'UTC',
      // Sending from anywhere never leaves the machine in a test: no outside relay, no SSDP search
      // (a router description on loopback that is not there), and any free port for the free route.
      PL_RELAY: 'http://127.0.0.1:9',
      PELORIN_UPNP_DESC: 'http://127.0.0.1:9/none.xml',
      PELORIN_DIRECT_PORT: '0',
      // A screen to open the window on (the fake browsers first on PATH need no real one);
      // wine keeps the display it was given.
      ...(underWine ? {} : { DISPLAY: process.env.DISPLAY || ':99' }),
      ...this.env,
    };
    let command = [...(this.command ? [this.command] : receiverCommand), ...this.args];
    let cwd;
    if (underWine) {
      env.WINEDEBUG ??= '-all';
      env.WINEPREFIX ??= path.join(os.tmpdir(), 'pelorin-wineprefix');
      const windowsEnv = {
        AppData: winPath(path.join(this.home, '.config')),
        USERPROFILE: winPath(this.home),
        LocalAppData: winPath(path.join(this.home, '.cache')),
        'ProgramFiles(x86)': winPath(path.join(this.bin, 'programs')),
        ProgramFiles: winPath(path.join(this.bin, 'programs')),
        PELORIN_SYSTEM_ROOT: winPath(winSystemRoot(this.bin)),
        ...this.windowsEnv,
      };
      command = [receiverCommand[0], wineTool('launch'), ...Object.entries(windowsEnv).map(([k, v]) => `${k}=${v}`),
        '--', winPath(this.program ?? receiverCommand.at(-1)), ...this.args];
      cwd = this.bin;
    }
    this.proc = spawn(command[0], command.slice(1), { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    this.proc.stdout.on('data', (d) => { this.stdout += d; });
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    if (waitForBanner) await this.waitForOutput(/Phone address: (\S+)/);
    const m = this.stdout.match(/Phone address: http:\/\/[^:]+:(\d+)\/p\/([^/]+)\//);
    if (m) {
      this.port = Number(m[1]);
      this.token = m[2];
      this.phoneURL = this.stdout.match(/Phone address: (\S+)/)[1];
    }
    return this;
  }

  async waitForOutput(re, ms = 15000) {
    const until = Date.now() + ms;
    while (!re.test(this.stdout)) {
      if (this.proc.exitCode !== null) throw new Error(`receiver ended: ${this.stdout}\n${this.stderr}`);
      if (Date.now() > until) throw new Error(`no ${re} in output:\n${this.stdout}\n${this.stderr}`);
      await new Promise((r) => setTimeout(r, 20));
    }
    return this.stdout.match(re);
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGKILL');
      await this.exited;
    }
  }

  // One HTTP request from 127.0.0.1 with the Host header a local window sends.
  request(p, opts = {}) {
    return request(this.port, p, opts);
  }

  logText() {
    try {
      return fs.readFileSync(path.join(this.place, 'Pelorin log.txt'), 'utf8');
    } catch {
      return '';
    }
  }
}

// localAddress picks the loopback source address (another "device"); agent may keep connections.
export function request(port, p, { method = 'GET', headers = {}, body, host, localAddress, agent = false } = {}) {
  return new Promise((resolve, reject) => {
    const h = { Host: host ?? `127.0.0.1:${port}`, ...headers };
    if (body !== undefined && h['Content-Length'] === undefined) h['Content-Length'] = Buffer.byteLength(body);
    const req = http.request({ host: '127.0.0.1', port, path: p, method, headers: h, agent, localAddress }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const buf = Buffer.concat(chunks);
        let json;
        try { json = JSON.parse(buf.toString()); } catch { json = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, body: buf.toString(), buf, json });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// Sends a whole file through start/chunk/finish under a route base ("/p/TOKEN/").
export async function sendFile(port, base, { name, data, modified = 0, piece = 4 << 20, extra = {} }) {
  const start = await request(port, `${base}start`, {
    method: 'POST',
    body: JSON.stringify({ name, size: data.length, modified, ...extra }),
  });
  if (start.status !== 200 || start.json.skip) return { start };
  const id = start.json.id;
  for (let off = 0; off < data.length; off += piece) {
    const r = await request(port, `${base}chunk?id=${encodeURIComponent(id)}&off=${off}`, {
      method: 'PUT',
      body: data.subarray(off, Math.min(off + piece, data.length)),
    });
    if (r.status !== 204) throw new Error(`chunk ${off}: ${r.status} ${r.body}`);
  }
  const finish = await request(port, `${base}finish?id=${encodeURIComponent(id)}`, { method: 'POST' });
  return { start, id, finish };
}

export async function until(fn, ms = 10000, what = 'condition') {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}
