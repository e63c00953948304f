// The photo viewer of the desktop page in headless Chromium on a library of 20,000 items made here
// (photos over 500 days, RAW pairs, videos, screenshots, copies in Duplicates), against the real
// receiver and its thumbnail helper. Prints, for a first look (no thumbnail made yet) and a second
// one (thumbnails cached):
//   first tiles   from the click on "Look at my photos" to the first tiles drawn, and to every
//                 tile of the first screen showing its thumbnail
//   scroll        the list scrolled to its end, a fixed distance each frame: long tasks (over
//                 50 ms, PerformanceObserver 'longtask'), frames slower than 50 ms, frame times
// Usage: node bench/viewer.mjs   (BUILD_DIR=build, BENCH_TMP=/tmp, ITEMS=20000, STEP=800 pixels a frame)
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.PELORIN_BIN ??= path.join(process.env.BUILD_DIR || path.join(repo, 'build'), 'bin', 'pelorin');
const { Receiver, until } = await import(path.join(repo, 'tests', 'lib', 'receiver.mjs'));
const { chromium } = await import(path.join(repo, 'tests', 'node_modules', 'playwright-core', 'index.mjs'));

const ITEMS = Number(process.env.ITEMS || 20000);
const STEP = Number(process.env.STEP || 800);
const PER_DAY = 40;
const DAY = 86400;
const NEWEST = Date.UTC(2025, 5, 1, 18, 0, 0) / 1000;
const work = fs.mkdtempSync(path.join(process.env.BENCH_TMP || '/tmp', 'pelorin-viewer-bench-'));
const flags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// A few pictures (1200 x 900, smooth, so they stay small on disk), a screenshot and a
// one-second clip; every item of the library is a copy of one of them with its own time.
function sources() {
  const src = path.join(work, 'src');
  fs.mkdirSync(src);
  const vips = (...a) => execFileSync('vips', a, { stdio: 'ignore' });
  const jpgs = [];
  for (let i = 0; i < 6; i++) {
    const f = path.join(src, `p${i}.jpg`);
    vips('sines', path.join(src, 's.v'), '1200', '900', '--hfreq', String(1 + i), '--vfreq', String(1 + (i % 3)));
    vips('linear', path.join(src, 's.v'), path.join(src, 'l.v'), '100', '128', '--uchar');
    vips('colourspace', path.join(src, 'l.v'), `${f}[Q=85]`, 'srgb');
    jpgs.push(fs.readFileSync(f));
  }
  vips('copy', path.join(src, 'p0.jpg'), path.join(src, 'shot.png'));
  const clip = path.join(src, 'clip.mp4');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=640x480:rate=10',
    '-t', '1', '-pix_fmt', 'yuv420p', clip]);
  const raw = Buffer.concat([Buffer.from('II*\0'), Buffer.alloc(4096, 7), jpgs[1]]);
  return { jpgs, png: fs.readFileSync(path.join(src, 'shot.png')), mp4: fs.readFileSync(clip), raw };
}

function makeLibrary(place) {
  const s = sources();
  const put = (rel, data, t) => {
    const f = path.join(place, rel);
    fs.mkdirSync(path.dirname(f), { recursive: true });
    fs.writeFileSync(f, data);
    fs.utimesSync(f, t, t);
  };
  let items = 0;
  for (let i = 0; items < ITEMS; i++) {
    const t = NEWEST - Math.floor(i / PER_DAY) * DAY - (i % PER_DAY) * 60;
    const folder = `From phone/${new Date(t * 1000).toISOString().slice(0, 7)}`;
    const n = String(i).padStart(6, '0');
    const r = i % 20;
    if (r === 0) put(`${folder}/VID_${n}.mp4`, s.mp4, t);
    else if (r === 1) put(`${folder}/Screenshot ${n}.png`, s.png, t);
    else if (r === 2) { put(`${folder}/DSC_${n}.NEF`, s.raw, t); put(`${folder}/DSC_${n}.JPG`, s.jpgs[1], t); }
    else if (r === 3) put(`Duplicates/${folder}/IMG_${n}.JPG`, s.jpgs[i % 6], t);
    else put(`${folder}/IMG_${n}.JPG`, s.jpgs[i % 6], t);
    items++;
  }
}

