// The icon every page links, fetched from the real receiver the way each page's visitor fetches
// it: the window on this computer, a phone and an old computer on the network. No page load meets
// a 404 for its icon.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Receiver, request } from '../lib/receiver.mjs';

const code = '441350';

test('each page links the icon, and the receiver serves every link to whoever loads that page', async (t) => {
  const r = new Receiver();
  fs.mkdirSync(r.settings, { recursive: true });
  fs.writeFileSync(path.join(r.settings, 'computer-code.txt'), code);
  t.after(() => r.stop());
  await r.start();
  const network = { host: `192.168.1.20:${r.port}` };
  const pages = [
    { name: 'the window', path: '/', opts: {} },
    { name: 'the phone page', path: `/p/${r.token}/`, opts: network },
    { name: 'the old-computer page', path: `/c/${code}/`, opts: network },
  ];
  const types = { '.ico': 'image/x-icon', '.png': 'image/png' };
  for (const page of pages) {
    const html = await request(r.port, page.path, page.opts);
    assert.equal(html.status, 200, page.name);
    const links = [...html.body.matchAll(/<link rel="(icon|apple-touch-icon)" href="([^"]+)"/g)].map((m) => m[2]);
    assert.deepEqual(links, ['/favicon.ico', '/apple-touch-icon.png'], page.name);
    for (const link of links) {
      const icon = await request(r.port, link, page.opts);
      assert.equal(icon.status, 200, `${page.name}: ${link}`);
      assert.equal(icon.headers['content-type'], types[path.extname(link)], link);
      assert.ok(icon.buf.length > 100, link);
    }
  }
  // The bytes are the icon: an .ico with seven sizes and a PNG.
  const ico = (await request(r.port, '/favicon.ico', network)).buf;
  assert.deepEqual([ico.readUInt16LE(0), ico.readUInt16LE(2), ico.readUInt16LE(4)], [0, 1, 7]);
  const png = (await request(r.port, '/apple-touch-icon.png', network)).buf;
  assert.ok(png.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])));
  // Nobody loading a page was turned away or logged as a wrong address.
  assert.doesNotMatch(r.logText(), /favicon|apple-touch-icon/);
});
