// @vitest-environment happy-dom
// Failures that come in after the user has switched the page's language are
// told in the new language, also by handlers set up when the section opened.
import { h, render, type FunctionComponent } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { I18nProvider, useI18n } from '../../app/i18n';
import { LOCALE_STORAGE_KEY } from '../../i18n/locale';
import { translate, type Locale } from '../../i18n/lookup';
import { PORT_CHANGED_EVENT } from '../../lib/port';
import { AiAnalysisSection } from './AiAnalysisSection';
import { McpServerSection } from './McpServerSection';

interface Deferred { promise: Promise<unknown>; reject: (reason: unknown) => void }

function deferred(): Deferred {
  let reject: (reason: unknown) => void = () => {};
  const promise = new Promise<unknown>((_, no) => { reject = no; });
  return { promise, reject };
}

// Commands of the fake bridge: a command not listed answers null.
let commands: Record<string, () => Promise<unknown>> = {};
let switchLocale: (locale: Locale) => void = () => {};
let container: HTMLElement;

function LocaleSwitch() {
  switchLocale = useI18n().setLocale;
  return null;
}

async function mount(section: FunctionComponent) {
  await act(() => {
    render(h(I18nProvider, null, h(LocaleSwitch, null), h(section, null)), container);
  });
}

// Generous deadlines: the machine may be busy, and a test waiting this long has failed anyway.
const WAIT_MS = 30_000;
const TEST_MS = 2 * WAIT_MS;
const shows = (text: string) => vi.waitFor(() => expect(container.textContent).toContain(text), { timeout: WAIT_MS });

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem(LOCALE_STORAGE_KEY, 'en');
  commands = {};
  window.__QUILLFEN_INVOKE__ = (cmd) => (commands[cmd] ?? (() => Promise.resolve(null)))();
  container = document.createElement('div');
  document.body.appendChild(container);
});

afterEach(async () => {
  await act(() => render(null, container));
  container.remove();
  delete window.__QUILLFEN_INVOKE__;
});

describe('a load that fails after a language switch', () => {
  it.each([
    { section: AiAnalysisSection, command: 'load_exchange_rate_settings', text: 'settings.exchange_rate.load_failed' },
    { section: McpServerSection, command: 'get_always_run_mcp_server', text: 'settings.always_run.load_failed' },
  ])('$command is told in the new language', async ({ section, command, text }) => {
    const answer = deferred();
    commands[command] = () => answer.promise;
    await mount(section);
    await act(() => switchLocale('ja'));
    await act(() => answer.reject('refused'));
    await shows(translate('ja', text));
    expect(container.textContent).not.toContain(translate('en', text));
  }, TEST_MS);

  it('LAN access read again on a port change is told in the new language', async () => {
    await mount(McpServerSection);
    await act(() => switchLocale('ja'));
    commands.get_lan_access = () => Promise.reject('refused');
    await act(() => { window.dispatchEvent(new CustomEvent(PORT_CHANGED_EVENT, { detail: { port: '43117' } })); });
    await shows(translate('ja', 'settings.lan_access.load_failed'));
    expect(container.textContent).not.toContain(translate('en', 'settings.lan_access.load_failed'));
  }, TEST_MS);
});
