// The upload protocol against the real receiver: many senders at once, a piece cut off on the
// wire, and an upload id carried over a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { Receiver, request, tempDir, until } from '../lib/receiver.mjs';

const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');

// One request over the given agent (keep-alive connections are reused, as a browser does).
function call(port, agent, p, { method = 'POST', body } = {}) {
  return request(port, p, { method, body, agent });
}

// Runs fn over items with at most `width` calls in flight.
async function pool(items, width, fn) {
  let next = 0;
  await Promise.all(Array.from({ length: width }, async () => {
    while (next < items.length) await fn(items[next++]);
  }));
}

function shuffle(a) {
  for (let i = a.length - 1; i > 0; i--) {
    const j = crypto.randomInt(i + 1);
    [a[i], a[j]] = [a[j], a[i]];
  }
  return a;
}

function dayFolder(place) {
  const days = fs.readdirSync(place).filter((n) => /^\d{4}-\d\d-\d\d$/.test(n));
  assert.equal(days.length, 1, `day folders: ${days}`);
  return path.join(place, days[0]);
}

async function status(r) {
  const s = await r.request('/local/status');
  assert.equal(s.status, 200);
  return s.json;
}

test('many senders, many pieces in any order: every file arrives byte for byte', async () => {
  const r = await new Receiver().start();
  try {
    const base = `/p/${r.token}/`;
    const piece = 1 << 20;
    const senders = 8;
    const names = ['IMG_0001.JPG', 'IMG_0002.JPG', 'VID_0003.MP4', 'notes'];
    const arrived = [];
    await Promise.all(Array.from({ length: senders }, async (_, sender) => {
      const agent = new http.Agent({ keepAlive: true, maxSockets: 6 });
      try {
        // Each sender sends the same names, so every name is chosen by several starts at once.
        for (const [k, name] of names.entries()) {
          const size = sender === 0 && k === 0 ? 0 : crypto.randomInt(1, 5 * piece + 54321);
          const data = crypto.randomBytes(size);
          const modified = 1_600_000_000_000 + sender * 1000 + k;
          const s = await call(r.port, agent, `${base}start`, { body: JSON.stringify({ name, size, modified }) });
          assert.equal(s.status, 200, s.body);
          const id = s.json.id;
          const offsets = [];
          for (let off = 0; off < size; off += piece) offsets.push(off);
          if (offsets.length > 1) offsets.push(offsets[crypto.randomInt(offsets.length)]);  // one piece twice
          await pool(shuffle(offsets), 6, async (off) => {
            const c = await call(r.port, agent, `${base}chunk?id=${encodeURIComponent(id)}&off=${off}`, {
              method: 'PUT',
              body: data.subarray(off, Math.min(off + piece, size)),
            });
            assert.equal(c.status, 204, `${name} piece ${off}: ${c.body}`);
          });
          const f = await call(r.port, agent, `${base}finish?id=${encodeURIComponent(id)}`);
          assert.equal(f.status, 200, f.body);
          assert.equal(f.json.skip, undefined);
          arrived.push({ name, saved: f.json.saved, size, hash: sha256(data), modified });
        }
      } finally {
        agent.destroy();
      }
    }));

    const day = dayFolder(r.place);
    const twins = (n) => {
      const dot = n.lastIndexOf('.');
      const [stem, ext] = dot < 0 ? [n, ''] : [n.slice(0, dot), n.slice(dot)];
      return [n, ...Array.from({ length: senders - 1 }, (_, i) => `${stem} (${i + 2})${ext}`)];
    };
    assert.deepEqual(fs.readdirSync(day).sort(), names.flatMap(twins).sort());
    for (const name of names) {
      assert.deepEqual(arrived.filter((a) => a.name === name).map((a) => a.saved).sort(), twins(name).sort());
    }
    for (const a of arrived) {
      const file = path.join(day, a.saved);
      const content = fs.readFileSync(file);
      assert.equal(content.length, a.size, a.saved);
      assert.equal(sha256(content), a.hash, `${a.saved} differs from what was sent`);
      assert.equal(fs.statSync(file).mtimeMs, a.modified, a.saved);
    }

    const st = await status(r);
    assert.equal(st.files, arrived.length);
    assert.equal(st.bytes, arrived.reduce((n, a) => n + a.size, 0));
    assert.equal(st.inProgress, 0);
    assert.equal(st.skipped, 0);
    assert.equal(st.recent.length, arrived.length);
    await until(() => (r.logText().match(/ saved \S+\/.* \(\d+ bytes\)\n/g) || []).length === arrived.length,
      10000, 'a "saved" line per file');
  } finally {
    await r.stop();
  }
});

