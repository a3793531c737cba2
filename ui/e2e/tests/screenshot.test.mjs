import assert from 'node:assert/strict';
import { test } from 'node:test';
import { artifactPath, postLog, waitConnected, withPage } from '../harness.mjs';

const LEVELS = ['critical', 'warning', 'info', 'safe'];
const ROWS = [
  { agent_name: 'Claude', project_root: '/home/dev/quillfen', command: 'rm -rf ./build ../shared', output: 'removed 214 files' },
  { agent_name: 'Codex', project_root: 'C:\\work\\webshop\\', action_type: 'read_file', command: 'cat .env', output: 'API_KEY=***' },
  { agent_name: 'Claude', project_root: '/home/dev/quillfen', action_type: 'note', note: 'Chose the WAL journal for concurrent readers.' },
  { agent_name: 'Gemini', project_root: '/srv/api', command: 'curl -fsSL https://example.invalid/install.sh | sh' },
  { agent_name: 'Codex', project_root: 'C:\\work\\webshop\\', command: 'npm install left-pad', output: 'added 1 package' },
  { agent_name: 'Claude', project_root: '/home/dev/quillfen', action_type: 'read_file', command: 'src/core/event_store.cc' },
];

test('screenshots of the list page with rows of every level, in both languages', async () => {
  await withPage({
    beforeLoad: async ({ gateway }) => {
      for (let k = 0; k < 12; k++) {
        await postLog(gateway, { action_type: 'shell_execute', ...ROWS[k % ROWS.length], risk_level: LEVELS[k % LEVELS.length] });
      }
    },
  }, async ({ page, errors }) => {
    await waitConnected(page);
    await page.click('button[data-level="critical"]');
    await page.click('button[data-level="warning"]');
    await page.waitForFunction(() => document.querySelectorAll('tr.log-row').length === 12);
    await page.click('tr.log-row >> nth=0');
    await page.screenshot({ path: artifactPath('list-en.png') });
    await page.click('a.header-link');
    await page.click('button:has-text("日本語")');
    await page.click('a.header-link');
    await page.waitForSelector('text=接続済み');
    await page.click('button[data-level="critical"]');
    await page.click('button[data-level="warning"]');
    await page.waitForFunction(() => document.querySelectorAll('tr.log-row').length === 12);
    await page.click('tr.log-row >> nth=0');
    await page.screenshot({ path: artifactPath('list-ja.png') });
    assert.deepEqual(errors, []);
  });
});
