// The Windows sender's Linux build as a test subject: started windowless on a temporary home,
// driven through its local API; and a proxy that stands between it and the receiver, records
// every request and may answer (or hold an answer) in the receiver's place.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { repo, request, tempDir, until } from './receiver.mjs';

export const senderBin = process.env.PELORIN_SENDER_BIN || path.join(repo, 'build', 'bin', 'pelorin-for-windows');
export const code = '441350';

// Forwards to the receiver; intercept(req, body) may answer instead ({status, body}).
export async function proxy(t, r, intercept = () => null) {
  const seen = [];
  const dropped = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const body = Buffer.concat(chunks);
      const entry = { method: req.method, url: req.url, length: body.length };
      seen.push(entry);
      const own = await intercept(req, body);
      if (own) {
        res.writeHead(own.status, { 'Content-Type': 'application/json' });
        res.end(own.body ?? '');
        return;
      }
      let up;
      try {
        up = await request(r.port, req.url, { method: req.method, body: body.length ? body : undefined,
          headers: req.headers['content-type'] ? { 'Content-Type': req.headers['content-type'] } : {} });
      } catch (e) {
        // The receiver gone or a connection it dropped: the sender sees a failed request; the
        // attempt that never reached the receiver is not counted. A receiver that is still running
        // answers every request, so a drop then fails the test.
        if (!r.proc.killed) dropped.push(`${req.method} ${req.url}: ${e.message}`);
        seen.splice(seen.indexOf(entry), 1);
        res.writeHead(502, { 'Content-Type': 'text/plain' });
        res.end(String(e.message));
        return;
      }
      res.writeHead(up.status, { 'Content-Type': up.headers['content-type'] || 'text/plain' });
      res.end(up.buf);
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  t.after(async () => {
    await new Promise((ok) => { server.closeAllConnections(); server.close(ok); });
    assert.deepEqual(dropped, [], 'requests the running receiver left unanswered');
  });
  return { port: server.address().port, seen, paths: () => seen.map((s) => s.url.replace(`/c/${code}/`, '')) };
}

export class Sender {
  constructor({ home = tempDir('pelorin-sender-'), env = {}, bin = senderBin } = {}) {
    this.home = home;
    this.bin = bin;
    this.env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_DATA_HOME: path.join(home, '.local', 'share'), PL_NO_WINDOW: '1', ...env };
    this.out = '';
  }
  async start() {
    this.proc = spawn(this.bin, [], { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => { this.out += d; });
    this.exited = new Promise((ok) => this.proc.on('exit', ok));
    const m = await until(() => this.out.match(/Pelorin for Windows: http:\/\/127\.0\.0\.1:(\d+)\//), 10000, 'banner');
    this.port = Number(m[1]);
    return this;
  }
  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGKILL');
      await this.exited;
    }
  }
  api(p) { return request(this.port, p, { method: 'POST' }); }
  async state() { return (await request(this.port, '/api/state')).json; }
  async waitStage(...stages) {
    return until(async () => { const s = await this.state(); return stages.includes(s.stage) && s; }, 60000,
      `stage ${stages}`);
  }
  pictures(...rel) { return path.join(this.home, 'Pictures', ...rel); }
}

export function put(file, data) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, data);
}

