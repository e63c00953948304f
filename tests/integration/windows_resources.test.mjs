// The resources of the two Windows programs as built: the product icon, the version resource and
// the application manifest, read back out of the executables with wrestool (icoutils). Runs when
// PELORIN_WIN_BUILD names the Windows build folder (scripts/test does that after building it).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { repo } from '../lib/receiver.mjs';

const build = process.env.PELORIN_WIN_BUILD;
const skip = build ? false : 'runs only with PELORIN_WIN_BUILD (the Windows build folder)';
const version = build ? /kVersionNumber = (\d+);/.exec(fs.readFileSync(path.join(repo, 'pc', 'version.h'), 'utf8'))[1] : '';

const programs = [
  { file: 'Pelorin.exe', product: 'Pelorin' },
  { file: 'Pelorin for Windows.exe', product: 'Pelorin for Windows' },
];

const wrestool = (exe, ...args) => execFileSync('wrestool', [...args, exe], { maxBuffer: 64 << 20 });
// Every resource as "type/name": wrestool lists "--type=16 --name=1 --language=1033 [...]".
const listed = (exe) => wrestool(exe, '-l').toString().trim().split('\n')
  .map((l) => /--type=(\S+) --name=(\S+)/.exec(l)).filter(Boolean).map((m) => `${m[1]}/${m[2]}`);

// VS_VERSIONINFO: blocks of length, value length, type (1: text), a key, then the value and the
// child blocks, each 32-bit aligned.
function versionBlock(buf, at) {
  const length = buf.readUInt16LE(at);
  const valueLength = buf.readUInt16LE(at + 2);
  const text = buf.readUInt16LE(at + 4) === 1;
  let p = at + 6;
  let key = '';
  for (let c; (c = buf.readUInt16LE(p)); p += 2) key += String.fromCharCode(c);
  p = (p + 2 + 3) & ~3;
  const size = text ? valueLength * 2 : valueLength;
  const value = buf.subarray(p, p + size);
  p = (p + size + 3) & ~3;
  const children = [];
  while (p < at + length) {
    const child = versionBlock(buf, p);
    children.push(child);
    p = (p + child.length + 3) & ~3;
  }
  return { length, key, value: text ? value.toString('utf16le').replace(/\0+$/, '') : value, children };
}

function versionInfo(exe) {
  const root = versionBlock(wrestool(exe, '-x', '--raw', '--type=16'), 0);
  const fixed = root.value;
  const strings = {};
  const table = root.children.find((c) => c.key === 'StringFileInfo')?.children[0];
  for (const s of table?.children ?? []) strings[s.key] = s.value;
  return {
    key: root.key,
    signature: fixed.readUInt32LE(0),
    fileVersion: [fixed.readUInt16LE(10), fixed.readUInt16LE(8), fixed.readUInt16LE(14), fixed.readUInt16LE(12)],
    productVersion: [fixed.readUInt16LE(18), fixed.readUInt16LE(16), fixed.readUInt16LE(22), fixed.readUInt16LE(20)],
    language: table?.key,
    strings,
  };
}

// The images of an .ico: width (0 is 256), bits per pixel and bytes.
function icoImages(ico) {
  const images = [];
  for (let k = 0; k < ico.readUInt16LE(4); ++k) {
    const e = 6 + 16 * k;
    images.push({ size: ico[e] || 256, bits: ico.readUInt16LE(e + 6), data: ico.subarray(ico.readUInt32LE(e + 12), ico.readUInt32LE(e + 12) + ico.readUInt32LE(e + 8)) });
  }
  return images;
}

describe('Windows programs carry their icon, version and manifest', { skip }, () => {
  for (const { file, product } of programs) {
    const exe = build ? path.join(build, 'bin', file) : '';

    test(`${file}: one icon, one version resource and one manifest`, () => {
      const kinds = listed(exe);
      for (const want of ['14/1', '16/1', '24/1']) assert.equal(kinds.filter((k) => k === want).length, 1, `${want} in ${kinds}`);
      assert.equal(kinds.filter((k) => k.startsWith('24/')).length, 1, 'a single manifest');
    });

    test(`${file}: the icon is the product's, at every size Windows uses`, () => {
      const carried = icoImages(wrestool(exe, '-x', '--type=14'));
      const rendered = icoImages(fs.readFileSync(path.join(build, 'icon', 'pelorin.ico')));
      assert.deepEqual(carried.map((i) => [i.size, i.bits]), [16, 24, 32, 48, 64, 128, 256].map((s) => [s, 32]));
      assert.deepEqual(carried.map((i) => i.data), rendered.map((i) => i.data));
      assert.ok(carried.at(-1).data.equals(fs.readFileSync(path.join(build, 'icon', 'pelorin-256.png'))));
    });

    test(`${file}: the version resource names the product, the version and the company`, () => {
      const v = versionInfo(exe);
      assert.equal(v.key, 'VS_VERSION_INFO');
      assert.equal(v.signature, 0xfeef04bd);
      assert.deepEqual(v.fileVersion, [Number(version), 0, 0, 0]);
      assert.deepEqual(v.productVersion, [Number(version), 0, 0, 0]);
      assert.equal(v.language, '040904b0');
      assert.equal(v.strings.ProductName, product);
      assert.equal(v.strings.CompanyName, 'Pelorin');
      assert.equal(v.strings.OriginalFilename, file);
      assert.equal(v.strings.FileVersion, version);
      assert.equal(v.strings.ProductVersion, version);
      assert.ok(v.strings.FileDescription.startsWith(`${product}: `), v.strings.FileDescription);
    });

    test(`${file}: the manifest runs as the invoking user, in UTF-8, with long paths and per-monitor DPI on Windows 7 to 11`, () => {
      const xml = wrestool(exe, '-x', '--raw', '--type=24').toString('utf8');
      const one = (re) => {
        const all = [...xml.matchAll(new RegExp(re, 'g'))];
        assert.equal(all.length, 1, `${re} once in\n${xml}`);
        return all[0][1];
      };
      assert.match(xml, /^<\?xml version="1\.0" encoding="UTF-8" standalone="yes"\?>/);
      assert.equal(one('<requestedExecutionLevel level="(\\w+)" uiAccess="false"/>'), 'asInvoker');
      assert.equal(one('<activeCodePage [^>]*>([^<]*)</activeCodePage>'), 'UTF-8');
      assert.equal(one('<longPathAware [^>]*>([^<]*)</longPathAware>'), 'true');
      assert.equal(one('<dpiAwareness [^>]*>([^<]*)</dpiAwareness>'), 'PerMonitorV2, PerMonitor');
      assert.equal(one('<dpiAware [^>]*>([^<]*)</dpiAware>'), 'true/pm');
      const systems = [...xml.matchAll(/<supportedOS Id="(\{[0-9a-f-]+\})"\/>/g)].map((m) => m[1]);
      assert.deepEqual(systems, [
        '{35138b9a-5d96-4fbd-8e2d-a2440225f93a}',  // Windows 7
        '{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}',  // Windows 8
        '{1f676c76-80e1-4239-95bb-83d0f6d0da78}',  // Windows 8.1
        '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}',  // Windows 10 and 11
      ]);
      assert.equal(one('<assemblyIdentity [^>]*version="([^"]+)"'), `${version}.0.0.0`);
    });
  }
});
