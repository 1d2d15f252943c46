// The console as a CAN engineer's monitor, in headless chromium against `mivo web --simulate`:
// a paused table holds still whatever the filter does, silent rows grey out and can be
// cleared, the filter takes prefixes and id/mask and says what it cannot read, events carry
// the server's time in sentences; and through the API: a settings change is checked whole, a
// sensor request says when nothing came yet, the log's download says what it holds.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test, before, after } = require('node:test');
const harness = require('./harness');

const { WAIT } = harness;

let tool, url, origin, token, browser, page, dir, logFile;

const api = (p, body) => fetch(`${origin}${p}`, body === undefined ? { headers: { 'X-Mivo-Token': token } }
  : { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Mivo-Token': token }, body: JSON.stringify(body) });
const shownIds = port => page.$$eval(`#can-table-${port} tbody tr`, rows => rows.map(r => r.dataset.id));
const filter = text => page.$eval('#can-filter', (i, t) => { i.value = t; i.dispatchEvent(new Event('input')); }, text);

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mivo-web-monitor-'));
  logFile = path.join(dir, 'all.log');
  ({ tool, url, origin, token } = await harness.startWeb(['--simulate', '--log', logFile]));
  browser = await harness.launchBrowser();
  page = await browser.newPage();
});

after(() => harness.finish({ browser, tools: [tool], dir }));

test('a sensor request before the first sample says that none came yet', async () => {
  const first = await (await api('/api/sensors', { acc: true, gyro: true })).json();
  assert.equal(first.samples, 0);
  assert.match(first.text, /no sample from the box yet/);
  let later;
  for (let i = 0; i < 50 && !(later && later.samples > 0); i++) {
    await new Promise(r => setTimeout(r, 200));
    later = await (await api('/api/sensors', { acc: true })).json();
  }
  assert.match(later.text, /the box has sent \d+ samples/);
});

test('without --allow-send the page cannot send, and says how to allow it', async () => {
  const res = await api('/api/send', { port: 0, frame: '123#00' });
  assert.equal(res.status, 400);
  assert.match((await res.json()).error, /sending is off: start the console with --allow-send/);
});

test('a settings change with one bad or unknown key sends nothing', async () => {
  const scale = async () => (await (await api('/api/settings')).json()).acc_full_scale;
  assert.equal(await scale(), 2);
  for (const [body, why] of [
    [{ acc_full_scale: 8, can: { port: 0, bitrate: 123 } }, /unsupported bit rate/],
    [{ acc_full_scale: 8, nmea: 7 }, /out of range: nmea/],
    [{ acc_full_scale: 8, colour: 'red' }, /unknown setting: colour \(nothing was sent\)/],
  ]) {
    const res = await api('/api/settings', body);
    assert.equal(res.status, 400, JSON.stringify(body));
    assert.match((await res.json()).error, why);
    assert.equal(await scale(), 2, `${JSON.stringify(body)} changed the scale`);
  }
  const res = await api('/api/settings', { acc_full_scale: 4, nmea: 1 });
  assert.deepEqual((await res.json()).results, [{ setting: 'acc_full_scale', ok: true }, { setting: 'nmea', ok: true }]);
  assert.equal(await scale(), 4);
});

test('the filter takes prefixes and id/mask pairs, and marks what it cannot read', async () => {
  await page.goto(url);
  await page.waitForFunction(() => document.querySelectorAll('#can-table-0 tbody tr').length === 4, WAIT);
  const all = ['0CF00400', '123', '18FEF100', '2A0'];
  for (const [text, ids] of [
    ['18FEF1', ['18FEF100']],
    ['12', ['123']],
    ['2a0, 0CF', ['0CF00400', '2A0']],
    ['18FEF100/1FFFFF00', ['18FEF100']],
    ['0x100/0x1FFFFF00', ['123']],
    ['', all],
  ]) {
    await filter(text);
    assert.deepEqual((await shownIds(0)).sort(), ids, text);
    assert.equal(await page.$eval('#can-filter', i => i.classList.contains('bad')), false, text);
  }
  await filter('18FEF1 zz9');
  assert.deepEqual((await shownIds(0)).sort(), all);
  assert.equal(await page.$eval('#can-filter', i => i.classList.contains('bad')), true);
  assert.match(await page.$eval('#filter-state', e => e.textContent), /cannot read "zz9"/);
  await filter('');
});

