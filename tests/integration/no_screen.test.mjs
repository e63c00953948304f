// A receiver started where no window can open (a server, a container, a desktop without any
// browser) prints its addresses once and one plain line, and nothing a browser says.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Receiver, calls, fakeBin, until, underWine } from '../lib/receiver.mjs';

const noWindow = /No window opens here \(no screen or browser\); phones and old computers can still send\.\n/;
const count = (text, re) => text.split('\n').filter((l) => re.test(l)).length;

test('where no window can open, the addresses once and one plain line', { skip: underWine && 'Linux only' }, async (t) => {
  const rows = [
    { name: 'no screen, browsers installed', programs: {}, env: { DISPLAY: '', WAYLAND_DISPLAY: '' } },
    { name: 'a screen but no browser at all', programs: { chromium: null, 'xdg-open': null }, env: { DISPLAY: ':99' }, onlyFakes: true },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const bin = fakeBin(row.programs);
      const r = new Receiver({ bin, env: { ...row.env, ...(row.onlyFakes ? { PATH: bin } : {}) } });
      try {
        await r.start();
        await r.waitForOutput(noWindow);
        assert.equal(count(r.stdout, /Phone address: http:\/\//), 1, r.stdout);
        assert.equal(count(r.stdout, /Old computer: open a web browser and type /), 1, r.stdout);
        assert.equal(count(r.stdout, /No window opens here/), 1, r.stdout);
        assert.ok(r.stdout.indexOf('No window opens here') > r.stdout.indexOf('Old computer:'), 'under the banner');
        assert.deepEqual(calls(bin, 'chromium'), []);
        assert.deepEqual(calls(bin, 'xdg-open'), []);
        const page = await r.request('/');
        assert.equal(page.status, 200, 'the window is there to open by hand');
      } finally {
        await r.stop();
      }
    });
  }
});

test("a browser's own messages go nowhere; the window opens without the plain line", { skip: underWine && 'Linux only' }, async (t) => {
  // Each fake browser writes where its output and errors lead, and says what xdg-open says
  // when it finds no browser. PATH holds only the fakes, so their tools are named in full.
  const where = (name) => `out=$(/usr/bin/readlink /proc/$$/fd/1); err=$(/usr/bin/readlink /proc/$$/fd/2)
printf '%s\\n%s\\n' "$out" "$err" > "\${0%/*}/${name}.where"
echo "xdg-open: no method available for opening '$1'" >&2`;
  const rows = [
    { name: 'the default browser', programs: { chromium: null, 'xdg-open': `${where('xdg-open')}\nexit 3` }, opener: 'xdg-open' },
    { name: 'a Chromium-family window', programs: { chromium: where('chromium') }, opener: 'chromium' },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      const bin = fakeBin(row.programs);
      const r = new Receiver({ bin, env: { DISPLAY: ':99', PATH: bin } });
      t.after(() => r.stop());
      await r.start();
      const file = path.join(bin, `${row.opener}.where`);
      await until(() => fs.existsSync(file) && fs.readFileSync(file, 'utf8').split('\n').length >= 3, 10000, 'the browser started');
      assert.equal(calls(bin, row.opener).length, 1);
      assert.deepEqual(fs.readFileSync(file, 'utf8').trim().split('\n'), ['/dev/null', '/dev/null']);
      assert.doesNotMatch(r.stdout, /No window opens here/);
      assert.equal(count(r.stdout, /Phone address: http:\/\//), 1);
    });
  }
});
