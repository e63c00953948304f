// Screenshots of each page in each engine at a phone's size and a laptop's, for a person to look
// at (not part of the test run). Usage: PELORIN_BIN=build/bin/pelorin node tests/browser/screenshots.mjs [dir]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Receiver } from '../lib/receiver.mjs';
import { openEngine } from '../lib/engines.mjs';

const dir = process.argv[2] || fs.mkdtempSync(path.join(os.tmpdir(), 'pelorin-shots-'));
const code = '441350';
const sizes = [[390, 844], [1280, 800]];
const closers = [];
const t = { after: (fn) => closers.push(fn) };

async function chromiumEngine() {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  closers.push(() => browser.close());
  const page = await browser.newPage();
  return {
    goto: (url) => page.goto(url),
    size: (w, h) => page.setViewportSize({ width: w, height: h }),
    shot: (file) => page.screenshot({ path: file }),
  };
}

const r = new Receiver();
fs.mkdirSync(r.settings, { recursive: true });
fs.writeFileSync(path.join(r.settings, 'computer-code.txt'), code);
await r.start();
try {
  const pages = { phone: r.phoneURL, computer: `http://127.0.0.1:${r.port}/${code}`, desktop: `http://localhost:${r.port}/` };
  for (const engine of ['chromium', 'firefox', 'webkit']) {
    const b = engine === 'chromium' ? await chromiumEngine() : await openEngine(t, engine);
    for (const [name, url] of Object.entries(pages)) {
      for (const [w, h] of sizes) {
        await b.size(w, h);
        await b.goto(url);
        await new Promise((ok) => setTimeout(ok, 1500));
        await b.shot(path.join(dir, `${name}-${engine}-${w}x${h}.png`));
      }
    }
  }
} finally {
  for (const c of closers.reverse()) await Promise.resolve(c()).catch(() => {});
  await r.stop();
}
console.log(dir);