// Runs in the page: long tasks from the start, and the time of the click on "Look at my photos".
function watchPage() {
  window.__long = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__long.push({ at: e.startTime, ms: e.duration });
  }).observe({ type: 'longtask', buffered: true });
}

// Runs in the page: clicks "Look at my photos" and times the first tiles and the first screen of
// thumbnails, checking once a frame.
function firstLook() {
  return new Promise((done) => {
    const t0 = performance.now();
    let drawn = 0;
    document.getElementById('look').click();
    const check = () => {
      const now = performance.now();
      const tiles = [...document.querySelectorAll('#libList .ltile')];
      if (tiles.length && !drawn) drawn = now - t0;
      const seen = tiles.filter((t) => {
        const b = t.getBoundingClientRect();
        return b.bottom > 0 && b.top < innerHeight && b.right > 0 && b.left < innerWidth;
      });
      const shown = seen.every((t) => {
        const m = t.querySelector('img, video, .ph');
        return m && (m.matches('.ph') || (m.matches('img') ? m.complete && m.naturalWidth > 0 : m.readyState >= 2));
      });
      if (seen.length && shown) done({ drawn, shown: now - t0, onScreen: seen.length });
      else if (now - t0 > 120000) done({ drawn, shown: NaN, onScreen: seen.length });
      else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });
}

// Runs in the page: scrolls whatever scrolls by `step` pixels a frame until the whole list is
// drawn and its end is reached; returns the frame times and the long tasks meanwhile.
function scrollThrough(step) {
  return new Promise((done) => {
    const main = document.querySelector('main');
    const box = getComputedStyle(main).overflowY !== 'visible' ? main : document.scrollingElement;
    const t0 = performance.now();
    const frames = [];
    let last = t0;
    let still = 0;
    const tick = () => {
      const now = performance.now();
      frames.push(now - last);
      last = now;
      const before = box.scrollTop;
      box.scrollTop = before + step;
      still = box.scrollTop === before ? still + 1 : 0;
      if (still >= 30 || now - t0 > 300000) {
        const long = window.__long.filter((l) => l.at >= t0);
        done({ ms: now - t0, frames, long, tiles: document.querySelectorAll('#libList .ltile').length, height: box.scrollHeight });
      } else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(p * s.length))] : NaN;
};

const r = new Receiver({ home: path.join(work, 'home') });
let ctx;
try {
  await r.start();
  console.log(`making a library of ${ITEMS} items...`);
  makeLibrary(r.place);
  ctx = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: '/usr/bin/chromium', headless: true, args: flags, viewport: { width: 1280, height: 800 },
    timezoneId: 'UTC', locale: 'en-GB',
  });
  const page = ctx.pages()[0] || await ctx.newPage();
  await page.addInitScript(watchPage);
  for (const look of ['first look (no thumbnails yet)', 'second look (thumbnails cached)']) {
    await page.goto(`http://localhost:${r.port}/`);
    await until(() => page.evaluate(() => !!document.getElementById('look')), 15000, 'the page');
    const first = await page.evaluate(firstLook);
    const tiles = await page.evaluate(() => document.querySelectorAll('#libList .ltile').length);
    const scroll = await page.evaluate(scrollThrough, STEP);
    const longMs = scroll.long.map((l) => l.ms);
    console.log(`${look}:`);
    console.log(`  first tiles drawn ${first.drawn.toFixed(0)} ms, first screen of ${first.onScreen} thumbnails shown ` +
      `${first.shown.toFixed(0)} ms (${tiles} tiles drawn at first)`);
    console.log(`  scroll to the end (${STEP} px a frame): ${(scroll.ms / 1000).toFixed(1)} s, ${scroll.tiles} tiles, ` +
      `${scroll.height} px; long tasks ${longMs.length} (longest ${longMs.length ? Math.max(...longMs).toFixed(0) : 0} ms, ` +
      `${longMs.reduce((a, b) => a + b, 0).toFixed(0)} ms in all); frames ${scroll.frames.length}, ` +
      `median ${pct(scroll.frames, 0.5).toFixed(1)} ms, 95th ${pct(scroll.frames, 0.95).toFixed(1)} ms, ` +
      `over 50 ms ${scroll.frames.filter((f) => f > 50).length}`);
  }
} finally {
  if (ctx) await ctx.close().catch(() => {});
  await r.stop();
  fs.rmSync(work, { recursive: true, force: true });
}
