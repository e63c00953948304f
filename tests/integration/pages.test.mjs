// The three pages as the receiver serves them, each assembled at build time from its parts: every
// part is in (no include line is left), every script in them compiles, and the sending script the
// phone's and the old computer's pages share carries the receiver's own sizes and counts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { Receiver, repo, request } from '../lib/receiver.mjs';

const code = '441350';

async function started(t) {
  const r = new Receiver();
  fs.mkdirSync(r.settings, { recursive: true });
  fs.writeFileSync(path.join(r.settings, 'computer-code.txt'), code);
  t.after(() => r.stop());
  await r.start();
  return r;
}

// Each page and how it is asked for: the phone and the old computer from another address on the
// network, the window from this computer.
function pages(r) {
  const other = { host: `192.168.1.20:${r.port}`, localAddress: '127.0.0.2' };
  return [
    ['phone', () => request(r.port, new URL(r.phoneURL).pathname, other)],
    ['old computer', () => request(r.port, `/c/${code}/`, other)],
    ['window', () => r.request('/')],
  ];
}

const scripts = (html) => [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);

// A constant of common/protocol.h, such as kPiece.
function protocol(name) {
  const header = fs.readFileSync(path.join(repo, 'common', 'protocol.h'), 'utf8');
  const m = header.match(new RegExp(`\\b${name} = ([0-9']+);`));
  assert.ok(m, `${name} in common/protocol.h`);
  return Number(m[1].replaceAll("'", ''));
}

test('every page is served whole: its parts are in and each of its scripts compiles', async (t) => {
  const r = await started(t);
  for (const [name, get] of pages(r)) {
    const page = await get();
    assert.equal(page.status, 200, name);
    assert.ok(!page.body.includes('<!-- include'), `${name}: every part is put in`);
    assert.ok(!page.body.includes('{{'), `${name}: every placeholder is filled in`);
    const all = scripts(page.body);
    assert.ok(all.length > 0, `${name}: it has its scripts`);
    for (const [i, text] of all.entries()) {
      assert.doesNotThrow(() => new vm.Script(text, { filename: `${name} script ${i + 1}` }), `${name} script ${i + 1}`);
    }
  }
});

test('the phone and the old computer send with the receiver\'s own piece size, one-request limit and tries', async (t) => {
  const r = await started(t);
  const want = { PIECE: protocol('kPiece'), ONE_LIMIT: protocol('kOneLimit'), TRIES: protocol('kAttempts') };
  for (const [name, get] of pages(r).slice(0, 2)) {
    const all = scripts((await get()).body);
    const shared = all.filter((s) => /^var Send = /m.test(s));
    assert.equal(shared.length, 1, `${name}: the sending script once`);
    assert.ok(all.indexOf(shared[0]) < all.length - 1, `${name}: the sending script comes before the page's own`);
    const context = vm.createContext({ location: { pathname: '/p/x/' } });
    vm.runInContext(`${shared[0]}\nthis.Send = Send;`, context);
    const { PIECE, ONE_LIMIT, TRIES } = context.Send;
    assert.deepEqual({ PIECE, ONE_LIMIT, TRIES }, want, name);
  }
});
