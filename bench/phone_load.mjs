#!/usr/bin/env node
// Load benchmark: many phones sending at once through the phone route, as the phone page sends
// (start, 4 MiB pieces, finish; six pieces in flight per phone over keep-alive connections), each
// phone from its own loopback address. The files share names across phones and some share content:
//   IMG_1000..IMG_1017.JPG  every phone has these names (50-way twins)
//   three photos            the same content on every phone (all but one copy must be dropped)
//   one photo               the same content on pairs of phones
//   one photo               the same name and size on every phone, content different (all kept)
//   one empty file          on every phone (empty files are never duplicates: all kept)
//   VID_1019.MOV            about 9 MiB (three pieces), the same content on pairs of phones
//   the rest                unique content, sizes from a small set, so same-size files abound and
//                           the duplicate check hashes many candidates that are not copies
// While they send, the desktop page's status is polled (from 127.0.0.1, as the window does, on a
// thread of its own) every POLL_MS and each answer timed; the same polls before the load are the
// baseline. The receiver's threads, resident memory and open files are sampled from /proc.
// Checked at the end (any failure exits 1): every request answered as it should; every kept file
// byte-identical to what its phone sent; a file dropped as a duplicate only when its very content
// is kept; the status counters files, bytes, skipped, inProgress and phones exact; the files on
// disk exactly those answered "saved".
// Usage: node bench/phone_load.mjs   (environment: BUILD_DIR=build, BENCH_TMP=/tmp, ROUNDS=3,
//        PHONES=50, FILES=20, POLL_MS=25). Each round starts a fresh receiver on a fresh home.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Worker } from 'node:worker_threads';

import { Receiver } from '../tests/lib/receiver.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(repo, process.env.BUILD_DIR || 'build');
const benchTmp = process.env.BENCH_TMP || os.tmpdir();
const rounds = Number(process.env.ROUNDS || 3);
const phones = Number(process.env.PHONES || 50);
const filesPerPhone = Number(process.env.FILES || 20);
const pollMs = Number(process.env.POLL_MS || 25);
const piece = 4 << 20;
const lanes = 6;

// ---- the files ----
const pool = crypto.randomBytes(16 << 20);
const photoSizes = [150_000, 400_000, 900_000, 2_000_000, 4_500_000];
const sha = (s) => crypto.createHash('sha256').update(s).digest();

// File k of phone p: its name, the key its content is made from, and its size.
function plan(p, k) {
  const name = k === filesPerPhone - 1 ? `VID_${1000 + k}.MOV` : `IMG_${1000 + k}.JPG`;
  let key;
  if (k === filesPerPhone - 1) key = `video-pair-${p >> 1}`;
  else if (k < 3) key = `shared-${k}`;
  else if (k === 3) key = `pair-${p >> 1}`;
  else if (k === 4) key = `samesize-${p}`;
  else if (k === 5) key = 'empty';
  else key = `own-${p}-${k}`;
  let size;
  if (key === 'empty') size = 0;
  else if (k === filesPerPhone - 1) size = 9_437_184 + 12_345;
  else if (k === 4) size = 2_000_000;
  else size = photoSizes[sha(key).readUInt32BE(0) % photoSizes.length];
  return { p, k, name, key, size };
}

// The content: 32 bytes naming the key, then a stretch of the random pool chosen by the key.
function headOf(key) {
  return sha(`content ${key}`);
}
function partsOf(f, off, len) {
  const head = headOf(f.key);
  const at = head.readUInt32BE(4) % (pool.length - 10_000_000);
  const parts = [];
  let o = off;
  const end = off + len;
  if (o < 32 && o < end) {
    parts.push(head.subarray(o, Math.min(32, end)));
    o = Math.min(32, end);
  }
  if (o < end) parts.push(pool.subarray(at + o - 32, at + end - 32));
  return parts;
}
function digestOf(f) {
  const h = crypto.createHash('sha256');
  for (const part of partsOf(f, 0, f.size)) h.update(part);
  return h.digest('hex');
}

