// The Signals view of `mivo web --simulate --dbc FILE` in headless chromium: every decoded
// message with its signals' latest values, units and labels, on both ports (raw CAN frames and
// J1939 messages), and the plot of the signal a click chooses; and a malformed file refused.
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test, before, after } = require('node:test');
const harness = require('./harness');

const { WAIT } = harness;

// The simulated box's EEC1 (engine speed in bytes 3-4, 0.125 rpm a bit) and its counter frame
// 0x123 (a count in byte 3, two low bits with labels for 0 and 1); its 0x2A0 is in no message.
const SIM_DBC = path.join(__dirname, '..', 'dbc', 'fixtures', 'simulated_box.dbc');

let tool, url, origin, token, browser, page, dir;

// The rows of the Signals table as [port, message, signal, value, unit], the message's
// columns filled in on each.
const shownSignals = () => page.$$eval('#signals-table tbody tr', rows => rows.map(r =>
  [`can${r.dataset.port}`, r.dataset.message, r.dataset.signal, r.cells[5].textContent, r.cells[6].textContent]));

// Clicks a row of the Signals table with the mouse, held down for longer than the table takes
// to be drawn again with new values (several times a second): the click must still count.
const clickRow = selector => page.click(selector, { delay: 400 });

// The first `count` updates of the event stream, read as a script would (of the console at
// `where`, by default the one the browser shows).
async function updates(count, query = '', where = { origin, token }) {
  const res = await fetch(`${where.origin}/api/events${query}`, { headers: { 'X-Mivo-Token': where.token } });
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  const got = [];
  let buffer = '';
  while (got.length < count) {
    const { value, done } = await reader.read();
    if (done) break;
    buffer += value;
    let end;
    while ((end = buffer.indexOf('\n\n')) >= 0) {
      const event = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      if (event.startsWith('data: ')) got.push(JSON.parse(event.slice(6)));
    }
  }
  await reader.cancel();
  return got;
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mivo-web-signals-'));
  ({ tool, url, origin, token } = await harness.startWeb(['--simulate', '--dbc', SIM_DBC]));
  browser = await harness.launchBrowser();
  page = await browser.newPage();
});

after(() => harness.finish({ browser, tools: [tool], dir }));

test('the stream carries each decoded message with the values of the frame it last came in', async () => {
  // A frame's raw row and its signals' row share its arrival time: then they must agree.
  let compared = 0;
  for (const u of await updates(8)) {
    const frames = new Map(u.can.map(r => [`${r.port}:${r.id}`, r]));
    for (const r of u.signals) {
      const frame = frames.get(`${r.port}:${r.id}`);
      if (!frame || frame.last !== r.last) continue;
      const data = Buffer.from(frame.data, 'hex');
      const values = Object.fromEntries(r.signals.map(s => [s.name, [s.value, s.label]]));
      if (r.message === 'EEC1') {
        assert.deepEqual(values, { EngineSpeed: [data.readUInt16LE(3) * 0.125, null] });
      } else {
        assert.equal(r.message, 'Counter');
        assert.deepEqual(values, { Count: [data[3], null],
          Low: [data[0] & 3, ['Park', 'Drive'][data[0] & 3] ?? null] });
      }
      compared++;
    }
  }
  assert.ok(compared > 0, 'no update held a frame beside its signals');
});

test('the Signals view lists every decoded message on both ports with values and units', async () => {
  await page.goto(url);
  // The tabs work once the page's script has its first update.
  await page.waitForFunction(() => document.getElementById('box-status').textContent === 'connected', WAIT);
  await page.click('.tab[data-view="signals"]');
  await page.waitForSelector('#view-signals.active', WAIT);
  await page.waitForFunction(() => document.querySelectorAll('#signals-table tbody tr').length === 4, WAIT);
  const rows = await shownSignals();
  // can0 carries raw frames, can1 J1939 messages, which match EEC1 by its PGN; 0x2A0 is in
  // no message and shows nowhere.
  assert.deepEqual(rows.map(r => r.slice(0, 3)), [
    ['can0', 'Counter', 'Count'], ['can0', 'Counter', 'Low'],
    ['can0', 'EEC1', 'EngineSpeed'], ['can1', 'EEC1', 'EngineSpeed']]);
  const byName = Object.fromEntries(rows.map(r => [`${r[0]} ${r[2]}`, r]));
  assert.equal(byName['can0 EngineSpeed'][4], 'rpm');
  assert.match(byName['can0 Low'][3], /^(0 \(Park\)|1 \(Drive\)|2|3)$/);
  for (const r of rows) assert.ok(Number.isFinite(parseFloat(r[3])), `${r} has no number`);
  assert.match(await page.$eval('#signal-plot-name', e => e.textContent), /click a signal to plot it/);
});

