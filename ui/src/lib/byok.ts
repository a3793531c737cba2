// The AI providers the user can bring keys for, and the settings wrappers.
// Keys travel to the program once; it answers only whether a key exists and
// its length, so `api_key` holds only what was typed during this visit.
import { invoke, isInShell } from './bridge';
import { removeItem } from './storage';

export type ProviderId = 'openai' | 'anthropic' | 'gemini';
export type ModelCategory = 'high' | 'mid' | 'low';

export interface ByokModel {
  id: string;
  label: string;
  category: ModelCategory;
}

export interface ByokProvider {
  id: ProviderId;
  label: string;
  defaultModel: string;
  keyPlaceholder: string;
  models: ByokModel[];
}

export const BYOK_PROVIDERS: readonly ByokProvider[] = [
  {
    id: 'openai',
    label: 'OpenAI',
    defaultModel: 'openai/gpt-5.4-mini',
    keyPlaceholder: 'sk-...',
    models: [
      { id: 'openai/gpt-5.1', label: 'GPT-5.1', category: 'high' },
      { id: 'openai/gpt-5.4-mini', label: 'GPT-5.4 mini', category: 'mid' },
      { id: 'openai/gpt-5.4-nano', label: 'GPT-5.4 nano', category: 'low' },
    ],
  },
  {
    id: 'anthropic',
    label: 'Claude',
    defaultModel: 'anthropic/claude-haiku-4-5',
    keyPlaceholder: 'sk-ant-...',
    models: [
      { id: 'anthropic/claude-sonnet-4-6', label: 'Claude Sonnet 4.6', category: 'high' },
      { id: 'anthropic/claude-haiku-4-5', label: 'Claude Haiku 4.5', category: 'mid' },
    ],
  },
  {
    id: 'gemini',
    label: 'Gemini',
    defaultModel: 'google/gemini-3-flash-preview',
    keyPlaceholder: 'AIza...',
    models: [
      { id: 'google/gemini-3.1-pro-preview', label: 'Gemini 3.1 Pro Preview', category: 'high' },
      { id: 'google/gemini-3-flash-preview', label: 'Gemini 3 Flash Preview', category: 'mid' },
      { id: 'google/gemini-3.1-flash-lite-preview', label: 'Gemini 3.1 Flash-Lite Preview', category: 'low' },
    ],
  },
];

const MODEL_ALIASES: Record<string, string> = {
  'anthropic/claude-sonnet-4.6': 'anthropic/claude-sonnet-4-6',
  'anthropic/claude-haiku-4.5': 'anthropic/claude-haiku-4-5',
};

export interface ByokProviderEntry {
  api_key: string;
  model: string;
  billing_plan: 'paid' | 'free';
  key_exists: boolean;
  key_length: number;
}

export type ByokSettings = Record<ProviderId, ByokProviderEntry>;

export const OS_STORAGE_UNAVAILABLE = 'OS secure storage unavailable';
const LEGACY_KEYS = ['quillfen:byok_settings:v1', 'quillfen:api_keys'];

export function getByokProvider(id: string): ByokProvider {
  return BYOK_PROVIDERS.find((p) => p.id === id) ?? BYOK_PROVIDERS[0];
}

export function isProviderId(id: unknown): id is ProviderId {
  return BYOK_PROVIDERS.some((p) => p.id === id);
}

function defaultEntry(provider: ByokProvider): ByokProviderEntry {
  return { api_key: '', model: provider.defaultModel, billing_plan: 'paid', key_exists: false, key_length: 0 };
}

export function createDefaultByokSettings(): ByokSettings {
  const settings = {} as ByokSettings;
  for (const provider of BYOK_PROVIDERS) settings[provider.id] = defaultEntry(provider);
  return settings;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** Reads a settings answer of the program; anything unusable falls back to the defaults. */
export function normalizeByokSettings(answer: unknown): ByokSettings {
  const settings = createDefaultByokSettings();
  if (!isObject(answer)) return settings;
  for (const provider of BYOK_PROVIDERS) {
    const entry = answer[provider.id];
    if (!isObject(entry)) continue;
    let model = typeof entry.model === 'string' ? entry.model : provider.defaultModel;
    model = MODEL_ALIASES[model] ?? model;
    if (!provider.models.some((m) => m.id === model)) model = provider.defaultModel;
    const keyLength = typeof entry.key_length === 'number' && entry.key_length > 0 ? entry.key_length : 0;
    settings[provider.id] = {
      api_key: '',
      model,
      billing_plan: provider.id === 'gemini' && entry.billing_plan === 'free' ? 'free' : 'paid',
      key_exists: entry.key_exists === true,
      key_length: keyLength,
    };
  }
  return settings;
}

export function updateByokSetting(
  settings: ByokSettings,
  id: ProviderId,
  changes: Partial<ByokProviderEntry>,
): ByokSettings {
  const current = settings[id] ?? defaultEntry(getByokProvider(id));
  return { ...settings, [id]: { ...current, ...changes } };
}

export function hasAnyApiKey(settings: ByokSettings): boolean {
  return BYOK_PROVIDERS.some((p) => settings[p.id].api_key !== '' || settings[p.id].key_exists);
}

async function byokCommand(cmd: string, args: Record<string, unknown> = {}): Promise<ByokSettings> {
  for (const key of LEGACY_KEYS) removeItem(key);
  if (!isInShell()) throw OS_STORAGE_UNAVAILABLE;
  return normalizeByokSettings(await invoke(cmd, args));
}

/** The arguments of `save_byok_settings`; a provider without a typed key sends the empty text. */
export function saveArguments(settings: ByokSettings, withKeys: boolean): Record<string, unknown> {
  const normalized = normalizeByokSettings(settings);
  const stored: Record<string, unknown> = {};
  const apiKeys: Record<string, string> = {};
  for (const provider of BYOK_PROVIDERS) {
    const { model, billing_plan, key_exists, key_length } = normalized[provider.id];
    stored[provider.id] = { model, billing_plan, key_exists, key_length };
    apiKeys[provider.id] = withKeys ? (settings[provider.id]?.api_key ?? '') : '';
  }
  return { settings: stored, apiKeys };
}

export const loadByokSettings = () => byokCommand('load_byok_settings');
export const saveByokSettings = (s: ByokSettings) => byokCommand('save_byok_settings', saveArguments(s, true));
export const saveByokModelSettings = (s: ByokSettings) => byokCommand('save_byok_settings', saveArguments(s, false));
export const clearByokSettings = () => byokCommand('clear_byok_settings');