// ---- HTTP ----
function send(agent, port, p, { method = 'GET', parts = [], localAddress, host } = {}) {
  return new Promise((resolve, reject) => {
    const length = parts.reduce((n, b) => n + b.length, 0);
    const headers = { Host: host ?? `192.168.1.20:${port}` };
    if (method !== 'GET') headers['Content-Length'] = length;
    if (p.endsWith('/start')) headers['Content-Type'] = 'application/json';
    const req = http.request({ host: '127.0.0.1', port, path: p, method, headers, agent, localAddress }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const body = Buffer.concat(chunks).toString();
        let json;
        try { json = JSON.parse(body); } catch { json = undefined; }
        resolve({ status: res.statusCode, body, json });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    for (const b of parts) req.write(b);
    req.end();
  });
}

// One phone: its files in order, six lanes taking the next piece of the first file with one left.
async function phone(r, p, results, failures) {
  const localAddress = `127.0.0.${10 + p}`;
  const agent = new http.Agent({ keepAlive: true, maxSockets: lanes });
  const base = `/p/${r.token}/`;
  const jobs = [];
  for (let k = 0; k < filesPerPhone; ++k) {
    const f = plan(p, k);
    jobs.push({ f, pieces: Math.max(1, Math.ceil(f.size / piece)), next: 0, left: 0, started: null });
  }
  for (const j of jobs) j.left = j.pieces;
  const expect = (what, res, status) => {
    if (res.status !== status) throw new Error(`phone ${p} ${what}: ${res.status} ${res.body}`);
    return res;
  };
  const start = (j) => {
    j.started ??= send(agent, r.port, `${base}start`, {
      method: 'POST', localAddress,
      parts: [Buffer.from(JSON.stringify({ name: j.f.name, size: j.f.size, modified: 1_700_000_000_000 + j.f.k }))],
    }).then((res) => expect(`start ${j.f.name}`, res, 200).json.id);
    return j.started;
  };
  const lane = async () => {
    for (;;) {
      if (failures.length) return;
      const j = jobs.find((x) => x.next < x.pieces);
      if (!j) return;
      const i = j.next++;
      const id = await start(j);
      const off = i * piece;
      const len = Math.min(piece, j.f.size - off);
      if (len > 0) {
        const res = await send(agent, r.port, `${base}chunk?id=${encodeURIComponent(id)}&off=${off}`,
          { method: 'PUT', parts: partsOf(j.f, off, len), localAddress });
        expect(`chunk ${j.f.name}@${off}`, res, 204);
      }
      if (--j.left === 0) {
        const res = await send(agent, r.port, `${base}finish?id=${encodeURIComponent(id)}`, { method: 'POST', localAddress });
        expect(`finish ${j.f.name}`, res, 200);
        results.push({ f: j.f, saved: res.json.saved, skip: res.json.skip === true });
      }
    }
  };
  try {
    await Promise.all(Array.from({ length: lanes }, lane));
  } catch (e) {
    failures.push(e.message);
  } finally {
    agent.destroy();
  }
}

// ---- measuring ----
const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)] : NaN;
};
const median = (xs) => quantile(xs, 0.5);

function procSample(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (k) => Number((text.match(new RegExp(`^${k}:\\s+(\\d+)`, 'm')) || [])[1] || 0);
  let fds = 0;
  try { fds = fs.readdirSync(`/proc/${pid}/fd`).length; } catch { /* gone */ }
  return { threads: field('Threads'), rssKiB: field('VmRSS'), hwmKiB: field('VmHWM'), fds };
}

