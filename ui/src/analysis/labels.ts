// Labels of the analysis answers: levels, confidences and finding categories.
import type { Locale } from '../i18n/lookup';

export type Level = 'none' | 'low' | 'medium' | 'high' | 'critical' | 'unknown';
export type Confidence = 'low' | 'medium' | 'high' | 'unknown';

const LEVEL_LABELS: Record<Locale, Record<Level, string>> = {
  en: { none: 'None', low: 'Low', medium: 'Medium', high: 'High', critical: 'Critical', unknown: 'Unknown' },
  ja: { none: 'なし', low: '低', medium: '中', high: '高', critical: '重大', unknown: '不明' },
};

const CONFIDENCE_LABELS: Record<Locale, Record<Confidence, string>> = {
  en: { low: 'Low', medium: 'Medium', high: 'High', unknown: 'Unknown' },
  ja: { low: '低', medium: '中', high: '高', unknown: '不明' },
};

export const CONFIDENCE_WORD: Record<Locale, string> = { en: 'Confidence', ja: '信頼度' };

const CATEGORY_LABELS: Record<Locale, Record<string, string | null>> = {
  en: {
    benign: null,
    'likely benign': null,
    'secret exposure': 'Secret exposure',
    'destructive command': 'Destructive command',
    'network download': 'Network download',
    'file access': 'File access',
    'privilege escalation': 'Privilege escalation',
    'data exfiltration': 'Data exfiltration',
    'prompt injection': 'Prompt injection',
    'suspicious agent behavior': 'Suspicious behavior',
    'command failure': 'Command failure',
    'unknown risk': 'Unknown risk',
  },
  ja: {
    benign: null,
    'likely benign': null,
    'secret exposure': '秘密情報',
    'destructive command': '破壊的操作',
    'network download': '外部取得',
    'file access': 'ファイルアクセス',
    'privilege escalation': '権限昇格',
    'data exfiltration': 'データ持ち出し',
    'prompt injection': 'プロンプト注入',
    'suspicious agent behavior': '不審な挙動',
    'command failure': 'コマンド失敗',
    'unknown risk': '不明なリスク',
    良性の可能性: null,
    秘密情報の露出: '秘密情報',
    破壊的コマンド: '破壊的操作',
    ネットワーク取得: '外部取得',
    ファイルアクセス: 'ファイルアクセス',
    権限昇格: '権限昇格',
    データ持ち出し: 'データ持ち出し',
    プロンプトインジェクション: 'プロンプト注入',
    不審なエージェント挙動: '不審な挙動',
    コマンド失敗: 'コマンド失敗',
    不明なリスク: '不明なリスク',
  },
};

export const EMPTY_TEXT: Record<Locale, string> = { en: 'None.', ja: '特になし。' };
export const EMPTY_ALIASES = ['none', 'n/a', 'no', 'nothing', '特になし', 'なし'];

const fold = (word: string) => word.trim().toLowerCase();

function readWord<T extends string>(word: string, tables: Record<Locale, Record<T, string>>, words: readonly T[]): T | 'unknown' {
  const w = fold(word);
  for (const locale of ['en', 'ja'] as const) {
    for (const [value, label] of Object.entries(tables[locale]) as [T, string][]) {
      if (fold(label) === w) return value;
    }
  }
  return (words as readonly string[]).includes(w) ? (w as T) : 'unknown';
}

export function readLevel(word: string): Level {
  return readWord<Level>(word, LEVEL_LABELS, ['none', 'low', 'medium', 'high', 'critical']);
}

export function readConfidence(word: string): Confidence {
  return readWord<Confidence>(word, CONFIDENCE_LABELS, ['low', 'medium', 'high']);
}

export const levelLabel = (level: Level, locale: Locale) => LEVEL_LABELS[locale][level];
export const confidenceLabel = (c: Confidence, locale: Locale) => CONFIDENCE_LABELS[locale][c];

/**
 * The shown label of a finding's category: the current language's table,
 * else the English one, else the category text itself; null shows nothing.
 */
export function categoryLabel(category: string, locale: Locale): string | null {
  const key = category.trim().toLowerCase().replace(/_/g, ' ');
  for (const table of [CATEGORY_LABELS[locale], CATEGORY_LABELS.en]) {
    if (Object.prototype.hasOwnProperty.call(table, key)) return table[key];
  }
  return category;
}
