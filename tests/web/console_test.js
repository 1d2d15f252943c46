// The web console in a real browser: `mivo web --simulate` served to the system's headless
// chromium, driven through puppeteer-core. Each view is looked at and photographed; the
// console's refusals are tried from outside and from a page of another site.
'use strict';

const assert = require('node:assert/strict');
const http = require('node:http');
const { test, before, after } = require('node:test');
const harness = require('./harness');

const { WAIT } = harness;

let tool, url, origin, token, browser, page;
const dialogs = [];
const scriptErrors = [];

const shot = name => harness.shot(page, name);

async function view(name) {
  // The tabs work once the page's script has its first update.
  await page.waitForFunction(() => document.getElementById('counters').textContent !== '', WAIT);
  await page.click(`.tab[data-view="${name}"]`);
  await page.waitForSelector(`#view-${name}.active`, WAIT);
}

// Sets a port's mode on the page; the Events list says so in a sentence.
async function setMode(port, mode) {
  await page.select(`#mode-${port}`, String(mode));
  await page.waitForFunction((p, m) => {
    const select = document.getElementById(`mode-${p}`);
    const name = select.selectedOptions[0].textContent;
    return select.value === String(m) &&
      [...document.querySelectorAll('#events li')].some(li => li.textContent.endsWith(`can${p} is in ${name} mode`));
  }, WAIT, port, mode);
}

before(async () => {
  ({ tool, url, origin, token } = await harness.startWeb(['--simulate']));
  browser = await harness.launchBrowser();
  page = await browser.newPage();
  page.on('dialog', d => { dialogs.push(d.message()); d.accept(); });
  page.on('pageerror', e => scriptErrors.push(e.message));
  await page.goto(url);
});

after(async () => {
  if (browser) await browser.close();
  await harness.stopTool(tool);
});

