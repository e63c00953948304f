// The old-computer page in headless Chromium sending 1 GiB of local files to the receiver on
// loopback, twice: 256 files of 4 MiB (each in one request) and 16 files of 64 MiB (in pieces).
// Prints MiB/s for each; compare with bench/ingest's figure for the receiver alone. Chromium is
// driven over its own DevTools protocol with only the Runtime and DOM domains: a driver that
// watches the network (as the test library does) copies every request body and slows uploads
// to a few MiB/s. Needs node's WebSocket (node 22, or node 20 with --experimental-websocket).
// Usage: node --experimental-websocket bench/computer_page.mjs   (BUILD_DIR=build, BENCH_TMP=/tmp)
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.PELORIN_BIN ??= path.join(process.env.BUILD_DIR || path.join(repo, 'build'), 'bin', 'pelorin');
const { Receiver, until } = await import(path.join(repo, 'tests', 'lib', 'receiver.mjs'));

const MiB = 1 << 20;
const code = '441350';
const work = fs.mkdtempSync(path.join(process.env.BENCH_TMP || '/tmp', 'pelorin-page-bench-'));
const block = crypto.randomBytes(64 * MiB);
function folder(name, count, size) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir, { recursive: true });
  const files = [];
  for (let i = 0; i < count; i++) {
    block.writeUInt32LE(i, 0);  // no two files alike, or the receiver drops copies
    const f = path.join(dir, `f${String(i).padStart(4, '0')}.jpg`);
    fs.writeFileSync(f, block.subarray(0, size));
    files.push(f);
  }
  return files;
}
const sets = [
  ['256 x 4 MiB, one request each', folder('small', 256, 4 * MiB)],
  ['16 x 64 MiB, in pieces', folder('large', 16, 64 * MiB)],
];

const r = new Receiver({ home: path.join(work, 'home') });
fs.mkdirSync(r.settings, { recursive: true });
fs.writeFileSync(path.join(r.settings, 'computer-code.txt'), code);
await r.start();
const profile = path.join(work, 'profile');
const chrome = spawn('/usr/bin/chromium', ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
  '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync',
  `--user-data-dir=${profile}`, '--remote-debugging-port=0', 'about:blank'], { stdio: 'ignore' });
try {
  const portFile = path.join(profile, 'DevToolsActivePort');
  await until(() => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').includes('\n'), 20000, 'Chromium');
  const debugPort = fs.readFileSync(portFile, 'utf8').split('\n')[0];
  const targets = await (await fetch(`http://127.0.0.1:${debugPort}/json/list`)).json();
  const ws = new WebSocket(targets.find((t) => t.type === 'page').webSocketDebuggerUrl);
  await new Promise((ok) => ws.addEventListener('open', ok));
  let nextId = 1;
  const pending = new Map();
  ws.addEventListener('message', (ev) => {
    const m = JSON.parse(ev.data);
    if (m.id && pending.has(m.id)) { pending.get(m.id)(m); pending.delete(m.id); }
  });
  const send = (method, params = {}) => new Promise((ok, fail) => {
    const id = nextId++;
    pending.set(id, (m) => (m.error ? fail(new Error(`${method}: ${m.error.message}`)) : ok(m.result)));
    ws.send(JSON.stringify({ id, method, params }));
  });
  const js = async (expr) => (await send('Runtime.evaluate', { expression: expr, returnByValue: true })).result.value;

  for (const [name, files] of sets) {
    await send('Page.navigate', { url: `http://127.0.0.1:${r.port}/c/${code}/` });
    await until(async () => (await js("document.getElementById('conn')?.textContent || ''")).startsWith('Connected'), 20000, 'the page');
    const doc = await send('DOM.getDocument');
    const input = await send('DOM.querySelector', { nodeId: doc.root.nodeId, selector: '#files' });
    await send('DOM.setFileInputFiles', { nodeId: input.nodeId, files });
    await until(async () => js("!document.getElementById('ready').hidden"), 120000, 'the list');
    const t0 = Date.now();
    await js("document.getElementById('startBtn').click()");
    await until(async () => js("!document.getElementById('fin').hidden || !document.getElementById('fail').hidden"), 600000, 'the end');
    const secs = (Date.now() - t0) / 1000;
    const end = await js("document.getElementById('fin').hidden ? document.getElementById('failDetail').textContent : 'done'");
    console.log(`${name.padEnd(34)} ${(1024 / secs).toFixed(0).padStart(5)} MiB/s  (${secs.toFixed(2)} s) ${end}`);
    fs.rmSync(path.join(r.place, 'From Linux computer'), { recursive: true, force: true });
  }
  ws.close();
} finally {
  chrome.kill();
  await r.stop();
  fs.rmSync(work, { recursive: true, force: true });
}