test('a piece cut off on the wire counts nothing and can be sent again', async () => {
  const r = await new Receiver().start();
  try {
    const base = `/p/${r.token}/`;
    const data = crypto.randomBytes(2 << 20);
    const s = await request(r.port, `${base}start`, {
      method: 'POST', body: JSON.stringify({ name: 'cut.jpg', size: data.length }),
    });
    const id = s.json.id;

    const sock = net.connect(r.port, '127.0.0.1');
    await new Promise((res) => sock.once('connect', res));
    sock.write(`PUT ${base}chunk?id=${id}&off=0 HTTP/1.1\r\nHost: 127.0.0.1:${r.port}\r\n` +
      `Content-Length: ${data.length}\r\n\r\n`);
    sock.write(data.subarray(0, 1 << 20));
    sock.end();
    await until(() => r.stdout.includes('error 400: piece interrupted: unexpected EOF'), 10000, 'the cut piece');
    sock.destroy();

    const early = await request(r.port, `${base}finish?id=${id}`, { method: 'POST' });
    assert.equal(early.status, 409);
    assert.equal(early.body, `{"error":"missing pieces: have 0 of ${data.length} bytes"}\n`);
    const again = await request(r.port, `${base}chunk?id=${id}&off=0`, { method: 'PUT', body: data });
    assert.equal(again.status, 204);
    const f = await request(r.port, `${base}finish?id=${id}`, { method: 'POST' });
    assert.equal(f.body, '{"saved":"cut.jpg"}\n');
    assert.equal(sha256(fs.readFileSync(path.join(dayFolder(r.place), 'cut.jpg'))), sha256(data));
  } finally {
    await r.stop();
  }
});

test('an upload id carried over a restart names no upload', async () => {
  const home = tempDir();
  const first = await new Receiver({ home }).start();
  let id;
  const base = `/p/${first.token}/`;
  try {
    const s = await request(first.port, `${base}start`, {
      method: 'POST', body: JSON.stringify({ name: 'a.jpg', size: 8 }),
    });
    id = s.json.id;
    assert.equal((await request(first.port, `${base}chunk?id=${id}&off=0`, { method: 'PUT', body: 'abcd' })).status, 204);
  } finally {
    await first.stop();
  }

  const second = await new Receiver({ home }).start();
  try {
    assert.equal(second.token, first.token);
    const unknown = '{"error":"unknown upload"}\n';
    const c = await request(second.port, `${base}chunk?id=${id}&off=4`, { method: 'PUT', body: 'efgh' });
    assert.equal(c.status, 400);
    assert.equal(c.body, unknown);
    const f = await request(second.port, `${base}finish?id=${id}`, { method: 'POST' });
    assert.equal(f.status, 400);
    assert.equal(f.body, unknown);

    const again = await request(second.port, `${base}start`, {
      method: 'POST', body: JSON.stringify({ name: 'a.jpg', size: 8 }),
    });
    assert.equal(again.status, 200);
    assert.notEqual(again.json.id, id);
    const st = await status(second);
    assert.equal(st.inProgress, 1);
    assert.equal(st.files, 0);
  } finally {
    await second.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
});