test('a click on a signal plots its history, another click switches the plot', async () => {
  // The points come with the stream, the name with the next drawing of the page: both are
  // waited for.
  const plotted = (name, signal) => page.waitForFunction((n, s) =>
    state.plot && state.plot.signal === s && state.plotPoints.length > 20 &&
    document.getElementById('signal-plot-name').textContent === n, WAIT, name, signal);
  await clickRow('#signals-table tr[data-port="1"][data-signal="EngineSpeed"]');
  await plotted('EEC1.EngineSpeed (can1)', 'EngineSpeed');
  assert.deepEqual(await page.$$eval('#signals-table tr.chosen', rs => rs.map(r => r.dataset.signal + r.dataset.port)),
    ['EngineSpeed1']);
  // The history came whole with the new stream: it reaches back before the click.
  const points = await page.evaluate(() => state.plotPoints);
  for (let i = 1; i < points.length; i++) assert.ok(points[i][0] >= points[i - 1][0], 'points out of order');
  assert.ok(points.every(([, v]) => v >= 0 && v <= 8031.875));
  await harness.shot(page, 'signals');

  await clickRow('#signals-table tr[data-signal="Count"]');
  await plotted('Counter.Count (can0)', 'Count');
  const counts = await page.evaluate(() => state.plotPoints.map(p => p[1]));
  // The counter goes up by one a frame (and wraps): the plot holds its values, not another's.
  const steps = counts.slice(1).map((c, i) => (c - counts[i] + 256) % 256);
  assert.ok(steps.every(s => s === 1), `not one count a frame: ${counts.slice(0, 20)}`);
});

test('a multi-packet J1939 message is decoded whole', async () => {
  // The simulated engine's DM1 holds two codes in 10 bytes sent by BAM: the second code's FMI
  // and count lie past the first 8 bytes. The brakes' single-frame DM1 has no such signals.
  const dm1 = await harness.startWeb(['--simulate', '--dbc', path.join(SIM_DBC, '..', 'j1939_dm1.dbc')]);
  try {
    let whole = null;
    for (let i = 0; i < 5 && !whole; i++) {
      for (const u of await updates(10, '', dm1)) {
        for (const r of u.signals) {
          const values = Object.fromEntries(r.signals.map(s => [s.name, s.value]));
          if (r.message === 'DM1' && 'FMI2' in values) whole = values;
        }
      }
    }
    assert.ok(whole, 'no DM1 decoded past its first 8 bytes');
    assert.equal(whole.FMI2, 1);
    assert.equal(whole.OC2, 2);
  } finally {
    await harness.stopTool(dm1.tool);
  }
});

test('a malformed DBC file stops the console before it starts, naming file and line', () => {
  const bad = path.join(dir, 'bad.dbc');
  fs.writeFileSync(bad, 'VERSION ""\nBO_ 1 M: 8 E\n SG_ S : 0|8@1+ (1,0) [0|0] E\n');
  const r = spawnSync(harness.MIVO, ['web', '--simulate', '--listen', '127.0.0.1:0', '--token', 'x'.repeat(20), '--dbc', bad],
    { encoding: 'utf8', timeout: 30000 });
  assert.equal(r.status, 2, r.stderr);
  assert.match(r.stderr, /bad\.dbc:3:/);
  assert.doesNotMatch(r.stdout, /console at/);
});
