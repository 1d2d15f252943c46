// Sending from the page: `mivo web --allow-send` on a simulated box whose two CAN ports are
// wired to one bus, so that what the page sends on can0 comes back on can1. Without the flag,
// sending is refused.
'use strict';

const assert = require('node:assert/strict');
const { test, before, after } = require('node:test');
const harness = require('./harness');

const { WAIT } = harness;

let box, tool, url, origin, token, browser, page;

const api = (p, body) => fetch(`${origin}${p}`, { method: 'POST', body: JSON.stringify(body),
  headers: { 'Content-Type': 'application/json', 'X-Mivo-Token': token } });
const count = () => page.$eval('#can-table-1 tr[data-id="123"] td:nth-child(4)', td => Number(td.textContent)).catch(() => 0);

before(async () => {
  let p;
  ({ box, path: p } = await harness.startSimbox(['--wired']));
  ({ tool, url, origin, token } = await harness.startWeb(['--port', p, '--baud', '921600', '--allow-send']));
  assert.equal((await api('/api/mode', { port: 1, mode: 0 })).status, 200);  // can1 shows raw frames
  // Wired ports carry frames once both are set to the same rate.
  for (const port of [0, 1]) assert.equal((await api('/api/settings', { can: { port, bitrate: 500000 } })).status, 200);
  browser = await harness.launchBrowser();
  page = await browser.newPage();
  await page.goto(url);
  // The tabs work once the page's script has its first update.
  await page.waitForFunction(() => document.getElementById('box-status').textContent === 'connected', WAIT);
  await page.click('.tab[data-view="trace"]');
  await page.waitForSelector('#view-trace.active', WAIT);
});

after(() => harness.finish({ browser, tools: [tool], boxes: [box] }));

test('a frame sent once from the page arrives on the other port', async () => {
  await page.type('#send-frame', '123#DEADBEEF');
  await page.click('#send-form button[type="submit"]');
  await page.waitForFunction(() => document.getElementById('send-result').textContent === 'sent can0 123#DEADBEEF', WAIT);
  await page.waitForFunction(() => [...document.querySelectorAll('#trace-table tbody tr:not(.pad)')]
    .some(r => r.cells[2].textContent === 'can1' && r.cells[3].textContent === '123' && r.cells[5].textContent === 'DE AD BE EF'), WAIT);
});

test('a periodic frame goes on until stopped', async () => {
  await page.$eval('#send-frame', i => { i.value = '123#01'; });
  await page.type('#send-period', '20');
  await page.click('#send-form button[type="submit"]');
  await page.waitForFunction(() => /^can0 123#01 every 20 ms, \d+ sent Stop$/.test(document.querySelector('#send-jobs li')?.textContent || ''), WAIT);
  await page.click('.tab[data-view="can"]');
  await page.waitForFunction(() => Number(document.querySelector('#can-table-1 tr[data-id="123"] td:nth-child(4)')?.textContent) > 20, WAIT);
  await page.click('#send-jobs li button').catch(() => {});  // hidden in another view: use the API
  await api('/api/send-stop', {});
  await page.waitForFunction(() => document.querySelectorAll('#send-jobs li').length === 0, WAIT);
  const stopped = await count();
  await new Promise(r => setTimeout(r, 500));
  assert.ok(await count() <= stopped + 1, 'frames went on after the stop');
});

test('a send is refused as the tool refuses it', async () => {
  for (const [body, why] of [
    [{ port: 0, frame: '123#XYZ' }, /not a frame of the form 123#DEADBEEF: 123#XYZ/],
    [{ port: 0, frame: '123#001122334455667788' }, /not a frame of the form/],
    [{ port: 2, frame: '123#00' }, /out of range: port/],
    [{ port: 0, frame: '123#00', period_ms: 0 }, /out of range: period_ms/],
    [{ port: 0 }, /missing frame/],
  ]) {
    const res = await api('/api/send', body);
    assert.equal(res.status, 400, JSON.stringify(body));
    assert.match((await res.json()).error, why);
  }
  assert.equal((await api('/api/send-stop', { job: 999 })).status, 400);
});
