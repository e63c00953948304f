// Connections against the real receiver: a child it started never keeps its port, and it goes on
// answering while thousands of idle or slow connections are open.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
const COUNT = Number(process.env.CONN_COUNT || 1000);
import { Receiver, calls, fakeBin, request, until, underWine } from '../lib/receiver.mjs';

test('a browser window left open does not keep the port of a killed receiver', { skip: underWine }, async (t) => {
  const bin = fakeBin({ chromium: 'echo $$ > "$(dirname "$0")/browser.pid"; exec sleep 60 </dev/null >/dev/null 2>&1' });
  const pidFile = path.join(bin, 'browser.pid');
  t.after(() => {
    try { process.kill(Number(fs.readFileSync(pidFile, 'utf8')), 'SIGKILL'); } catch {}
  });
  const a = new Receiver({ bin });
  await a.start();
  await until(() => calls(bin, 'chromium').length > 0 && fs.existsSync(pidFile), 10000, 'the window opened');
  const browser = Number(fs.readFileSync(pidFile, 'utf8'));
  a.proc.kill('SIGKILL');
  await new Promise((resolve) => (a.proc.exitCode !== null || a.proc.signalCode ? resolve() : a.proc.once('exit', resolve)));
  process.kill(browser, 0);  // the window is still there
  const b = new Receiver({ home: a.home, port: a.standardPort });
  t.after(() => b.stop());
  await b.start();
  assert.equal(b.port, a.standardPort, 'the next start owns the standard port');
});

test('answers while 2,000 idle and slow connections are open; slow bodies are cut', { skip: underWine }, async (t) => {
  const r = new Receiver({ env: { AMBREL_TEST_TOKEN: 'conntoken99', PELORIN_BODY_IDLE_MS: '2000' } });
  t.after(() => r.stop());
  await r.start();
  const sockets = [];
  t.after(() => sockets.forEach((s) => s.destroy()));
  const open = () => new Promise((resolve, reject) => {
    const s = net.connect(r.port, '127.0.0.1', () => resolve(s));
    s.on('error', () => {});
    s.once('error', reject);
    sockets.push(s);
  });
  const idle = [], slow = [];
  for (let i = 0; i < COUNT; i++) idle.push(await open());
  for (let i = 0; i < COUNT; i++) {
    const s = await open();
    s.closedAt = null;
    s.on('close', () => { s.closedAt = Date.now(); });
    s.resume();  // read the answer, so the end is seen
    s.write(`POST /p/conntoken99/log HTTP/1.1\r\nHost: 127.0.0.1:${r.port}\r\nContent-Length: 100\r\n\r\nx`);
    s.wroteAt = Date.now();
    slow.push(s);
  }
  const res = await request(r.port, '/local/status', { host: `localhost:${r.port}` });
  assert.equal(res.status, 200);
  assert.equal(JSON.parse(res.body).version !== undefined, true);
  // Every slow body is cut once it has sent nothing for the idle time.
  await until(() => slow.every((s) => s.closedAt !== null), 30000, 'slow connections closed').catch((e) => {
    throw new Error(`${e.message}: ${slow.filter((s) => s.closedAt === null).length} still open`);
  });
  assert.ok(slow.every((s) => s.closedAt - s.wroteAt >= 1900), 'none before the idle time');
  const again = await request(r.port, '/local/status', { host: `localhost:${r.port}` });
  assert.equal(again.status, 200);
});
