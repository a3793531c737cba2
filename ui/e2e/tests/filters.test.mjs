import assert from 'node:assert/strict';
import { test } from 'node:test';
import { listedIds, postLog, waitConnected, withPage } from '../harness.mjs';

// Rows of two agents in two projects, of two action types, all critical.
async function seed(gateway) {
  const rows = {};
  rows.claudeAlpha = await postLog(gateway, { agent_name: 'Claude', project_root: '/home/u/alpha', command: 'ls alpha', risk_level: 'critical' });
  rows.codexBeta = await postLog(gateway, { agent_name: 'Codex', project_root: 'C:\\work\\beta\\', command: 'dir beta', risk_level: 'critical' });
  rows.codexNote = await postLog(gateway, { agent_name: 'Codex', project_root: '/home/u/alpha', action_type: 'note', note: 'thinking about NEEDLE', risk_level: 'warning' });
  return rows;
}

function listRequests(page) {
  const seen = [];
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.pathname === '/logs') seen.push(url.search);
  });
  return seen;
}

// Waits until exactly these rows are listed. Rows stored within the same
// millisecond may come back in either order, so only streamed rows (which go
// on top) are checked for their place, by the callers.
async function waitForList(page, ids) {
  await page.waitForFunction(
    (want) => {
      const listed = [...document.querySelectorAll('tr.log-row')].map((r) => Number(r.dataset.logId));
      return JSON.stringify(listed.sort((a, b) => a - b)) === JSON.stringify(want);
    },
    [...ids].sort((a, b) => a - b),
    { timeout: 5000 },
  );
}

test('agent, project, action and search filters send their query and keep streamed rows consistent', async () => {
  let rows;
  let requests;
  await withPage({
    beforeLoad: async ({ gateway, page }) => {
      rows = await seed(gateway);
      requests = listRequests(page);
    },
  }, async ({ page, gateway }) => {
    await waitConnected(page);
    await waitForList(page, [rows.codexNote.id, rows.codexBeta.id, rows.claudeAlpha.id]);

    // agent
    await page.selectOption('select[name="agent_name"]', 'Codex');
    await waitForList(page, [rows.codexNote.id, rows.codexBeta.id]);
    assert.equal(requests.at(-1), '?risk_level=critical%2Cwarning&agent_name=Codex&limit=200');
    const claudeLive = await postLog(gateway, { agent_name: 'Claude', command: 'echo no', risk_level: 'critical' });
    const codexLive = await postLog(gateway, { agent_name: ' codex ', command: 'echo yes', risk_level: 'critical' });
    await waitForList(page, [codexLive.id, rows.codexNote.id, rows.codexBeta.id]);
    assert.equal((await listedIds(page))[0], codexLive.id);
    assert.ok(!(await listedIds(page)).includes(claudeLive.id));

    // project, chosen by its last folder name
    await page.selectOption('select[name="project_name"]', 'beta');
    await waitForList(page, [rows.codexBeta.id]);
    assert.equal(requests.at(-1), '?risk_level=critical%2Cwarning&agent_name=Codex&project_name=beta&limit=200');
    const betaLive = await postLog(gateway, { agent_name: 'Codex', project_root: '/srv/BETA/', command: 'make', risk_level: 'warning' });
    await postLog(gateway, { agent_name: 'Codex', project_root: '/srv/alpha', command: 'make', risk_level: 'warning' });
    await waitForList(page, [betaLive.id, rows.codexBeta.id]);
    assert.equal((await listedIds(page))[0], betaLive.id);

    // action type
    await page.selectOption('select[name="project_name"]', '');
    await page.selectOption('select[name="action_type"]', 'note');
    await waitForList(page, [rows.codexNote.id]);
    assert.equal(requests.at(-1), '?risk_level=critical%2Cwarning&agent_name=Codex&action_type=note&limit=200');

    // search, typed in capitals; the filter test ignores letter case
    await page.click('button.clear-button');
    await page.fill('input[name="search"]', 'NEEDLE');
    await waitForList(page, [rows.codexNote.id]);
    assert.equal(requests.at(-1), '?search=NEEDLE&limit=200');
    const hay = await postLog(gateway, { command: 'echo hay', risk_level: 'safe' });
    const needle = await postLog(gateway, { command: 'grep needle', risk_level: 'safe' });
    await waitForList(page, [needle.id, rows.codexNote.id]);
    assert.equal((await listedIds(page))[0], needle.id);
    assert.ok(!(await listedIds(page)).includes(hay.id));
  });
});

test('unpressing critical and warning lists every level and sends no risk filter', async () => {
  let requests;
  await withPage({
    beforeLoad: async ({ gateway, page }) => {
      for (const risk_level of ['safe', 'info', 'warning', 'critical']) await postLog(gateway, { command: `echo ${risk_level}`, risk_level });
      requests = listRequests(page);
    },
  }, async ({ page }) => {
    await waitConnected(page);
    await page.click('button[data-level="critical"]');
    await page.click('button[data-level="warning"]');
    await page.waitForFunction(() => document.querySelectorAll('tr.log-row').length === 4);
    assert.equal(requests.at(-1), '?limit=200');
    assert.equal(await page.isVisible('button.clear-button'), false);
    await page.click('button[data-level="info"]');
    await page.waitForFunction(() => document.querySelectorAll('tr.log-row').length === 1);
    assert.equal(requests.at(-1), '?risk_level=info&limit=200');
  });
});
