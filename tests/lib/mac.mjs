// Helpers for Pelorin for Mac tests: its program, a home of its own, and a proxy that stands
// between it and the real receiver to watch or change what passes.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { repo, tempDir } from './receiver.mjs';

export const macBin = process.env.PELORIN_MAC_BIN || path.join(repo, 'build', 'bin', 'pelorin-for-mac');

// Runs the sender to its end; resolves { code, stdout, stderr }.
export function runMac(args, { bin = macBin, home, env = {} } = {}) {
  const own = !home;
  home ??= tempDir('pelorin-mac-home-');
  return new Promise((resolve) => {
    execFile(bin, args, {
      env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), TZ: 'UTC', ...env },
      maxBuffer: 1 << 24,
    }, (err, stdout, stderr) => {
      if (own) fs.rmSync(home, { recursive: true, force: true });
      resolve({ code: err ? err.code : 0, stdout, stderr });
    });
  });
}

// Forwards every request to the receiver on port; onRequest(req) may answer itself by
// returning { status, body }, or hold the request by returning a promise of that (or of null).
// calls holds "METHOD path" of every request.
export async function proxy(port, onRequest = () => null) {
  const calls = [];
  const server = http.createServer(async (req, res) => {
    calls.push(`${req.method} ${req.url}`);
    const own = await onRequest(req);
    if (own) {
      req.resume();
      req.on('end', () => { res.writeHead(own.status); res.end(own.body ?? ''); });
      return;
    }
    const up = http.request({ host: '127.0.0.1', port, path: req.url, method: req.method, headers: req.headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { port: server.address().port, calls, close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }) };
}

// A temporary folder removed when the test ends.
export function scratch(t, prefix = 'pelorin-mac-') {
  const dir = tempDir(prefix);
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A folder of files: { 'rel/path': Buffer }.
export function makeFolder(root, files) {
  for (const [rel, data] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), data);
  }
  return root;
}

export function pattern(size, seed = 1) {
  const b = Buffer.alloc(size);
  let x = seed;
  for (let i = 0; i < size; i++) { x = (x * 1103515245 + 12345) >>> 0; b[i] = x >>> 24; }
  return b;
}

export { spawn };