test('the CAN view fills with the simulated box\'s identifiers, bytes changing', async () => {
  await page.waitForFunction(() => document.querySelectorAll('#can-table-0 tbody tr').length >= 4, WAIT);
  const ids = await page.$$eval('#can-table-0 tbody tr', rows => rows.map(r => r.dataset.id));
  assert.deepEqual(ids.sort(), ['0CF00400', '123', '18FEF100', '2A0']);
  // The counter frame 0x123 changes its last byte every round.
  await page.waitForSelector('#can-table-0 tr[data-id="123"] .byte.changed', WAIT);
  const counts = () => page.$eval('#can-table-0 tr[data-id="123"] td:nth-child(4)', td => Number(td.textContent));
  const first = await counts();
  await page.waitForFunction(n => Number(document.querySelector('#can-table-0 tr[data-id="123"] td:nth-child(4)')?.textContent) > n, WAIT, first);
  await shot('can');

  // The filter narrows the table and the log download to what is shown.
  await page.type('#can-filter', '123');
  await page.waitForFunction(() => document.querySelectorAll('#can-table-0 tbody tr').length === 1, WAIT);
  const href = await page.$eval('#can-download-0', a => a.href);
  const log = await page.evaluate(h => fetch(h).then(r => r.text()), href);
  const lines = log.trim().split('\n');
  assert.ok(lines.length > 1, log);
  for (const line of lines) assert.match(line, /^\(\d+\.\d{6}\) can0 123#[0-9A-F]{8}$/);

  // Paused, the table holds still and the log ends where the table stopped.
  await page.click('#can-pause');
  const held = await counts();
  await new Promise(r => setTimeout(r, 400));
  assert.equal(await counts(), held);
  const until = Number(new URL(await page.$eval('#can-download-0', a => a.href)).searchParams.get('until'));
  const paused = await page.evaluate(h => fetch(h).then(r => r.text()), await page.$eval('#can-download-0', a => a.href));
  const stamps = paused.trim().split('\n').map(l => Number(l.slice(1, l.indexOf(')'))));
  assert.ok(stamps.length > 1 && Math.max(...stamps) <= until, `${stamps.slice(-3)} after ${until}`);
  await page.click('#can-pause');
  await page.waitForFunction(n => Number(document.querySelector('#can-table-0 tr[data-id="123"] td:nth-child(4)')?.textContent) > n, WAIT, held);
  await page.$eval('#can-filter', i => { i.value = ''; i.dispatchEvent(new Event('input')); });
});

test('engine speed moves, vehicle speed shows, OBD-II answers with its unit', async () => {
  await view('vehicle');
  await page.waitForFunction(() => /^\d+$/.test(document.getElementById('engine-speed-value').textContent), WAIT);
  const first = await page.$eval('#engine-speed-value', e => e.textContent);
  await page.waitForFunction(v => document.getElementById('engine-speed-value').textContent !== v, WAIT, first);
  const rpm = Number(await page.$eval('#engine-speed-value', e => e.textContent));
  assert.ok(rpm > 600 && rpm < 3000, `engine speed ${rpm}`);
  // The engine's EEC1 and CCVS among the J1939 rows (the simulated nodes send DM1 too).
  await page.waitForFunction(() => {
    const pgns = [...document.querySelectorAll('#j1939-table tbody tr')].map(r => r.cells[1].textContent);
    return pgns.includes('0F004') && pgns.includes('0FEF1');
  }, WAIT);

  // A query on a port not in OBD-II mode is refused with the reason.
  await page.select('#obd2-port', '0');
  await page.click('#obd2-form button[type="submit"]');
  await page.waitForFunction(() => document.getElementById('obd2-result').textContent.includes('not in OBD-II mode'), WAIT);

  await setMode(0, 1);
  await page.select('#obd2-pid', '12');
  await page.click('#obd2-form button[type="submit"]');
  await page.waitForFunction(() => [...document.querySelectorAll('#obd2-table tbody tr')]
    .some(r => r.cells[3].textContent === 'engine speed' && / rpm$/.test(r.cells[4].textContent)), WAIT);
  const from = await page.$eval('#obd2-table tbody tr', r => r.cells[1].textContent);
  assert.equal(from, '7E8');
  await shot('vehicle');
  // The picture in the README.
  await harness.shot(page, 'readme', { x: 0, y: 0, width: 1130, height: 640 });
});

test('the sensor view plots the three axes of both sensors', async () => {
  await view('sensors');
  await page.click('#sensors-live');
  await page.waitForFunction(() => /^x -?\d+ +y -?\d+ +z -?\d+$/.test(document.getElementById('acc-now').textContent) &&
    document.getElementById('gyro-now').textContent !== '', WAIT);
  // Lying flat: about 1000 on Z as the simulated box reports it.
  const z = await page.$eval('#acc-now', e => Number(e.textContent.match(/z (-?\d+)/)[1]));
  assert.ok(z > 900 && z < 1100, `z ${z}`);
  // Something was drawn: the canvas is not blank.
  const inked = await page.$eval('#acc-plot', c => {
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
    return n;
  });
  assert.ok(inked > 500, `inked pixels ${inked}`);
  await new Promise(r => setTimeout(r, 1500));  // a little history for the picture
  await shot('sensors');
});

test('dead-reckoning state and J1708 messages fill their tables', async () => {
  await view('adr');
  await setMode(0, 3);  // J1708 whole messages
  await setMode(1, 5);  // CAN to dead reckoning (J1939)
  await page.waitForFunction(() => [...document.querySelectorAll('#j1708-table tbody tr')].map(r => r.cells[0].textContent).join() === '128,136', WAIT);
  await page.waitForFunction(() => [...document.querySelectorAll('#adr-table tbody tr')].some(r => r.cells[0].textContent === 'can1' && r.cells[1].textContent.startsWith('5 ')), WAIT);
  await shot('adr');
});

test('a setting changed on the page is read back from the box; a reboot is asked for and seen', async () => {
  await view('settings');
  await page.waitForFunction(() => document.getElementById('set-sku').textContent === 'MIVO-SIM', WAIT);
  assert.equal(await page.$eval('#set-acc-scale', e => e.textContent), '2');
  // Codes in words.
  // (can1 runs J1939, which may have set it to 250 kbit/s.)
  assert.match(await page.$eval('#set-speeds', e => e.textContent), /^can0: 500 kbit\/s, can1: (500|250) kbit\/s$/);
  assert.equal(await page.$eval('#set-fb', e => e.textContent), 'off (flag 0), calibration data present');
  assert.match(await page.$eval('#set-uart', e => e.textContent),
    /^921600 baud, 8 data bits, no parity, 1 stop bit, no flow control \(the box reports its rate as code \d+\)$/);
  assert.match(await page.$eval('#set-modes', e => e.textContent), /^can0: [A-Za-z].* \(mode \d+\), can1: [A-Za-z].* \(mode \d+\)$/);
  await page.select('#in-acc-scale', '8');
  await page.click('button[data-setting="acc_full_scale"]');
  await page.waitForFunction(() => document.getElementById('set-acc-scale').textContent === '8', WAIT);
  // Read from the box once more, outside the page.
  const direct = await fetch(`${origin}/api/settings`, { headers: { 'X-Mivo-Token': token } }).then(r => r.json());
  assert.equal(direct.acc_full_scale, 8);
  assert.equal(direct.firmware, '1.4.2 (year 26, week 51)');
  assert.deepEqual(direct.uart_link, { baud: 921600, data_bits: 8, parity: 'none', stop_bits: 1, flow_control: 'none' });
  await shot('settings');

  // The simulated box refuses 3 g: the page says so.
  await page.$eval('#in-acc-scale', s => { s.add(new Option('3', '3')); s.value = '3'; });
  await page.click('button[data-setting="acc_full_scale"]');
  await page.waitForFunction(() => document.getElementById('settings-result').textContent.includes('refused: acc_full_scale'), WAIT);

  await page.click('button[data-action="reboot"]');
  await page.waitForFunction(() => document.getElementById('box-status').textContent === 'the box is back after the reboot', WAIT);
  assert.ok(dialogs.some(d => d.startsWith('Reboot the box?')), dialogs);
  // The event may come with the next update.
  await page.waitForFunction(() => [...document.querySelectorAll('#events li')]
    .some(li => /^\d\d?:\d\d:\d\d( [AP]M)?  reboot: rebooted$/.test(li.textContent)), WAIT);
});

test('requests without the token, from another host or another origin are refused', async () => {
  const cases = [
    ['no token', `${origin}/`, {}, 401],
    ['no token for the stream', `${origin}/api/events`, {}, 401],
    ['wrong token', `${origin}/api/settings?token=${'0'.repeat(32)}`, {}, 401],
    ['token in the query for a command', `${origin}/api/mode?token=${token}`,
      { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"port":0,"mode":0}' }, 401],
    ['cross-origin command', `${origin}/api/mode`,
      { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Mivo-Token': token, Origin: 'http://evil.example' }, body: '{"port":0,"mode":0}' }, 403],
    ['command not JSON', `${origin}/api/mode`,
      { method: 'POST', headers: { 'Content-Type': 'text/plain', 'X-Mivo-Token': token }, body: '{"port":0,"mode":0}' }, 403],
    ['state change by GET', `${origin}/api/mode?port=0&mode=0`, { headers: { 'X-Mivo-Token': token } }, 404],
    ['preflight', `${origin}/api/mode`, { method: 'OPTIONS', headers: { Origin: 'http://evil.example', 'Access-Control-Request-Method': 'POST' } }, 403],
    ['bad body', `${origin}/api/mode`,
      { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Mivo-Token': token }, body: '{"port":7}' }, 400],
  ];
  for (const [what, target, init, status] of cases) {
    const res = await fetch(target, init);
    assert.equal(res.status, status, what);
    assert.equal(res.headers.get('access-control-allow-origin'), null, what);
  }
  // A renamed host (DNS rebinding) is refused even with the token.
  const rebound = await new Promise((resolve, reject) => {
    const u = new URL(origin);
    http.get({ host: u.hostname, port: u.port, path: '/api/info', headers: { Host: `evil.example:${u.port}`, 'X-Mivo-Token': token } },
      res => { res.resume(); resolve(res.statusCode); }).on('error', reject);
  });
  assert.equal(rebound, 403);

  // A page of another site, in the same browser that holds the console's cookie, tries what a
  // form or a script may do without asking: a simple POST with credentials.
  const other = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise(r => other.listen(0, '127.0.0.1', r));
  try {
    const attacker = await browser.newPage();
    await attacker.goto(`http://localhost:${other.address().port}/`);
    const outcome = await attacker.evaluate(async target => {
      try {
        const r = await fetch(target, { method: 'POST', mode: 'no-cors', credentials: 'include',
          headers: { 'Content-Type': 'text/plain' }, body: '{"acc_full_scale":16}' });
        return r.type;
      } catch (e) {
        return 'failed';
      }
    }, `${origin}/api/settings`);
    assert.ok(outcome === 'opaque' || outcome === 'failed', outcome);
    await attacker.close();
  } finally {
    other.close();
  }
  const after = await fetch(`${origin}/api/settings`, { headers: { 'X-Mivo-Token': token } }).then(r => r.json());
  assert.equal(after.acc_full_scale, 8, 'the other site changed a setting');
});

test('on a phone\'s screen the page fits its width: plots shrink, wide tables scroll in their own box', async () => {
  await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
  try {
    for (const name of ['can', 'vehicle', 'sensors', 'settings']) {
      await view(name);
      // Drawn at the new size (the assertions below then name what is too wide).
      await page.waitForFunction(() => document.documentElement.scrollWidth <= 390 &&
        [...document.querySelectorAll('.view.active canvas')].every(c => c.getBoundingClientRect().right <= 390), WAIT).catch(() => {});
      const widths = await page.evaluate(() => ({
        page: document.documentElement.scrollWidth,
        canvases: [...document.querySelectorAll('.view.active canvas')].map(c => c.getBoundingClientRect().right),
      }));
      assert.ok(widths.page <= 390, `${name}: the page is ${widths.page} px wide`);
      for (const right of widths.canvases) assert.ok(right <= 390, `${name}: a plot reaches ${right} px`);
    }
    await view('vehicle');
    await harness.shot(page, 'phone', { x: 0, y: 0, width: 390, height: 844 });
  } finally {
    await page.setViewport({ width: 1280, height: 900 });
  }
});

test('the page\'s script ran without an uncaught error', () => {
  assert.deepEqual(scriptErrors, []);
});