test('each port shows its frames per second, bus load from its bit rate and its error state in words', async () => {
  await page.waitForFunction(() => /^\d+ frames\/s · bus load about \d+\.\d% of 500 kbit\/s · error active \(0 transmit, 0 receive errors\) · no error reports$/
    .test(document.getElementById('bus-0').textContent), WAIT);
  // The simulated box sends four frames of can0 every 50 ms: about 80 a second.
  const rate = Number((await page.$eval('#bus-0', e => e.textContent)).match(/^(\d+)/)[1]);
  assert.ok(rate > 40 && rate < 120, `${rate} frames/s`);
  // A bit rate set on the page is the one the load is measured against.
  await api('/api/settings', { can: { port: 0, bitrate: 250000 } });
  await page.waitForFunction(() => / of 250 kbit\/s /.test(document.getElementById('bus-0').textContent), WAIT);
  await api('/api/settings', { can: { port: 0, bitrate: 500000 } });
});

test('the trace lists every frame in order, filtered by port, identifier and data bytes, and pauses', async () => {
  await page.click('.tab[data-view="trace"]');
  assert.equal(await page.$eval('#send-form button[type="submit"]', b => b.disabled), true);
  assert.match(await page.$eval('#send-result', e => e.textContent), /--allow-send/);
  await page.waitForFunction(() => document.querySelectorAll('#trace-table tbody tr:not(.pad)').length >= 20, WAIT);
  const rows = () => page.$$eval('#trace-table tbody tr:not(.pad)', trs => trs.map(tr => [...tr.cells].map(c => c.textContent)));
  const all = await rows();
  // Newest on top, each time at or after the one below it, the delta the difference.
  const seconds = text => { const [h, m, s] = text.split(':'); return (Number(h) * 60 + Number(m)) * 60 + Number(s); };
  for (let i = 0; i + 1 < all.length; i++) {
    const gap = seconds(all[i][0]) - seconds(all[i + 1][0]);
    assert.ok(gap >= 0, `${all[i][0]} before ${all[i + 1][0]}`);
    assert.ok(Math.abs(Number(all[i][1]) - gap * 1000) < 0.01, `delta ${all[i][1]} for ${gap}`);
  }
  assert.deepEqual([...new Set(all.map(r => r[3]))].sort(), ['0CF00400', '123', '18FEF100', '2A0']);
  await harness.shot(page, 'trace', { x: 0, y: 0, width: 1130, height: 640 });

  const typeInto = (id, text) => page.$eval(id, (i, t) => { i.value = t; i.dispatchEvent(new Event('input')); }, text);
  await typeInto('#trace-ids', '12');
  const only = await rows();
  assert.ok(only.length > 0 && only.every(r => r[3] === '123'), JSON.stringify(only.slice(0, 3)));
  const bytes = only[0][5].split(' ');
  await typeInto('#trace-data', `${bytes[0]} ?? ${bytes[2]}`);
  assert.ok((await rows()).every(r => r[5].startsWith(bytes[0]) && r[5].split(' ')[2] === bytes[2]));
  await typeInto('#trace-data', 'G1');
  assert.equal(await page.$eval('#trace-data', i => i.classList.contains('bad')), true);
  assert.match(await page.$eval('#trace-filter-state', e => e.textContent), /cannot read the data "G1"/);
  await typeInto('#trace-data', '');
  await page.select('#trace-port', '1');
  assert.equal((await rows()).length, 0);  // can1 is in J1939 mode: no raw frames
  await page.select('#trace-port', '');
  await typeInto('#trace-ids', '');

  await page.click('#trace-pause');
  const held = (await rows())[0];
  await new Promise(r => setTimeout(r, 400));
  assert.deepEqual((await rows())[0], held);
  await page.click('#trace-pause');
  await page.waitForFunction(t => document.querySelector('#trace-table tbody tr:not(.pad)')?.cells[0].textContent !== t, WAIT, held[0]);

  // Only the rows in view are drawn; the space of the others keeps the scroll bar true, and
  // scrolled to the end the oldest of the 200 show.
  await page.waitForFunction(() => document.querySelectorAll('#trace-table tbody tr.pad').length === 1, WAIT);
  assert.ok((await rows()).length < 100);
  await page.$eval('#trace-box', b => { b.scrollTop = b.scrollHeight; });
  await page.waitForFunction(() => {
    const body = document.querySelector('#trace-table tbody');
    return body.rows[0].classList.contains('pad') && !body.rows[body.rows.length - 1].classList.contains('pad');
  }, WAIT);
  await page.$eval('#trace-box', b => { b.scrollTop = 0; });
  await page.click('.tab[data-view="can"]');
});

