// Sending from anywhere end to end on loopback: the receiver, our relay and the companion client.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { fakeRouter } from '../lib/fake_router.mjs';
import { Receiver, freePort, repo, tempDir, until, underWine } from '../lib/receiver.mjs';

const bin = (name) => path.join(repo, 'build', 'bin', name);
const run = promisify(execFile);

async function startRelay(port, state, ...extra) {
  const proc = spawn(bin('pelorin-relay'), ['--listen', `127.0.0.1:${port}`, '--state', state, ...extra], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  await until(() => out.includes('listening'), 10000, 'relay listening');
  return { proc, log: () => out, stop: () => new Promise((r) => { proc.once('exit', r); proc.kill(); }) };
}

async function away(state, ...args) {
  try {
    const { stdout } = await run(bin('pelorin-away'), ['--state', state, ...args], { maxBuffer: 1 << 20 });
    return { code: 0, out: stdout };
  } catch (e) {
    return { code: e.code, out: e.stdout + e.stderr };
  }
}

async function awayStatus(r) {
  return (await r.request('/local/away')).json;
}

test('a phone paired by invite sends sealed files through our relay, survives a relay restart, and is refused once removed', { skip: underWine }, async () => {
  const relayPort = await freePort();
  const work = tempDir('pelorin-away-');
  const relayState = path.join(work, 'relay-homes.json');
  let relay = await startRelay(relayPort, relayState);
  const router = await fakeRouter({ ip: '203.0.113.7', firstFree: 8769 });
  const directPort = await freePort();
  const r = new Receiver({ env: { PL_RELAY: `http://127.0.0.1:${relayPort}/`, PELORIN_UPNP_DESC: router.url, PELORIN_DIRECT_PORT: String(directPort) } });
  await r.start();
  try {
    // Nothing in use yet: no tunnel and no router asked.
    assert.equal((await awayStatus(r)).online, false);
    assert.equal(router.mapped.length, 0);

    const invite = await r.request('/local/away?do=invite', { method: 'POST' });
    const link = invite.json.link;
    assert.match(link, new RegExp(`^http://127\\.0\\.0\\.1:${relayPort}/invite#c=[0-9a-f]{24}&h=[0-9a-f]{32}&k=[A-Za-z0-9_-]{43}&n=`));
    await until(async () => (await awayStatus(r)).online, 10000, 'tunnel up');
    assert.equal(fs.statSync(relayState).mode & 0o777, 0o600);

    const state = path.join(work, 'phone.json');
    const paired = await away(state, 'pair', link, '--name', 'Test phone');
    assert.equal(paired.code, 0, paired.out);
    assert.equal(fs.statSync(state).mode & 0o777, 0o600);
    const st = await awayStatus(r);
    assert.equal(st.phones.length, 1);
    assert.equal(st.phones[0].name, 'Test phone');
    assert.equal(st.phones[0].invited, true);
    // The same invite twice is refused.
    const again = await away(path.join(work, 'other.json'), 'pair', link);
    assert.equal(again.code, 1);
    assert.match(again.out, /This invite has expired or was already used/);

    const files = { 'big.bin': crypto.randomBytes(10 << 20), 'empty.jpg': Buffer.alloc(0), 'small.jpg': crypto.randomBytes(1234) };
    const names = Object.keys(files).map((n) => { const p = path.join(work, n); fs.writeFileSync(p, files[n]); return p; });
    const sent = await away(state, 'send', ...names);
    assert.equal(sent.code, 0, sent.out);
    assert.equal(sent.out.trim().split('\n').length, 3);
    const day = () => fs.readdirSync(r.place).filter((d) => /^\d{4}-\d\d-\d\d$/.test(d)).map((d) => path.join(r.place, d))[0];
    for (const [n, data] of Object.entries(files)) assert.ok(fs.readFileSync(path.join(day(), n)).equals(data), n);

    // The relay never saw a key or a body: its log names homes only.
    assert.doesNotMatch(relay.log(), /big\.bin|small\.jpg/);

    // The relay dies and comes back: the receiver reconnects and the phone sends again.
    await relay.stop();
    await until(async () => !(await awayStatus(r)).online, 10000, 'tunnel down');
    relay = await startRelay(relayPort, relayState);
    await until(async () => (await awayStatus(r)).online, 15000, 'tunnel up again');
    fs.writeFileSync(path.join(work, 'later.jpg'), 'later');
    const later = await away(state, 'send', path.join(work, 'later.jpg'));
    assert.equal(later.code, 0, later.out);

    // The free route: the router refused 8766-8768 and forwarded 8769 to the listener.
    await until(() => router.mapped.length > 0, 10000, 'port mapped');
    assert.deepEqual(router.mapped[0], { port: 8769, internal: directPort });
    const direct = await away(state, 'direct');
    assert.equal(direct.code, 0, direct.out);
    assert.equal(direct.out.trim(), '203.0.113.7:8769');
    // Straight to the listener, as a phone would reach it through the router.
    const phoneState = JSON.parse(fs.readFileSync(state, 'utf8'));
    phoneState.direct = [`127.0.0.1:${directPort}`];
    fs.writeFileSync(state, JSON.stringify(phoneState), { mode: 0o600 });
    fs.writeFileSync(path.join(work, 'direct.jpg'), 'straight');
    const straight = await away(state, 'send', '--direct', path.join(work, 'direct.jpg'));
    assert.equal(straight.code, 0, straight.out);
    assert.equal(fs.readFileSync(path.join(day(), 'direct.jpg'), 'utf8'), 'straight');

    // Removed: the plain refusal, exit 1.
    await r.request(`/local/away?do=remove&id=${phoneState.id}`, { method: 'POST' });
    const refused = await away(state, 'send', path.join(work, 'later.jpg'));
    assert.equal(refused.code, 1);
    assert.equal(refused.out.trim(), "This phone isn't paired with this computer any more. Pair it again at home.");
  } finally {
    await r.stop();
    await relay.stop();
    router.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
});

test('pairing at home through the phone address', { skip: underWine }, async () => {
  const r = new Receiver({ env: { AMBREL_TEST_TOKEN: 'abcdef0123' } });
  await r.start();
  const work = tempDir('pelorin-away-');
  try {
    const state = path.join(work, 'phone.json');
    const paired = await away(state, 'pair', `http://127.0.0.1:${r.port}/p/abcdef0123/`, '--name', '   ');
    assert.equal(paired.code, 0, paired.out);
    const st = await awayStatus(r);
    assert.equal(st.phones[0].name, 'iPhone');
    assert.equal(st.phones[0].invited, false);
  } finally {
    await r.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
});

test('a home over its daily allowance on the relay: the phone is told how much and when sending goes on', { skip: underWine }, async () => {
  const relayPort = await freePort();
  const work = tempDir('pelorin-away-');
  const relay = await startRelay(relayPort, path.join(work, 'relay-homes.json'), '--mib-per-day', '1');
  const r = new Receiver({ env: { PL_RELAY: `http://127.0.0.1:${relayPort}/` } });
  await r.start();
  try {
    const link = (await r.request('/local/away?do=invite', { method: 'POST' })).json.link;
    await until(async () => (await awayStatus(r)).online, 10000, 'tunnel up');
    const state = path.join(work, 'phone.json');
    assert.equal((await away(state, 'pair', link)).code, 0);
    const small = path.join(work, 'small.jpg');
    fs.writeFileSync(small, crypto.randomBytes(300 << 10));
    const sent = await away(state, 'send', small);
    assert.equal(sent.code, 0, sent.out);
    const big = path.join(work, 'big.mov');
    fs.writeFileSync(big, crypto.randomBytes(8 << 20));  // a whole 4 MiB piece still on its way when refused
    const over = await away(state, 'send', big);
    assert.equal(over.code, 1);
    assert.equal(over.out.trim(), "this computer has sent 1 MiB through this relay today, as much as it allows; " +
      "sending through it goes on in 24 h (or send from home, or through the computer's own free route)");
    // The big file is not called saved (its start waits as a ".partial" to carry on); what came before is whole.
    const day = fs.readdirSync(r.place).filter((d) => /^\d{4}-\d\d-\d\d$/.test(d)).map((d) => path.join(r.place, d))[0];
    assert.deepEqual(fs.readdirSync(day).filter((n) => !n.endsWith('.partial')), ['small.jpg']);
    assert.ok(fs.readFileSync(path.join(day, 'small.jpg')).equals(fs.readFileSync(small)));
  } finally {
    await r.stop();
    await relay.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
});
