// The photo library of the Windows build under wine: the listing with Windows file times and
// names in any script, thumbnails where no thumbnail maker can start, and a move to a folder
// named the Windows way. Runs only when PELORIN_BIN names the Windows build; scripts/test does that.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Receiver, tempDir, underWine, until, winPath } from '../lib/receiver.mjs';

const skip = underWine ? false : 'runs only against the Windows build under wine';

function write(file, data, seconds) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, data);
  fs.utimesSync(file, seconds, seconds);
}

async function started(t, opts = {}) {
  const r = new Receiver(opts);
  t.after(() => r.stop());
  await r.start();
  return r;
}

const act = (r, body) => r.request('/local/act', {
  method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
});

describe('the library of the Windows build under wine', { skip, concurrency: 2 }, () => {
  test('lists pictures with their times, pairs and copies, and answers thumbnails with 404', async (t) => {
    const r = await started(t);
    const T = 1_700_000_000;
    write(path.join(r.place, 'From phone', 'IMG_1.JPG'), 'one', T);
    write(path.join(r.place, 'From phone', 'DSC_2.NEF'), 'raw raw', T - 60);
    write(path.join(r.place, 'From phone', 'dsc_2.jpg'), 'its jpg', T - 60);
    write(path.join(r.place, '写真 2024 📷', 'Screenshot 1.png'), 'png!', T - 3600);
    write(path.join(r.place, '.hidden', 'x.jpg'), 'x', T);
    write(path.join(r.place, 'From phone', 'notes.txt'), 'x', T);
    write(path.join(r.place, 'Duplicates', 'From phone', 'IMG_1.JPG'), 'one', T - 86400);

    const list = (await r.request('/local/library')).json;
    assert.equal(list.root, winPath(r.place));
    assert.deepEqual(list.items.map(({ r: rel, n, s, t: time, k, p, d }) => [rel, n, s, time, k, !!p, !!d]), [
      ['From phone/IMG_1.JPG', 'IMG_1.JPG', 3, T, 'photo', false, false],
      ['From phone/DSC_2.NEF', 'DSC_2.NEF', 7, T - 60, 'raw', true, false],
      ['From phone/dsc_2.jpg', 'dsc_2.jpg', 7, T - 60, 'photo', true, false],
      ['写真 2024 📷/Screenshot 1.png', 'Screenshot 1.png', 4, T - 3600, 'shot', false, false],
      ['Duplicates/From phone/IMG_1.JPG', 'IMG_1.JPG', 3, T - 86400, 'photo', false, true],
    ]);

    // No thumbnail maker starts here: every request is a quick 404 and the reason is logged once.
    for (const rel of ['From phone/IMG_1.JPG', 'From phone/IMG_1.JPG', '写真 2024 📷/Screenshot 1.png']) {
      const res = await r.request(`/local/thumb?r=${encodeURIComponent(rel)}&s=320`);
      assert.equal(res.status, 404, rel);
    }
    await until(() => /pictures for the photo viewer: /.test(r.logText()), 10000, 'the log line');
    assert.equal(r.logText().match(/pictures for the photo viewer: /g).length, 1, r.logText());
    // The file itself is still served for the viewer to show.
    const file = await r.request(`/local/file?r=${encodeURIComponent('From phone/IMG_1.JPG')}`);
    assert.equal(file.status, 200);
    assert.equal(file.body, 'one');
  });

  test('moves chosen files to a folder named the Windows way, keeping times and taken names', async (t) => {
    const dest = tempDir('pelorin-dest-');
    const r = await started(t, { env: { PELORIN_CHOOSE: winPath(dest) } });
    write(path.join(r.place, 'From phone', 'a.jpg'), 'new a', 1_600_000_000);
    write(path.join(r.place, '写真 2024 📷', 'b.jpg'), 'b', 1_600_000_100);
    write(path.join(dest, 'From phone', 'a.jpg'), 'already there', 1_500_000_000);

    const start = await act(r, { do: 'move', files: ['From phone/a.jpg', '写真 2024 📷/b.jpg', 'From phone/gone.jpg'] });
    assert.deepEqual(start.json, { started: '1', to: winPath(dest) });
    const end = await until(async () => { const s = (await r.request('/local/act')).json; return !s.running && s; },
      20000, 'the move to end');
    assert.equal(end.failed, 1, JSON.stringify(end));
    assert.equal(end.done, 3);
    assert.equal(fs.readFileSync(path.join(dest, 'From phone', 'a (2).jpg'), 'utf8'), 'new a');
    assert.equal(fs.readFileSync(path.join(dest, 'From phone', 'a.jpg'), 'utf8'), 'already there');
    assert.equal(fs.statSync(path.join(dest, 'From phone', 'a (2).jpg')).mtimeMs, 1_600_000_000_000);
    assert.equal(fs.readFileSync(path.join(dest, '写真 2024 📷', 'b.jpg'), 'utf8'), 'b');
    assert.ok(!fs.existsSync(path.join(r.place, 'From phone', 'a.jpg')));
    assert.ok(!fs.existsSync(path.join(r.place, '写真 2024 📷', 'b.jpg')));

    // A destination inside the save place is refused.
    const inside = new Receiver({ home: r.home, env: { PELORIN_CHOOSE: winPath(path.join(r.place, 'sub')) } });
    await r.stop();
    t.after(() => inside.stop());
    await inside.start();
    write(path.join(r.place, 'c.jpg'), 'c', 1_600_000_000);
    const refused = await act(inside, { do: 'move', files: ['c.jpg'] });
    assert.equal(refused.status, 400);
    assert.ok(fs.existsSync(path.join(r.place, 'c.jpg')));
  });
});
