// The phone route against the real receiver: the page, refused tokens, phones seen from two
// addresses, picker beacons, the log and ping endpoints, and sub-paths no one takes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Receiver, request, until } from '../lib/receiver.mjs';

const expired = 'This link has expired. Scan the QR code on the computer again.\n';
// Letters and digits, so that a change of case makes a different token.
const token = 'abcdef0123';

// One request from a chosen loopback source address, as a phone on its own address would.
function phoneCall(port, p, { from = '127.0.0.1', method = 'GET', body, ua = 'TestPhone/1.0' } = {}) {
  return request(port, p, { method, body, host: `192.168.1.20:${port}`, headers: { 'User-Agent': ua }, localAddress: from });
}

async function started(t) {
  const r = new Receiver({ env: { AMBREL_TEST_TOKEN: token } });
  t.after(() => r.stop());
  await r.start();
  assert.equal(r.token, token);
  return r;
}

const status = async (r) => (await r.request('/local/status')).json;
const logLines = (r, re) => r.logText().split('\n').filter((l) => re.test(l));

test('the page is served at the phone address with its closing "/" only', async (t) => {
  const r = await started(t);
  const page = await phoneCall(r.port, `/p/${token}/`);
  assert.equal(page.status, 200);
  assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
  assert.equal(page.headers['cache-control'], 'no-store');
  assert.ok(!page.body.includes('{{VER}}'), 'every version placeholder is filled in');
  assert.match(page.body, /<title>Pelorin 40<\/title>/);
  assert.equal(page.body, (await phoneCall(r.port, r.phoneURL.replace(/^http:\/\/[^/]+/, ''))).body);

  const refused = [
    ['no closing "/"', `/p/${token}`],
    ['token in upper case', `/p/${token.toUpperCase()}/`],
    ['one letter in upper case', `/p/A${token.slice(1)}/ping`],
    ['token with a character more', `/p/${token}0/`],
    ['token cut short', `/p/${token.slice(0, 9)}/`],
    ['no token', '/p/'],
    ['empty token', '/p//ping'],
    ['upload start under a wrong token', '/p/0123456789/start'],
  ];
  for (const [name, p] of refused) {
    for (const method of ['GET', 'POST']) {
      const res = await phoneCall(r.port, p, { method, body: method === 'POST' ? '{"name":"a.jpg","size":1}' : undefined });
      assert.equal(res.status, 403, `${name} ${method}`);
      assert.equal(res.body, expired, `${name} ${method}`);
      assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8', name);
    }
    const refusals = () => r.logText().split('\n')
      .filter((l) => /old or wrong code used from 127\.0\.0\.1:\d+: /.test(l) && l.endsWith(`: ${p}`));
    await until(() => refusals().length === 2, 5000, `the refusal of ${name} in the log`);
  }
  const s = await status(r);
  assert.equal(s.phones, 1, 'refused requests do not count as phones');
  assert.equal(s.inProgress, 0);
  assert.equal(logLines(r, /phone connected/).length, 1);
});

test('sub-paths other than the known ones are declined with 404 and start nothing', async (t) => {
  const r = await started(t);
  for (const sub of ['start/', 'START', 'finish/', 'pings', 'log/', 'chunk/x', 'away-info/', 'p']) {
    const res = await phoneCall(r.port, `/p/${token}/${sub}`, { method: 'POST', body: '{"name":"IMG_1.JPG","size":5}' });
    assert.equal(res.status, 404, sub);
    assert.equal(res.body, '404 page not found\n', sub);
  }
  assert.equal((await status(r)).inProgress, 0);
  const walk = (d) => fs.readdirSync(d, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? walk(path.join(d, e.name)) : [e.name]));
  assert.deepEqual(walk(r.place).filter((n) => n !== 'Pelorin log.txt'), []);
  // The known upload sub-paths do reach the upload handlers.
  const get = await phoneCall(r.port, `/p/${token}/start`);
  assert.deepEqual([get.status, get.json], [405, { error: 'POST only' }]);
  const chunk = await phoneCall(r.port, `/p/${token}/chunk?id=nope&off=0`, { method: 'PUT', body: 'x' });
  assert.deepEqual([chunk.status, chunk.json], [400, { error: 'unknown upload' }]);
});