// The status polls run on a thread of their own: the phones keep this thread busy, and the time an
// answer waited here to be read is not the receiver's. Polls `count` times, or until stop().
const pollerSource = `
const { parentPort, workerData } = require('node:worker_threads');
const http = require('node:http');
const { port, pollMs, count, flag } = workerData;
const stop = new Int32Array(flag);
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const get = () => new Promise((ok, fail) => {
  const q = http.get({ host: '127.0.0.1', port, path: '/local/status', agent, headers: { Host: '127.0.0.1:' + port } },
    (res) => { res.resume(); res.on('end', () => ok(res.statusCode)); res.on('error', fail); });
  q.on('error', fail);
});
(async () => {
  const times = [];
  while (!Atomics.load(stop, 0) && !(count && times.length >= count)) {
    const t0 = process.hrtime.bigint();
    const status = await get();
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    if (status !== 200) throw new Error('status: ' + status);
    await new Promise((z) => setTimeout(z, pollMs));
  }
  agent.destroy();
  parentPort.postMessage(times);
})();
`;

function poller(r, count = 0) {
  const flag = new SharedArrayBuffer(4);
  const worker = new Worker(pollerSource, { eval: true, workerData: { port: r.port, pollMs, count, flag } });
  const done = new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  return { done, stop: () => Atomics.store(new Int32Array(flag), 0, 1) };
}

function walk(dir, out = []) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walk(p, out);
    else out.push(p);
  }
  return out;
}

