// MCP Server: start with the system, the server port, LAN access with the
// firewall rule.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { useI18n } from '../../app/i18n';
import { fillPlaceholders } from '../../i18n/lookup';
import { invoke, isInShell } from '../../lib/bridge';
import { copyText } from '../../lib/clipboard';
import { DEFAULT_PORT, getStoredMcpPort, parsePort, PORT_CHANGED_EVENT, setStoredMcpPort, syncStoredMcpPort } from '../../lib/port';
import { INVALID_PORT } from '../../lib/api';
import { invokeOr } from '../../lib/shell';
import {
  errorTextOr, firewallFailure, hasFirewallRule, pagePlatform, platformTextKey, portStateText, type PortState,
} from '../../settings/server';

/** Text lookup with this platform's wording of the texts that name the system. */
function usePlatformText(): (key: string) => string {
  const { t } = useI18n();
  const platform = pagePlatform(typeof navigator === 'undefined' ? undefined : navigator);
  return (key) => t(platformTextKey(key, platform));
}

function AlwaysRun() {
  const { t } = useI18n();
  const tp = usePlatformText();
  const [value, setValue] = useState(false);
  const [ready, setReady] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The setting is read once; a failure is told in the page's language of
  // the moment it comes, not of the moment the read began.
  const latestT = useRef(t);
  latestT.current = t;

  useEffect(() => {
    let live = true;
    invokeOr('get_always_run_mcp_server', {}, false).then(
      (answer) => live && setValue(answer === true),
      () => live && setError(latestT.current('settings.always_run.load_failed')),
    ).finally(() => live && setReady(true));
    return () => { live = false; };
  }, []);

  const change = async (next: boolean) => {
    const old = value;
    setValue(next);
    setBusy(true);
    setError(null);
    try {
      setValue((await invoke<unknown>('set_always_run_mcp_server', { enabled: next })) === true);
    } catch {
      setValue(old);
      setError(t('settings.always_run.save_failed'));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="settings-block" data-block="always-run">
      <label class="check-row">
        <input type="checkbox" name="always_run" checked={value} disabled={!ready || busy} onChange={(e) => change(e.currentTarget.checked)} />
        <span>{t('settings.always_run.label')}</span>
      </label>
      <p class="settings-hint">{tp('settings.always_run.description')}</p>
      {error && <p class="settings-error">{error}</p>}
    </div>
  );
}

function ServerPort() {
  const { t } = useI18n();
  const [text, setText] = useState(DEFAULT_PORT);
  const [conflict, setConflict] = useState<number | null>(null);
  const [startupError, setStartupError] = useState<string | null>(null);
  const [state, setState] = useState<PortState>('idle');
  const [message, setMessage] = useState<string | null>(null);
  const [startedPort, setStartedPort] = useState<number | null>(null);
  // The port that the newest check found free: Start restarts the server on
  // this port only, never on one typed since.
  const [availablePort, setAvailablePort] = useState<number | null>(null);
  // Counts checks and edits; an answer whose count is no longer the newest
  // is about a port that the field no longer holds, and is dropped.
  const checkRun = useRef(0);

  useEffect(() => {
    let live = true;
    setText(getStoredMcpPort());
    syncStoredMcpPort().then((port) => live && setText(port));
    invokeOr('get_port_conflict', {}, null).then((p) => live && setConflict(typeof p === 'number' ? p : null), () => {});
    invokeOr('get_startup_error', {}, null).then((e) => live && setStartupError(typeof e === 'string' && e !== '' ? e : null), () => {});
    return () => { live = false; };
  }, []);

  const edit = (next: string) => {
    checkRun.current += 1;
    setAvailablePort(null);
    setText(next);
    setStoredMcpPort(next);
    setState('idle');
    setMessage(null);
  };

  const fail = (next: PortState, key: string) => {
    setState(next);
    setMessage(t(key));
  };

  const check = async () => {
    const run = ++checkRun.current;
    setAvailablePort(null);
    const port = parsePort(text);
    if (port === null || !isInShell()) return fail('check-failed', 'settings.port.check_failed');
    setState('checking');
    setMessage(null);
    try {
      const free = await invoke<unknown>('check_port_available', { port });
      if (run !== checkRun.current) return;
      setAvailablePort(free === true ? port : null);
      setState(free === true ? 'available' : 'in-use');
    } catch {
      if (run === checkRun.current) fail('check-failed', 'settings.port.check_failed');
    }
  };

  const start = async () => {
    const port = availablePort;
    if (port === null || parsePort(text) !== port) return fail('start-failed', 'settings.port.start_failed');
    checkRun.current += 1;
    setAvailablePort(null);
    setState('starting');
    setMessage(null);
    try {
      await invoke('restart_mcp_server', { port });
      setStartedPort(port);
      setState('started');
      setConflict(null);
      setStartupError(null);
    } catch {
      fail('start-failed', 'settings.port.start_failed');
    }
  };

  const busy = state === 'checking' || state === 'starting';
  const status = portStateText(state, startedPort, t);
  return (
    <div class="settings-block" data-block="port">
      {conflict !== null && <p class="settings-error port-conflict">{fillPlaceholders(t('settings.port.conflict'), { port: conflict })}</p>}
      {startupError !== null && <p class="settings-error startup-error">{startupError}</p>}
      <label class="field-row">
        <span>{t('settings.port.label')}</span>
        <input type="number" name="mcp_port" min={1} max={65535} value={text} onInput={(e) => edit(e.currentTarget.value)} />
      </label>
      <div class="settings-buttons">
        <button type="button" class="port-check" disabled={busy} onClick={check}>
          {state === 'checking' ? '...' : t('settings.port.check')}
        </button>
        {state === 'available' && availablePort !== null && parsePort(text) === availablePort && (
          <button type="button" class="port-start" onClick={start}>
            {t('settings.port.start_button')}
          </button>
        )}
        {status && <span class={`port-status tone-${status.tone}`} data-port-state={state}>{status.text}</span>}
      </div>
      {message && <p class="settings-notice port-message">{message}</p>}
      <p class="settings-hint">{t('settings.port.warning')}</p>
    </div>
  );
}

type FirewallAction = 'idle' | 'opening' | 'closing';
// 'unknown': the program could not read the rule (on Linux `ufw status` needs
// root), so both actions are offered; each runs elevated.
type RuleState = 'open' | 'closed' | 'unknown';

function LanAccess() {
  const { t } = useI18n();
  const tp = usePlatformText();
  const windows = hasFirewallRule(typeof navigator === 'undefined' ? undefined : navigator, isInShell());
  const [enabled, setEnabled] = useState(false);
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [url, setUrl] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [copyFailed, setCopyFailed] = useState(false);
  const [rule, setRule] = useState<RuleState>('closed');
  const [ruleChecking, setRuleChecking] = useState(false);
  const [action, setAction] = useState<FirewallAction>('idle');
  const [firewallText, setFirewallText] = useState<{ text: string; tone: string } | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const live = useRef(true);

  const loadUrl = useCallback(async () => {
    const port = parsePort(getStoredMcpPort());
    if (port === null) return setUrl(null);
    try {
      const answer = await invokeOr('get_local_lan_url', { port }, null);
      if (live.current) setUrl(typeof answer === 'string' && answer !== '' ? answer : null);
    } catch {
      if (live.current) setUrl(null);
    }
  }, []);

  const loadRule = useCallback(async () => {
    if (!windows) return;
    const port = parsePort(getStoredMcpPort());
    if (port === null) return setRule('closed');
    setRuleChecking(true);
    try {
      const answer = await invokeOr('get_windows_firewall_enabled', { port }, false);
      if (live.current) setRule(answer === true ? 'open' : 'closed');
    } catch {
      if (live.current) setRule('unknown');
    } finally {
      if (live.current) setRuleChecking(false);
    }
  }, [windows]);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const answer = await invokeOr('get_lan_access', {}, false);
      if (live.current) setEnabled(answer === true);
    } catch {
      if (live.current) setError(t('settings.lan_access.load_failed'));
    } finally {
      if (live.current) setLoading(false);
    }
    await Promise.all([loadUrl(), loadRule()]);
  }, [loadUrl, loadRule, t]);

  // The listener stays for the section's life; a port change runs the load
  // of the newest render, which words its failure in the current language.
  const latestLoad = useRef(load);
  latestLoad.current = load;
  useEffect(() => {
    live.current = true;
    latestLoad.current();
    const onPort = () => { latestLoad.current(); };
    window.addEventListener(PORT_CHANGED_EVENT, onPort);
    return () => {
      live.current = false;
      window.removeEventListener(PORT_CHANGED_EVENT, onPort);
      if (copyTimer.current) clearTimeout(copyTimer.current);
    };
  }, []);

  const change = async (next: boolean) => {
    const old = enabled;
    setEnabled(next);
    setSaving(true);
    setError(null);
    try {
      const value = (await invoke<unknown>('set_lan_access', { enabled: next })) === true;
      setEnabled(value);
      if (!value) {
        setAction('idle');
        setFirewallText(null);
      }
      await loadUrl();
      if (value) await loadRule();
    } catch (reason) {
      setEnabled(old);
      setError(errorTextOr(reason, t('settings.lan_access.save_failed')));
    } finally {
      setSaving(false);
    }
  };

  const copy = async () => {
    if (!url) return;
    setCopyFailed(false);
    if (await copyText(url)) {
      setCopied(true);
      if (copyTimer.current) clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => setCopied(false), 1200);
    } else {
      setCopyFailed(true);
    }
  };

  const firewall = async (open: boolean) => {
    setAction(open ? 'opening' : 'closing');
    setFirewallText(null);
    try {
      if (open) {
        const port = parsePort(getStoredMcpPort());
        if (port === null) throw INVALID_PORT;
        await invoke('open_windows_firewall', { port });
      } else {
        await invoke('close_windows_firewall');
      }
      setRule(open ? 'open' : 'closed');
      setFirewallText({ text: t(open ? 'settings.lan_access.firewall_opened' : 'settings.lan_access.firewall_closed'), tone: 'ok' });
    } catch (reason) {
      const failure = firewallFailure(reason, tp);
      setFirewallText({ text: failure.message, tone: failure.canceled ? 'warn' : 'bad' });
    } finally {
      setAction('idle');
    }
  };

  const locked = loading || saving || action !== 'idle' || ruleChecking;
  const openButton = (
    <button type="button" class="firewall-button firewall-open" disabled={locked} onClick={() => firewall(true)}>
      {action === 'opening' ? t('settings.lan_access.opening_firewall') : tp('settings.lan_access.open_firewall')}
    </button>
  );
  const closeButton = (
    <button type="button" class="firewall-button firewall-close" disabled={locked} onClick={() => firewall(false)}>
      {action === 'closing' ? t('settings.lan_access.closing_firewall') : tp('settings.lan_access.close_firewall')}
    </button>
  );
  let firewallButton = null;
  if (windows) {
    if (ruleChecking) {
      firewallButton = <button type="button" class="firewall-button" disabled>{t('settings.lan_access.checking_firewall')}</button>;
    } else if (rule === 'closed') {
      firewallButton = openButton;
    } else if (rule === 'open') {
      firewallButton = closeButton;
    } else {
      firewallButton = (
        <>
          {openButton}
          {closeButton}
          <p class="firewall-unknown tone-warn">{t('settings.lan_access.firewall_state_unknown')}</p>
        </>
      );
    }
  }

  return (
    <div class="settings-block" data-block="lan-access">
      <label class="check-row">
        <input type="checkbox" name="lan_access" checked={enabled} disabled={locked} onChange={(e) => change(e.currentTarget.checked)} />
        <span>{t('settings.lan_access.label')}</span>
      </label>
      <p class="settings-hint">{t('settings.lan_access.description')}</p>
      {error && <p class="settings-error lan-error">{error}</p>}
      {enabled && (
        <div class="lan-details">
          <span>{t('settings.lan_access.url_label')}</span>
          <code class="lan-url">{url ?? ''}</code>
          <button type="button" class="lan-copy" disabled={!url} onClick={copy}>
            {copied ? t('settings.lan_access.copied') : t('settings.lan_access.copy_url')}
          </button>
          {firewallButton}
          {copyFailed && <p class="settings-error">{t('settings.lan_access.copy_failed')}</p>}
          {firewallText && <p class={`firewall-status tone-${firewallText.tone}`}>{firewallText.text}</p>}
        </div>
      )}
    </div>
  );
}

export function McpServerSection() {
  const { t } = useI18n();
  return (
    <section class="settings-section">
      <h2>{t('settings.mcp_server.title')}</h2>
      <AlwaysRun />
      <ServerPort />
      <LanAccess />
    </section>
  );
}
