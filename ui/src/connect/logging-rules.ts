// The logging-rules section that agents are told to follow, composed in the
// page's language for one agent name. The set-up commands write it into the
// agents' instruction files; it has no final line feed.
import { fillPlaceholders } from '../i18n/lookup';

type Translate = (key: string) => string;

const RULE_KEYS = [
  'connect.modal.logging_rule_use_tools',
  'connect.modal.logging_rule_agent_name',
  'connect.modal.logging_rule_shell',
  'connect.modal.logging_rule_read_file',
  'connect.modal.logging_rule_note',
  'connect.modal.logging_rule_language',
  'connect.modal.logging_rule_debug',
];

export function composeLoggingRules(t: Translate, agentName: string): string {
  const rules = RULE_KEYS.map((key) => `- ${fillPlaceholders(t(key), { agent_name: agentName })}`);
  return [`## ${t('connect.modal.logging_rules_title')}`, '', ...rules].join('\n');
}

/** The three variants: for Claude Code, for Codex and the one shown for copying. */
export function loggingRulesVariants(t: Translate) {
  return {
    claude: composeLoggingRules(t, 'Claude'),
    codex: composeLoggingRules(t, 'Codex'),
    placeholder: composeLoggingRules(t, t('connect.modal.logging_rule_agent_name_placeholder')),
  };
}