async function round(n) {
  const home = fs.mkdtempSync(path.join(benchTmp, 'pelorin-load-'));
  const r = new Receiver({ home, command: path.join(build, 'bin', 'pelorin') });
  await r.start();
  const problems = [];
  try {
    const pid = r.proc.pid;
    const idle = await poller(r, 30).done;
    const idleProc = procSample(pid);

    const samples = [];
    const sampler = setInterval(() => { try { samples.push(procSample(pid)); } catch { /* ended */ } }, 50);
    const results = [];
    const failures = [];
    const polling = poller(r);
    const t0 = process.hrtime.bigint();
    await Promise.all(Array.from({ length: phones }, (_, p) => phone(r, p, results, failures)));
    const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
    polling.stop();
    const busy = await polling.done;
    clearInterval(sampler);
    const last = procSample(pid);
    problems.push(...failures.slice(0, 5));

    // What the phones sent, by content.
    const all = [];
    for (let p = 0; p < phones; ++p) for (let k = 0; k < filesPerPhone; ++k) all.push(plan(p, k));
    const digests = new Map();
    for (const f of all) if (!digests.has(f.key)) digests.set(f.key, digestOf(f));
    const sentBytes = all.reduce((s, f) => s + f.size, 0);

    // What the receiver holds.
    const onDisk = new Map();  // path relative to the place -> digest
    for (const file of walk(r.place)) {
      const rel = path.relative(r.place, file);
      if (rel === 'Pelorin log.txt') continue;
      onDisk.set(rel, crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex'));
    }
    const diskDigests = new Set(onDisk.values());
    const kept = results.filter((x) => !x.skip);
    const dropped = results.filter((x) => x.skip);
    if (results.length !== all.length) problems.push(`${results.length} of ${all.length} files finished`);
    const keptRels = new Map();
    for (const x of kept) {
      const rel = [...onDisk.keys()].find((k) => path.basename(k) === x.saved && !keptRels.has(k));
      if (!rel) { problems.push(`saved ${x.saved} is not on disk`); continue; }
      keptRels.set(rel, x);
      if (onDisk.get(rel) !== digests.get(x.f.key)) problems.push(`${rel} differs from what phone ${x.f.p} sent`);
    }
    for (const rel of onDisk.keys()) if (!keptRels.has(rel)) problems.push(`${rel} is on disk but was never answered "saved"`);
    for (const x of dropped) {
      if (x.f.size === 0) problems.push(`an empty file was dropped as a duplicate (phone ${x.f.p})`);
      if (!diskDigests.has(digests.get(x.f.key))) problems.push(`phone ${x.f.p}'s ${x.f.name} was dropped but its content is not kept`);
    }
    // Copies of one content kept more than once (a missed duplicate; never a loss).
    const copies = new Map();
    for (const x of kept) if (x.f.size > 0) copies.set(x.f.key, (copies.get(x.f.key) || 0) + 1);
    const missed = [...copies.values()].reduce((s, c) => s + c - 1, 0);
    if (missed) problems.push(`${missed} duplicate copies were kept`);

    const status = (await r.request('/local/status')).json;
    const keptBytes = kept.reduce((s, x) => s + x.f.size, 0);
    const want = { files: kept.length, bytes: keptBytes, skipped: dropped.length, inProgress: 0, phones };
    for (const [k, v] of Object.entries(want)) if (status[k] !== v) problems.push(`status ${k} is ${status[k]}, expected ${v}`);
    const recentWant = Math.min(200, kept.length);
    if ((status.recent || []).length !== recentWant) problems.push(`status recent holds ${(status.recent || []).length}, expected ${recentWant}`);

    const peak = (k) => Math.max(idleProc[k], last[k], ...samples.map((s) => s[k]));
    return {
      n, seconds, sentBytes, files: all.length, kept: kept.length, dropped: dropped.length, missed,
      idleMedian: median(idle), idleP99: quantile(idle, 0.99), busyMedian: median(busy), busyP99: quantile(busy, 0.99),
      busyMax: Math.max(...busy), polls: busy.length,
      idleThreads: idleProc.threads, peakThreads: peak('threads'), idleRss: idleProc.rssKiB, peakRss: Math.max(last.hwmKiB, peak('rssKiB')),
      peakFds: peak('fds'), problems,
    };
  } finally {
    await r.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

const load = () => os.loadavg().map((x) => x.toFixed(1)).join(' ');
const out = [];
for (let n = 1; n <= rounds; ++n) {
  const before = load();
  const x = await round(n);
  out.push(x);
  console.log(`round ${n}: ${x.files} files (${(x.sentBytes / 1048576).toFixed(0)} MiB) from ${phones} phones in ` +
    `${x.seconds.toFixed(2)} s (${(x.sentBytes / 1048576 / x.seconds).toFixed(0)} MiB/s); kept ${x.kept}, dropped ${x.dropped}; ` +
    `status poll median ${x.busyMedian.toFixed(1)} ms, p99 ${x.busyP99.toFixed(1)} ms, max ${x.busyMax.toFixed(1)} ms ` +
    `(${x.polls} polls; idle ${x.idleMedian.toFixed(1)} / ${x.idleP99.toFixed(1)} ms); threads ${x.idleThreads} -> ${x.peakThreads}; ` +
    `RSS ${(x.idleRss / 1024).toFixed(0)} -> ${(x.peakRss / 1024).toFixed(0)} MiB; open files ${x.peakFds}; load ${before}`);
  for (const p of x.problems) console.log(`  PROBLEM: ${p}`);
}
const m = (k) => median(out.map((x) => x[k]));
console.log(`\nmedian of ${rounds} rounds (${os.cpus().length} processors, load now ${load()}):`);
console.log(`  ${phones} phones x ${filesPerPhone} files: ${m('seconds').toFixed(2)} s, ${(out[0].sentBytes / 1048576 / m('seconds')).toFixed(0)} MiB/s`);
console.log(`  status poll under load: median ${m('busyMedian').toFixed(1)} ms, 99th percentile ${m('busyP99').toFixed(1)} ms` +
  ` (idle baseline ${m('idleMedian').toFixed(1)} / ${m('idleP99').toFixed(1)} ms: ${(m('busyMedian') / m('idleMedian')).toFixed(1)}x / ${(m('busyP99') / m('idleP99')).toFixed(1)}x)`);
console.log(`  receiver peak: ${m('peakThreads')} threads (idle ${m('idleThreads')}), ${(m('peakRss') / 1024).toFixed(0)} MiB resident (idle ${(m('idleRss') / 1024).toFixed(0)} MiB), ${m('peakFds')} open files`);
const bad = out.some((x) => x.problems.length);
console.log(bad ? 'checks: FAILED' : 'checks: every file byte-identical, only equal content dropped, counters exact');
process.exit(bad ? 1 : 0);