test('each phone address connects once; later requests log nothing more', async (t) => {
  const r = await started(t);
  assert.equal((await phoneCall(r.port, `/p/${token}/ping`, { from: '127.0.0.1', ua: 'PhoneA' })).status, 200);
  await until(() => logLines(r, /phone connected/).length === 1, 5000, 'the first phone');
  assert.equal((await status(r)).phones, 1);

  assert.equal((await phoneCall(r.port, `/p/${token}/`, { from: '127.0.0.2', ua: 'PhoneB (Android)' })).status, 200);
  for (const sub of ['', 'ping', 'log']) {
    await phoneCall(r.port, `/p/${token}/${sub}`, { from: '127.0.0.1', ua: 'PhoneA later', method: 'POST', body: 'hello' });
  }
  await phoneCall(r.port, `/p/${token}/ping`, { from: '127.0.0.2', ua: 'PhoneB later' });
  await until(() => logLines(r, /phone 127\.0\.0\.1 reported: hello$/).length === 1, 5000, 'the later requests');
  await until(() => logLines(r, /phone connected/).length === 2, 5000, 'the second phone');
  // Event lines are written in the order they were raised, and a request raises its own before it
  // is answered: once a report sent after every request above is in the log, any stray extra
  // "phone connected" would be there too.
  await phoneCall(r.port, `/p/${token}/log`, { from: '127.0.0.1', ua: 'PhoneA later', method: 'POST', body: 'checkpoint' });
  await until(() => logLines(r, /phone 127\.0\.0\.1 reported: checkpoint$/).length === 1, 5000, 'the checkpoint');
  assert.deepEqual(logLines(r, /phone connected/).map((l) => l.replace(/^\S+ \S+ /, '')), [
    'phone connected from 127.0.0.1 (PhoneA)',
    'phone connected from 127.0.0.2 (PhoneB (Android))',
  ]);
  assert.match(logLines(r, /phone connected/)[0], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d phone connected/);
  assert.equal((await status(r)).phones, 2);
});

test('picker beacons move the status in and out of "picking"', async (t) => {
  const r = await started(t);
  assert.equal((await status(r)).picking, false);
  const steps = [
    ['picker opened', true],
    ['picker returned 0 files (cancelled)', false],
    ['picker opened', true],
    ['send: something else', true],
    ['picker returned 3 files', false],
    ['picker returned', false],
    ['picker opened again', true],
    ['Picker returned 2 files', true],
    ['picker returned 2 files', false],
  ];
  for (const [text, picking] of steps) {
    const res = await phoneCall(r.port, `/p/${token}/log`, { method: 'POST', body: text });
    assert.equal(res.status, 204, text);
    assert.equal(res.body, '', text);
    assert.equal((await status(r)).picking, picking, text);
  }
  assert.equal(logLines(r, /phone 127\.0\.0\.1 reported: picker opened$/).length, 2);
});

test('"log" reads at most 2000 bytes of the body and writes a short cut of it', async (t) => {
  const r = await started(t);
  const head = 'picker opened ' + 'a'.repeat(1986);
  assert.equal(head.length, 2000);
  const cut = head.slice(0, 300) + '...';  // outside text never floods the log
  for (const [name, body, want] of [
    ['long body', head + 'TAIL'.repeat(5000), cut],
    ['exactly 2000', head, cut],
    ['short', 'send: Computer said 500 | Mozilla/5.0', 'send: Computer said 500 | Mozilla/5.0'],
  ]) {
    const res = await phoneCall(r.port, `/p/${token}/log`, { method: 'POST', body });
    assert.equal(res.status, 204, name);
    await until(() => r.logText().includes(want), 5000, name);
    const line = logLines(r, / reported: /).pop();
    assert.equal(line.replace(/^\S+ \S+ /, ''), `phone 127.0.0.1 reported: ${want}`, name);
  }
  assert.ok(!r.logText().includes('TAIL'));
  assert.equal((await phoneCall(r.port, `/p/${token}/ping`)).status, 200, 'the receiver still answers');
});

test('"ping" names this computer', async (t) => {
  const r = await started(t);
  for (const method of ['GET', 'POST', 'HEAD']) {
    const res = await phoneCall(r.port, `/p/${token}/ping`, { method });
    assert.equal(res.status, 200, method);
    if (method === 'HEAD') continue;
    assert.equal(res.body, `${JSON.stringify({ computer: os.hostname() })}\n`, method);
  }
});
