// The yardstick for bench/computer_page.mjs: how fast headless Chromium alone uploads 1 GiB of local
// files (16 x 64 MiB, sent as 4 MiB requests) to a trivial node server on loopback that throws the
// bodies away, once read into ArrayBuffers first (as the old-computer page does) and once as File
// slices handed straight to fetch, one request at a time and 6 at once. Two rounds.
// Usage: node --experimental-websocket bench/chromium_upload.mjs   (BENCH_TMP=/tmp)
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
const MiB = 1 << 20;
const work = fs.mkdtempSync(path.join(process.env.BENCH_TMP || '/tmp', 'pelorin-upload-yardstick-'));
const block = crypto.randomBytes(64 * MiB);
const files = [];
for (let i = 0; i < 16; i++) { const f = path.join(work, `f${i}.bin`); fs.writeFileSync(f, block); files.push(f); }
const server = http.createServer((req, res) => {
  if (req.method === 'GET') { res.setHeader('Content-Type', 'text/html'); res.end('<input type=file id=f multiple>'); return; }
  req.resume();
  req.on('end', () => { res.setHeader('Content-Type', 'application/json'); res.end('{}'); });
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const port = server.address().port;
const profile = path.join(work, 'profile');
const chrome = spawn('/usr/bin/chromium', ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
  '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync',
  `--user-data-dir=${profile}`, '--remote-debugging-port=0', 'about:blank'], { stdio: 'ignore' });
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
try {
  const portFile = path.join(profile, 'DevToolsActivePort');
  while (!(fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').includes('\n'))) await sleep(100);
  const debugPort = fs.readFileSync(portFile, 'utf8').split('\n')[0];
  const targets = await (await fetch(`http://127.0.0.1:${debugPort}/json/list`)).json();
  const ws = new WebSocket(targets.find((t) => t.type === 'page').webSocketDebuggerUrl);
  await new Promise((ok) => ws.addEventListener('open', ok));
  let nextId = 1; const pending = new Map();
  ws.addEventListener('message', (ev) => { const m = JSON.parse(ev.data); if (m.id && pending.has(m.id)) { pending.get(m.id)(m); pending.delete(m.id); } });
  const send = (method, params = {}) => new Promise((ok, fail) => { const id = nextId++; pending.set(id, (m) => (m.error ? fail(new Error(m.error.message)) : ok(m.result))); ws.send(JSON.stringify({ id, method, params })); });
  const js = async (expr) => (await send('Runtime.evaluate', { expression: expr, returnByValue: true, awaitPromise: true })).result.value;
  await send('Page.navigate', { url: `http://127.0.0.1:${port}/` });
  await sleep(1000);
  const doc = await send('DOM.getDocument');
  const input = await send('DOM.querySelector', { nodeId: doc.root.nodeId, selector: '#f' });
  await send('DOM.setFileInputFiles', { nodeId: input.nodeId, files });
  const run = (mode, lanes) => js(`(async () => {
    const fs = Array.from(document.getElementById('f').files);
    const jobs = []; for (const f of fs) for (let o = 0; o < f.size; o += 4 << 20) jobs.push(f.slice(o, o + (4 << 20)));
    let next = 0; const t0 = performance.now();
    async function w() { while (next < jobs.length) { const b = jobs[next++];
      const body = ${JSON.stringify(mode)} === 'buffer' ? await b.arrayBuffer() : b;
      const r = await fetch('/up', { method: 'POST', body }); await r.json(); } }
    await Promise.all(Array.from({ length: ${lanes} }, w));
    return 1024 / ((performance.now() - t0) / 1000);
  })()`);
  for (let round = 0; round < 2; round++)
    for (const [mode, lanes] of [['buffer', 1], ['buffer', 6], ['blob', 1], ['blob', 6]])
      console.log(`${mode === 'buffer' ? 'ArrayBuffer bodies' : 'File slice bodies '}, ${lanes} at once  ${(await run(mode, lanes)).toFixed(0).padStart(5)} MiB/s`);
  ws.close();
} finally { chrome.kill(); server.close(); fs.rmSync(work, { recursive: true, force: true }); }
