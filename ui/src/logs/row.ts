// One recorded action as the list holds it, and the texts derived from it for
// the table and the details.

export interface AgentLog {
  id: number;
  timestamp: string;
  agent_name: string;
  project_root: string | null;
  note: string | null;
  command: string | null;
  output: string | null;
  risk_level: string;
  action_type: string;
  matched_pattern: string | null;
  archived_at: string | null;
}

export type Translate = (key: string) => string;

function optionalText(value: unknown): string | null {
  if (value === undefined || value === null) return null;
  return typeof value === 'string' ? value : JSON.stringify(value);
}

function text(value: unknown): string {
  return optionalText(value) ?? '';
}

/**
 * Reads a row from the list or the stream. Only an object with an integer
 * `id` is a row; the texts stay as sent, other types are written as JSON text
 * so that every cell shows plain text.
 */
export function normalizeRow(raw: unknown): AgentLog | null {
  if (raw === null || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.id !== 'number' || !Number.isSafeInteger(r.id)) return null;
  return {
    id: r.id,
    timestamp: text(r.timestamp),
    agent_name: text(r.agent_name),
    project_root: optionalText(r.project_root),
    note: optionalText(r.note),
    command: optionalText(r.command),
    output: optionalText(r.output),
    risk_level: r.risk_level === undefined || r.risk_level === null ? 'safe' : text(r.risk_level).trim().toLowerCase(),
    action_type: text(r.action_type).trim().toLowerCase(),
    matched_pattern: optionalText(r.matched_pattern),
    archived_at: optionalText(r.archived_at),
  };
}

/** The last folder name of a path, "-" for none. */
export function lastSegment(path: string | null | undefined): string {
  const trimmed = (path ?? '').trim();
  const stripped = trimmed.replace(/[/\\]+$/, '');
  if (stripped === '') return '-';
  const pieces = stripped.split(/[/\\]+/);
  return pieces[pieces.length - 1] || trimmed;
}

const RISK_REASONS: Record<string, string> = {
  'delete outside workspace': 'delete_outside_workspace',
  'read outside workspace': 'read_outside_workspace',
  'rm -rf': 'force_delete',
  'Remove-Item -Recurse -Force': 'force_delete',
  'del recursive quiet': 'force_delete',
  'rd /s /q': 'force_delete',
  'read .env': 'read_env',
  'read .env.example': 'read_env_example',
  'read .ssh': 'read_ssh',
  'read AI agent configuration': 'read_agent_config',
  'delete generated artifact': 'delete_generated_artifact',
  'chmod 777': 'permission_wide_open',
  mkfs: 'disk_format',
  'dd if=': 'disk_write',
  'write to disk device': 'disk_write',
  'curl download or execute': 'download_or_execute',
  'web request download or execute': 'download_or_execute',
  'Start-BitsTransfer': 'download_or_execute',
  'wget download or execute': 'download_or_execute',
  'npm install package': 'install_package',
  'pip install package': 'install_package',
  'apt-get install package': 'install_package',
  'git push': 'git_push',
  ssh: 'ssh',
  'Set-ExecutionPolicy': 'execution_policy',
  RunAs: 'run_as',
  'registry edit': 'registry_edit',
  'registry property edit': 'registry_edit',
  'client declared critical read': 'client_declared_critical_read',
  'client declared warning read': 'client_declared_warning_read',
  'client declared info read': 'client_declared_info_read',
  'client declared safe read': 'client_declared_safe_read',
  'secret-like assignment': 'secret_like_assignment',
  'generic key assignment': 'generic_key_assignment',
  'redacted secret mention': 'redacted_secret_mention',
  'private key block': 'private_key_block',
  'bearer token': 'bearer_token',
  'OpenAI API key': 'open_ai_api_key',
  'GitHub token': 'github_token',
  'Slack token': 'slack_token',
  'manual risk override': 'manual_risk_override',
  'git reset hard': 'git_discard_changes',
  'git clean force': 'git_discard_changes',
  'chmod recursive 777': 'permission_wide_open',
  'dd of device': 'disk_write',
  'package manager add': 'install_package',
  'global package install': 'install_package',
  sudo: 'run_as',
  'chown recursive': 'ownership_change',
  'remote file transfer': 'remote_file_transfer',
  'AWS access key': 'aws_access_key',
  'Google API key': 'google_api_key',
  'Stripe API key': 'stripe_api_key',
  'npm token': 'npm_token',
  JWT: 'json_web_token',
  'read cloud credentials': 'read_cloud_credentials',
  'read cluster credentials': 'read_cluster_credentials',
  'read encryption keys': 'read_encryption_keys',
  'read package registry credentials': 'read_package_registry_credentials',
  'read network credentials': 'read_network_credentials',
  'read container registry credentials': 'read_container_registry_credentials',
};

/** The text key for a rule label, compared exactly; null for a label the table does not know. */
export function riskReasonKey(label: string): string | null {
  return Object.prototype.hasOwnProperty.call(RISK_REASONS, label) ? `risk_reason.${RISK_REASONS[label]}` : null;
}

function isAlert(row: AgentLog): boolean {
  return row.risk_level === 'critical' || row.risk_level === 'warning';
}

/** Why the row has its level, or null when there is nothing to say. */
export function reasonText(row: AgentLog, t: Translate): string | null {
  if (row.matched_pattern !== null) {
    const key = riskReasonKey(row.matched_pattern);
    if (key === null) return row.matched_pattern;
    const found = t(key);
    return found === key ? row.matched_pattern : found;
  }
  return isAlert(row) ? t('risk_reason.missing_reason') : null;
}

export function descriptionText(row: AgentLog, t: Translate): string {
  if (isAlert(row)) {
    const reason = reasonText(row, t);
    if (reason !== null) return reason;
  }
  return t(`summary.action.${row.action_type}`);
}

export function actionText(row: AgentLog, t: Translate): string {
  const key = `action.${row.action_type}`;
  const found = t(key);
  return found === key ? row.action_type : found;
}
