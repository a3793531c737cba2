// How to connect an AI agent to the local agent server: the address, the
// Claude Code command line, the Codex configuration and the logging rules,
// each ready to copy, with the automatic set-up of Claude Code and Codex.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useI18n } from '../../app/i18n';
import {
  agentNameNote, CHECK_TIMED_OUT, CHECK_TIMEOUT_MS, checkAnswerState, claudeCommandLine, codexConfig, COPIED_MARK_MS,
  failureCause, mcpAddress, serverFacts, setupButtonDisabled, setupButtonLabelKey, withTimeout,
  CONNECT_TABS, type ConnectTab, type SetupAction, type SetupState,
} from '../../connect/connect';
import { loggingRulesVariants } from '../../connect/logging-rules';
import { invoke } from '../../lib/bridge';
import { copyText } from '../../lib/clipboard';
import { getStoredMcpPort, parsePort, PORT_CHANGED_EVENT, syncStoredMcpPort } from '../../lib/port';
import { ModalDialog } from '../../components/ModalDialog';
import { TabList, TabPanel } from '../../components/TabList';

type Agent = 'claude' | 'codex';
// `message` is the page's own text of a failure; `cause` what the failure
// itself said, shown under it.
interface Setup { state: SetupState; action: SetupAction; message: string | null; cause: string | null }
const FRESH: Setup = { state: 'unknown', action: 'idle', message: null, cause: null };

const TAB_NAMES: Record<ConnectTab, string | null> = { mcp: 'MCP URL', claude: 'Claude Code', codex: 'Codex', rules: null };
const COPY_LABELS: Record<ConnectTab, string> = {
  mcp: 'connect.modal.copy_url',
  claude: 'connect.modal.copy_command',
  codex: 'connect.modal.copy_config',
  rules: 'connect.modal.copy_rules',
};
const COMMANDS: Record<Agent, { check: string; setup: string }> = {
  claude: { check: 'check_claude_connection_setup', setup: 'setup_claude_connection' },
  codex: { check: 'check_codex_connection_setup', setup: 'setup_codex_connection' },
};

function CopyBlock({ tab, label, text, value, copied, onCopy }: {
  tab: ConnectTab; label: string; text?: string; value: string; copied: boolean; onCopy: () => void;
}) {
  const { t } = useI18n();
  const tip = copied ? t('connect.modal.copied') : t(COPY_LABELS[tab]);
  return (
    <div class="copy-block" data-copy-block={tab}>
      <div class="copy-label">{label}</div>
      {text && <p class="copy-text">{text}</p>}
      <div class="copy-value-box">
        <pre class="copy-value">{value}</pre>
        <button type="button" class="copy-icon" title={tip} aria-label={tip} data-copied={copied} onClick={onCopy}>
          {copied ? (
            <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true"><path d="M3 8.5l3 3 7-7" fill="none" stroke="currentColor" stroke-width="1.6" /></svg>
          ) : (
            <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
              <rect x="5" y="5" width="8.5" height="8.5" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.3" />
              <path d="M3 10.5V3.5A1 1 0 0 1 4 2.5h6.5" fill="none" stroke="currentColor" stroke-width="1.3" />
            </svg>
          )}
        </button>
      </div>
    </div>
  );
}

function SetupBox({ descriptionKey, setup, onSetup }: { descriptionKey: string; setup: Setup; onSetup: () => void }) {
  const { t } = useI18n();
  return (
    <div class="setup-box">
      <h3>{t('connect.modal.auto_setup')}</h3>
      <p>{t(descriptionKey)}</p>
      <button type="button" class="setup-button" data-setup-state={setup.state} disabled={setupButtonDisabled(setup.state, setup.action)} onClick={onSetup}>
        {t(setupButtonLabelKey(setup.state, setup.action))}
      </button>
      {setup.message && <p class="setup-message">{setup.message}</p>}
      {setup.message && setup.cause && <p class="setup-cause">{setup.cause}</p>}
    </div>
  );
}

