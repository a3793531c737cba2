import assert from 'node:assert/strict';
import { test } from 'node:test';
import { counters, listedIds, postLog, waitConnected, withPage } from '../harness.mjs';

test('a posted row appears on top within a second and the counters rise', async () => {
  await withPage({}, async ({ page, gateway }) => {
    await waitConnected(page);
    const before = await counters(page);
    const row = await postLog(gateway, { command: 'echo live', risk_level: 'critical' });
    await page.waitForSelector(`tr.log-row[data-log-id="${row.id}"]`, { timeout: 1000 });
    assert.equal((await listedIds(page))[0], row.id);
    const after = await counters(page);
    assert.equal(after.total, before.total + 1);
    assert.equal(after.critical, before.critical + 1);
    assert.equal(after.warning, before.warning);
  });
});

test('the start filter lists critical and warning rows only, counting every active row', async () => {
  await withPage({ beforeLoad: async ({ gateway }) => {
    for (const risk_level of ['critical', 'warning', 'info', 'safe']) {
      await postLog(gateway, { command: `echo ${risk_level}`, risk_level });
    }
  } }, async ({ page, gateway }) => {
    await waitConnected(page);
    await page.waitForSelector('tr.log-row');
    const levels = await page.$$eval('tr.log-row', (rows) => rows.map((r) => r.className.match(/level-(\w+)/)[1]));
    assert.deepEqual(levels.sort(), ['critical', 'warning']);
    assert.deepEqual(await counters(page), { total: 4, critical: 1, warning: 1 });
    // a streamed info row is counted but not listed
    const info = await postLog(gateway, { command: 'echo streamed', risk_level: 'info' });
    await page.waitForFunction(() => document.querySelector('[data-counter="total"]').textContent.includes(': 5 '));
    assert.ok(!(await listedIds(page)).includes(info.id));
  });
});

test('with an unusable stored port no request is sent and the page is disconnected', async () => {
  const requested = [];
  await withPage({ port: '80@evil.example', bridge: null, beforeLoad: ({ page }) => {
    page.on('request', (r) => requested.push(r.url()));
  } }, async ({ page, pages }) => {
    await page.waitForSelector('[data-connection="disconnected"]');
    await page.waitForSelector('text=No logs found');
    assert.ok(await page.isVisible('text=Please restart Quillfen to apply changes.'));
    assert.deepEqual(requested.filter((u) => !u.startsWith(pages.origin)), []);
  });
});

test('a reconnect lists every row once and keeps receiving live rows', async () => {
  await withPage({}, async ({ page, gateway }) => {
    await waitConnected(page);
    const first = await postLog(gateway, { command: 'echo one', risk_level: 'critical' });
    await page.waitForSelector(`tr.log-row[data-log-id="${first.id}"]`);
    // the settings page fires this event when it stores a port
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('mcp-port-changed', { detail: { port: localStorage.getItem('mcp_port') } })));
    await waitConnected(page);
    const second = await postLog(gateway, { command: 'echo two', risk_level: 'warning' });
    await page.waitForSelector(`tr.log-row[data-log-id="${second.id}"]`, { timeout: 1000 });
    const ids = await listedIds(page);
    assert.deepEqual(ids, [second.id, first.id]);
    assert.deepEqual(await counters(page), { total: 2, critical: 1, warning: 1 });
  });
});

test('the stored port follows the program and the page reconnects to it', async () => {
  await withPage({ port: '1' }, async ({ page, gateway }) => {
    await waitConnected(page);
    assert.equal(await page.evaluate(() => localStorage.getItem('mcp_port')), String(gateway.port));
    const row = await postLog(gateway, { command: 'echo synced', risk_level: 'critical' });
    await page.waitForSelector(`tr.log-row[data-log-id="${row.id}"]`, { timeout: 1000 });
  });
});

// The page's event sources, so a test can deliver messages the way a busy
// stream does: each one in a task of its own.
function recordEventSources() {
  const Real = window.EventSource;
  window.__streams = [];
  window.EventSource = class extends Real {
    constructor(...args) {
      super(...args);
      window.__streams.push(this);
    }
  };
}

test('a quick series of streamed rows is listed in arrival order and counted exactly', async () => {
  await withPage({ beforeLoad: ({ page }) => page.addInitScript(recordEventSources) }, async ({ page }) => {
    await waitConnected(page);
    const levels = ['critical', 'warning', 'info', 'safe'];
    const rows = Array.from({ length: 260 }, (_, k) => ({
      id: 1000 + k,
      timestamp: '2026-03-04T15:06:07Z',
      agent_name: 'Claude',
      action_type: 'shell_execute',
      command: `echo ${k}`,
      risk_level: levels[k % 4],
    }));
    await page.evaluate((messages) => {
      const stream = window.__streams.at(-1);
      messages.forEach((message) => setTimeout(() => stream.dispatchEvent(new MessageEvent('message', { data: JSON.stringify(message) })), 0));
    }, rows);
    await page.waitForFunction(() => document.querySelector('[data-counter="total"]').textContent.includes(': 260 '));
    assert.deepEqual(await counters(page), { total: 260, critical: 65, warning: 65 });
    const listed = rows.filter((r) => r.risk_level === 'critical' || r.risk_level === 'warning').map((r) => r.id).reverse();
    assert.deepEqual(await listedIds(page), listed);
  });
});
