// The AI analysis section's data: exchange-rate settings as the page holds
// them, the currency box, the key boxes' placeholders, the model groups and
// the usage summary.
import type { ByokProvider, ModelCategory } from '../lib/byok';

export interface ExchangeRateSettings {
  api_key: string;
  display_currency: string;
  key_exists: boolean;
  key_length: number;
}

export const DEFAULT_CURRENCY = 'USD';

export const CURRENCIES: readonly string[] = [
  'USD', 'EUR', 'JPY', 'GBP', 'AUD', 'CAD', 'CHF', 'CNY', 'HKD', 'NZD', 'SEK', 'KRW', 'SGD', 'NOK', 'MXN', 'INR',
  'BRL', 'ZAR', 'TRY', 'TWD', 'DKK', 'PLN', 'THB', 'IDR', 'HUF', 'CZK', 'ILS', 'CLP', 'PHP', 'AED', 'COP', 'SAR',
  'MYR', 'RON', 'ARS', 'BGN', 'ISK', 'VND',
];

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** What the box holds while the user types: trimmed and in capitals. */
export function typedCurrency(input: string): string {
  return input.trim().toUpperCase();
}

export function isCurrencyCode(text: string): boolean {
  return /^[A-Z]{3}$/.test(text);
}

export function defaultExchangeRateSettings(): ExchangeRateSettings {
  return { api_key: '', display_currency: DEFAULT_CURRENCY, key_exists: false, key_length: 0 };
}

export function normalizeExchangeRateSettings(answer: unknown): ExchangeRateSettings {
  if (!isObject(answer)) return defaultExchangeRateSettings();
  const currency = typeof answer.display_currency === 'string' ? typedCurrency(answer.display_currency) : '';
  return {
    api_key: '',
    display_currency: isCurrencyCode(currency) ? currency : DEFAULT_CURRENCY,
    key_exists: answer.key_exists === true,
    key_length: typeof answer.key_length === 'number' && answer.key_length > 0 ? answer.key_length : 0,
  };
}

/**
 * The placeholder of a key box: one dot per character of a stored key (at
 * least 8) when nothing is typed, or the fallback text. While the reveal
 * button is held over a stored key the dots give way to `unavailable`.
 */
export function keyPlaceholder(
  entry: { api_key: string; key_exists: boolean; key_length: number },
  fallback: string,
  revealing = false,
  unavailable = '',
): string {
  if (!entry.key_exists || entry.api_key !== '') return fallback;
  if (revealing) return unavailable;
  return '•'.repeat(Math.max(8, entry.key_length));
}

const CATEGORY_ORDER: readonly ModelCategory[] = ['high', 'mid', 'low'];

/** The model drop-down's groups in the order high, mid, low; empty groups are left out. */
export function modelGroups(provider: ByokProvider) {
  return CATEGORY_ORDER.map((category) => ({
    category,
    labelKey: `settings.model_category.${category}`,
    models: provider.models.filter((m) => m.category === category),
  })).filter((group) => group.models.length > 0);
}

export interface ProviderUsage {
  provider_id: string;
  provider_label: string;
  billing_plan: string;
  input_tokens: number;
  output_tokens: number;
  estimated_cost: number;
}

export interface UsagePeriod {
  period_id: string;
  estimated_cost: number;
  providers: ProviderUsage[];
}

export interface UsageSummary {
  display_currency: string;
  exchange_error: string | null;
  periods: UsagePeriod[];
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const text = (v: unknown) => (typeof v === 'string' ? v : '');

export function normalizeUsageSummary(answer: unknown): UsageSummary {
  if (!isObject(answer)) throw new Error('usage summary is not an object');
  const periods = Array.isArray(answer.periods) ? answer.periods.filter(isObject) : [];
  return {
    display_currency: text(answer.display_currency) || DEFAULT_CURRENCY,
    exchange_error: typeof answer.exchange_error === 'string' && answer.exchange_error !== '' ? answer.exchange_error : null,
    periods: periods.map((p) => ({
      period_id: text(p.period_id),
      estimated_cost: num(p.estimated_cost),
      providers: (Array.isArray(p.providers) ? p.providers.filter(isObject) : []).map((u) => ({
        provider_id: text(u.provider_id),
        provider_label: text(u.provider_label),
        billing_plan: text(u.billing_plan),
        input_tokens: num(u.input_tokens),
        output_tokens: num(u.output_tokens),
        estimated_cost: num(u.estimated_cost),
      })),
    })),
  };
}

/** What the page shows outside the program: every period and provider at zero. */
export function zeroUsageSummary(): UsageSummary {
  const providers = (): ProviderUsage[] =>
    [['openai', 'OpenAI'], ['anthropic', 'Claude'], ['gemini', 'Gemini']].map(([id, label]) => ({
      provider_id: id, provider_label: label, billing_plan: 'paid', input_tokens: 0, output_tokens: 0, estimated_cost: 0,
    }));
  return {
    display_currency: DEFAULT_CURRENCY,
    exchange_error: null,
    periods: ['all', '30d', '7d'].map((id) => ({ period_id: id, estimated_cost: 0, providers: providers() })),
  };
}

/** The period whose cost the section's button shows: "all", else the first. */
export function headlinePeriod(summary: UsageSummary): UsagePeriod | null {
  return summary.periods.find((p) => p.period_id === 'all') ?? summary.periods[0] ?? null;
}

export function formatTokens(count: number): string {
  return new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 }).format(Math.trunc(count));
}

export const KEY_PAGES: Record<string, string> = {
  openai: 'https://platform.openai.com/api-keys',
  anthropic: 'https://console.anthropic.com/settings/workspaces/default/keys',
  gemini: 'https://aistudio.google.com/api-keys',
  exchange_rate: 'https://www.exchangerate-api.com/',
};
