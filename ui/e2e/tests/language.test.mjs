import assert from 'node:assert/strict';
import { test } from 'node:test';
import { postLog, waitConnected, withPage } from '../harness.mjs';

const headerText = (page) => page.textContent('header.page-header');

test('switching the language changes the texts at once, without a reload, and back', async () => {
  await withPage({ beforeLoad: ({ gateway }) => postLog(gateway, { command: 'echo x', risk_level: 'critical' }) }, async ({ page }) => {
    await waitConnected(page);
    await page.waitForSelector('tr.log-row');
    assert.match(await headerText(page), /Total: 1 entries/);
    await page.evaluate(() => { window.__sameDocument = true; });

    await page.click('a.header-link:has-text("Settings")');
    await page.waitForSelector('text=Interface Language');
    await page.click('button:has-text("日本語")');
    await page.waitForSelector('text=表示言語');
    await page.click('a.header-link:has-text("戻る")');
    await waitConnected(page);

    const header = await headerText(page);
    for (const text of ['全体: 1 件', '危険', '注意', '接続済み', '接続設定', '設定']) assert.ok(header.includes(text), text);
    assert.equal(await page.textContent('tr.log-row .risk-badge'), '危険');
    assert.equal(await page.getAttribute('input[name="search"]', 'placeholder'), '検索...');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'ja');
    assert.equal(await page.evaluate(() => window.__sameDocument), true, 'navigation reloaded the page');
    const calls = await page.evaluate(() => window.__bridgeCalls.filter((c) => c.cmd === 'set_app_locale').map((c) => c.args.locale));
    assert.deepEqual(calls, ['en', 'ja']);
    assert.equal(await page.evaluate(() => localStorage.getItem('locale')), 'ja');

    await page.click('a.header-link:has-text("設定")');
    await page.click('button:has-text("English")');
    await page.click('a.header-link:has-text("Back")');
    await page.waitForSelector('text=Connected');
    assert.match(await headerText(page), /Total: 1 entries\|CRITICAL: 1 entries\|WARNING: 0 entries/);
  });
});

test('a browser preferring Japanese opens in Japanese without storing the choice', async () => {
  await withPage({ browserLocale: 'ja-JP' }, async ({ page }) => {
    await page.waitForSelector('text=全体');
    assert.equal(await page.evaluate(() => localStorage.getItem('locale')), null);
    const calls = await page.evaluate(() => window.__bridgeCalls.filter((c) => c.cmd === 'set_app_locale').map((c) => c.args.locale));
    assert.deepEqual(calls, ['ja']);
  });
});

test('an address that is no page shows the not-found page', async () => {
  await withPage({ path: '/nowhere' }, async ({ page, pages }) => {
    // The page server hands out a document for each of these; only the two
    // routes themselves are pages.
    for (const path of ['/nowhere', '/settings/', '/index', '/index/']) {
      if (path !== '/nowhere') await page.goto(`${pages.origin}${path}`);
      await page.waitForSelector('h1:has-text("404")');
      assert.ok(await page.isVisible('text=This page could not be found.'), path);
      assert.equal(await page.title(), '404: This page could not be found.', path);
    }
  });
});
