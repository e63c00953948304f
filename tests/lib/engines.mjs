// The pages in the other two engines: Firefox ESR over WebDriver BiDi (puppeteer-core; Debian has
// no geckodriver for classic WebDriver) and WebKitGTK through its own WebKitWebDriver (classic
// WebDriver, selenium-webdriver). Both are driven through one small surface, enough for the pages'
// main roads: open, read text, click, pick files, run a script. WebKitGTK draws on a screen, so it
// gets its own Xvfb.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import { freePort, tempDir, until } from './receiver.mjs';

export const engines = ['firefox', 'webkit'];

// Why an engine cannot run here (scripts/install-deps --test installs all of it), or '' when it can.
export function missing(engine) {
  const need = engine === 'firefox'
    ? [['/usr/bin/firefox-esr', 'firefox-esr'], ['puppeteer-core', 'npm puppeteer-core']]
    : [['/usr/bin/WebKitWebDriver', 'webkit2gtk-driver'], ['/usr/bin/Xvfb', 'xvfb'], ['selenium-webdriver', 'npm selenium-webdriver']];
  const gone = need.filter(([what]) => {
    if (what.startsWith('/')) return !fs.existsSync(what);
    try { import.meta.resolve(what); return false; } catch { return true; }
  });
  return gone.length ? `not installed: ${gone.map(([, name]) => name).join(', ')}` : '';
}

// An X display of its own, numbered by the server itself.
async function xvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1400x1000x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = await new Promise((ok, fail) => {
    let got = '';
    child.stdio[3].on('data', (d) => { got += d; if (got.includes('\n')) ok(':' + got.trim()); });
    child.once('exit', (c) => fail(new Error(`Xvfb ended with ${c}`)));
  });
  return { display, stop: () => child.kill() };
}

async function firefox({ width, height }) {
  const { default: puppeteer } = await import('puppeteer-core');
  const browser = await puppeteer.launch({
    browser: 'firefox', executablePath: '/usr/bin/firefox-esr', headless: true, protocol: 'webDriverBiDi',
    userDataDir: tempDir('pelorin-firefox-'),
    // Loopback only: no updates, no telemetry, no first-run pages.
    extraPrefsFirefox: { 'app.update.enabled': false, 'datareporting.policy.dataSubmissionEnabled': false,
      'network.captive-portal-service.enabled': false, 'network.connectivity-service.enabled': false },
  });
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  return {
    goto: (url) => page.goto(url),
    eval: (fn, ...args) => page.evaluate(fn, ...args),
    click: (sel) => page.$eval(sel, (e) => e.click()),
    pick: async (sel, files) => { const h = await page.$(sel); await h.uploadFile(...files); },
    size: (w, h) => page.setViewport({ width: w, height: h }),
    shot: (file) => page.screenshot({ path: file, fullPage: false }),
    close: () => browser.close(),
  };
}

async function webkit({ width, height }) {
  const { Builder, By } = await import('selenium-webdriver');
  const x = await xvfb();
  const port = await freePort();
  const driver = spawn('/usr/bin/WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'],
    { stdio: 'ignore', env: { ...process.env, DISPLAY: x.display } });
  const stop = () => { driver.kill(); x.stop(); };
  try {
    await until(() => new Promise((ok) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); ok(true); });
      s.on('error', () => ok(false));
    }), 10000, 'WebKitWebDriver');
    const d = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities({
      browserName: 'MiniBrowser',
      'webkitgtk:browserOptions': { binary: '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser', args: ['--automation'] },
    }).build();
    // The window's outer size: the page gets a little less, as a real window would.
    const size = (w, h) => d.manage().window().setRect({ width: w, height: h });
    await size(width, height);
    // Functions go over as their source, called with the arguments.
    const run = (fn, ...args) => d.executeScript(`return (${fn}).apply(null, arguments)`, ...args);
    return {
      goto: (url) => d.get(url),
      eval: run,
      click: (sel) => run((s) => document.querySelector(s).click(), sel),
      pick: async (sel, files) => {
        const input = await d.findElement(By.css(sel));
        await input.sendKeys(files.join('\n'));
      },
      size,
      shot: async (file) => fs.writeFileSync(file, Buffer.from(await d.takeScreenshot(), 'base64')),
      close: async () => { try { await d.quit(); } finally { stop(); } },
    };
  } catch (e) {
    stop();
    throw e;
  }
}

// A fresh browser of the engine, at the given size; closed when the test ends.
export async function openEngine(t, engine, { width = 1280, height = 800 } = {}) {
  const b = engine === 'firefox' ? await firefox({ width, height }) : await webkit({ width, height });
  t.after(() => b.close().catch(() => {}));
  b.text = (sel) => b.eval((s) => { const e = document.querySelector(s); return e ? e.textContent : null; }, sel);
  b.visible = (sel) => b.eval((s) => { const e = document.querySelector(s); return !!e && e.offsetParent !== null; }, sel);
  b.waitText = (sel, test, ms = 30000) => until(async () => {
    const got = await b.text(sel);
    return typeof test === 'string' ? got === test : test.test(got || '');
  }, ms, `${sel} to read ${test}`).catch(async (e) => { throw new Error(`${e.message}; it reads ${JSON.stringify(await b.text(sel))}`); });
  b.waitVisible = (sel, ms = 30000) => until(() => b.visible(sel), ms, `${sel} to show`);
  return b;
}