export function ConnectDialog({ onClose }: { onClose: () => void }) {
  const { t } = useI18n();
  const [tab, setTab] = useState<ConnectTab>('mcp');
  const [port, setPort] = useState(getStoredMcpPort);
  const [setups, setSetups] = useState<Record<Agent, Setup>>({ claude: FRESH, codex: FRESH });
  const [copiedTab, setCopiedTab] = useState<ConnectTab | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const checked = useRef(new Set<string>());
  const checkRun = useRef<Record<Agent, number>>({ claude: 0, codex: 0 });
  const live = useRef(true);
  const rules = useMemo(() => loggingRulesVariants(t), [t]);

  useEffect(() => {
    live.current = true;
    const onPort = () => setPort(getStoredMcpPort());
    window.addEventListener(PORT_CHANGED_EVENT, onPort);
    syncStoredMcpPort().then((p) => live.current && setPort(p));
    return () => {
      live.current = false;
      window.removeEventListener(PORT_CHANGED_EVENT, onPort);
      if (copyTimer.current) clearTimeout(copyTimer.current);
    };
  }, []);

  const patch = (agent: Agent, change: Partial<Setup>) => {
    if (live.current) setSetups((s) => ({ ...s, [agent]: { ...s[agent], ...change } }));
  };

  // Every check and every refused command counts as a run: a check still in
  // flight when a newer run starts must not overwrite what that run shows.
  const runCheck = async (agent: Agent, portText: string, loggingRules: string) => {
    const run = ++checkRun.current[agent];
    const number = parsePort(portText);
    const failed = (cause: string | null) => patch(agent, { state: 'failed', message: t('connect.modal.setup_check_failed'), cause });
    if (number === null) return failed(null);
    patch(agent, { state: 'checking', message: null, cause: null });
    try {
      const answer = await withTimeout(invoke(COMMANDS[agent].check, { port: number, loggingRules }), CHECK_TIMEOUT_MS, CHECK_TIMED_OUT);
      // Only the newest check of an agent decides its state.
      if (run !== checkRun.current[agent]) return;
      const state = checkAnswerState(answer);
      if (state === null) failed(null);
      else patch(agent, { state });
    } catch (reason) {
      if (run === checkRun.current[agent]) failed(failureCause(reason));
    }
  };

  // Each combination of tab, port and rules texts is checked once per opening:
  // only these start a check, so the effect reaches the render's own runCheck
  // through a ref instead of running again whenever it is made anew.
  const latestRunCheck = useRef(runCheck);
  latestRunCheck.current = runCheck;
  useEffect(() => {
    if (tab !== 'claude' && tab !== 'codex') return;
    const key = [tab, port, rules.claude, rules.codex].join('\u0000');
    if (checked.current.has(key)) return;
    checked.current.add(key);
    latestRunCheck.current(tab, port, rules[tab]);
  }, [tab, port, rules]);

  const runSetup = async (agent: Agent) => {
    const loggingRules = rules[agent];
    const number = parsePort(port);
    if (number === null) {
      checkRun.current[agent] += 1;
      return patch(agent, { state: 'failed', message: t('connect.modal.setup_failed'), cause: null });
    }
    patch(agent, { action: setups[agent].state === 'outdated' ? 'updating' : 'setting-up', message: null, cause: null });
    try {
      await invoke(COMMANDS[agent].setup, { port: number, loggingRules });
      await runCheck(agent, port, loggingRules);
    } catch (reason) {
      patch(agent, { state: 'failed', message: t('connect.modal.setup_failed'), cause: failureCause(reason) });
    } finally {
      patch(agent, { action: 'idle' });
    }
  };

  const values: Record<ConnectTab, string> = {
    mcp: mcpAddress(port),
    claude: claudeCommandLine(port),
    codex: codexConfig(port),
    rules: rules.placeholder,
  };

  const copy = async (which: ConnectTab) => {
    if (!(await copyText(values[which]))) return;
    if (!live.current) return;
    setCopiedTab(which);
    if (copyTimer.current) clearTimeout(copyTimer.current);
    copyTimer.current = setTimeout(() => live.current && setCopiedTab(null), COPIED_MARK_MS);
  };

  const block = (label: string, text?: string) => (
    <CopyBlock tab={tab} label={label} text={text} value={values[tab]} copied={copiedTab === tab} onCopy={() => copy(tab)} />
  );

  return (
    <ModalDialog
      name="connect-dialog"
      title={t('connect.modal.title')}
      headerAction={<button type="button" class="connect-close" onClick={onClose}>{t('connect.modal.close')}</button>}
      busy={false}
      onCancel={onClose}
    >
      <p class="dialog-description">{t('connect.modal.description')}</p>
      <TabList
        group="connect"
        items={CONNECT_TABS.map((id) => ({ id, label: TAB_NAMES[id] ?? t('connect.modal.logging_rules_tab') }))}
        selected={tab}
        onSelect={(id) => setTab(id as ConnectTab)}
      />
      <TabPanel group="connect" selected={tab} class="tab-content">
        {tab === 'mcp' && block(t('connect.modal.mcp_url_label'))}
        {tab === 'claude' && (
          <>
            {block(t('connect.modal.cli_command'))}
            <SetupBox descriptionKey="connect.modal.auto_claude_setup_description" setup={setups.claude} onSetup={() => runSetup('claude')} />
          </>
        )}
        {tab === 'codex' && (
          <>
            {block(t('connect.modal.codex_config'), t('connect.modal.codex_description'))}
            <SetupBox descriptionKey="connect.modal.auto_codex_setup_description" setup={setups.codex} onSetup={() => runSetup('codex')} />
          </>
        )}
        {tab === 'rules' && (
          <>
            {block(t('connect.modal.logging_rules'), t('connect.modal.logging_rules_description'))}
            <p class="settings-hint agent-name-note">{agentNameNote(t)}</p>
          </>
        )}
      </TabPanel>
      <p class="server-facts">{serverFacts(t, port)}</p>
      <div class="dialog-buttons">
        <button type="button" class="copy-current" onClick={() => copy(tab)}>
          {copiedTab !== null ? t('connect.modal.copied') : t(COPY_LABELS[tab])}
        </button>
      </div>
    </ModalDialog>
  );
}