test('paused, the table holds still while the filter changes; silent rows grey out and clear', async () => {
  const count = () => page.$eval('#can-table-0 tr[data-id="123"] td:nth-child(4)', td => Number(td.textContent));
  await page.click('#can-pause');
  const held = await count();
  await filter('12');
  await new Promise(r => setTimeout(r, 500));
  await filter('1');
  assert.equal(await count(), held);
  assert.deepEqual((await shownIds(0)).sort(), ['123', '18FEF100']);
  await page.click('#can-pause');
  await filter('');
  await page.waitForFunction(n => Number(document.querySelector('#can-table-0 tr[data-id="123"] td:nth-child(4)').textContent) > n, WAIT, held);

  // can0 in OBD-II mode sends no raw frames: its rows go silent.
  await page.$eval('#can-silent', i => { i.value = '1'; });
  await page.select('#mode-0', '1');
  await page.waitForFunction(() => [...document.querySelectorAll('#can-table-0 tbody tr')].every(r => r.className === 'silent'), WAIT);
  await page.click('#can-clear');
  await page.waitForFunction(() => document.querySelectorAll('#can-table-0 tbody tr').length === 0, WAIT);
  await page.select('#mode-0', '0');
  await page.waitForFunction(() => document.querySelectorAll('#can-table-0 tbody tr:not(.silent)').length === 4, WAIT);
});

test('events carry the server\'s time in sentences: a page opened later lists them as they happened', async () => {
  const entry = () => page.$$eval('#events li', lis => lis.map(li => li.textContent).find(t => t.endsWith('can0 is in OBD-II mode')));
  const first = await entry();
  assert.match(first, /^\S+( [AP]M)?  can0 is in OBD-II mode$/);
  await new Promise(r => setTimeout(r, 1100));
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('#events li').length > 0, WAIT);
  assert.equal(await entry(), first);
  const all = await page.$$eval('#events li', lis => lis.map(li => li.textContent));
  assert.ok(all.every(t => !t.includes('{') && !t.includes('result ')), all.join('\n'));
});

test('the log says what it holds; with --log every frame also goes to a file', async () => {
  await page.waitForFunction(() => /^The logs hold the newest \d+ of at most 20000 frames of both ports since .*; nothing is left out\.$/.test(document.getElementById('log-info').textContent), WAIT);
  assert.equal(await page.$eval('#recording', e => e.textContent), `every raw CAN frame goes to ${logFile} on the server`);
  const res = await api('/api/candump?port=0');
  const lines = (await res.text()).trim().split('\n');
  assert.equal(Number(res.headers.get('x-mivo-log-frames')), lines.length);
  assert.equal(res.headers.get('x-mivo-log-left-out'), '0');
  assert.match(res.headers.get('x-mivo-log-holds'), /^\d+ frames of can0 since \d\d:\d\d:\d\d; nothing left out$/);
  // The file has every frame the download has, and more (both ports, from the start).
  const recorded = new Set(fs.readFileSync(logFile, 'utf8').trim().split('\n'));
  for (const line of lines) assert.ok(recorded.has(line), line);
  for (const line of recorded) assert.match(line, /^\(\d+\.\d{6}\) can[01] [0-9A-F]{3,8}#[0-9A-F]*$/);
});
