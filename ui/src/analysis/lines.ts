// Reading the display lines of an analysis answer: empty lines are dropped and
// risk lines are recognised as summaries, findings or plain text.
import type { Locale } from '../i18n/lookup';
import { EMPTY_ALIASES, EMPTY_TEXT, readConfidence, readLevel, type Confidence, type Level } from './labels';

export type RiskLine =
  | { kind: 'summary'; level: Level; confidence: Confidence; text: string }
  | { kind: 'finding'; category: string; level: Level; body: string; evidence: string | null }
  | { kind: 'text'; text: string };

function isEmptyLine(line: string): boolean {
  const folded = line.trim().replace(/[。．.]+$/, '').toLowerCase();
  return folded === '' || EMPTY_ALIASES.includes(folded);
}

/** The lines worth showing, or the empty text when none are left. */
export function visibleLines(lines: readonly unknown[], locale: Locale): string[] {
  const kept = lines.filter((l): l is string => typeof l === 'string' && !isEmptyLine(l));
  return kept.length > 0 ? kept : [EMPTY_TEXT[locale]];
}

const LEVEL_WORD = '(none|low|medium|high|critical)';
const BRACKET_SUMMARY = new RegExp(`^\\[${LEVEL_WORD} / confidence: (low|medium|high)\\]\\s*([\\s\\S]*)$`, 'i');
const OVERALL_SUMMARY = /^overall risk:\s*([^.]*)\.\s*confidence:\s*([^.]*)\.\s*([\s\S]*)$/i;
const JA_SUMMARY = /^総合リスクは([^、]*)、信頼度は([^。]*)。\s*([\s\S]*)$/;
const SLASH_FINDING = new RegExp(`^([A-Za-z_]+)\\s*/\\s*${LEVEL_WORD}:([\\s\\S]*)$`, 'i');
// The program writes a finding's severity with its label, "unknown" (or 不明)
// for a value outside the schema.
const SPACE_FINDING = /^([\s\S]+?)\s+(none|low|medium|high|critical|unknown|なし|低|中|高|重大|不明):([\s\S]*)$/i;

/**
 * A finding carries at most one evidence part, quoted from the record as it
 * is: a second separator belongs to the quotation, so the evidence runs to
 * the end of the line.
 */
function splitEvidence(text: string): { body: string; evidence: string | null } {
  const separator = text.includes(' 根拠: ') ? ' 根拠: ' : text.includes(' Evidence: ') ? ' Evidence: ' : null;
  if (separator === null) return { body: text.trim(), evidence: null };
  const at = text.indexOf(separator);
  return { body: text.slice(0, at).trim(), evidence: text.slice(at + separator.length).trim() };
}

export function parseRiskLine(line: string): RiskLine {
  const text = line.trim();
  let m = BRACKET_SUMMARY.exec(text) ?? OVERALL_SUMMARY.exec(text) ?? JA_SUMMARY.exec(text);
  if (m) return { kind: 'summary', level: readLevel(m[1]), confidence: readConfidence(m[2]), text: m[3].trim() };
  m = SLASH_FINDING.exec(text);
  if (m) return { kind: 'finding', category: m[1].replace(/_/g, ' '), level: readLevel(m[2]), ...splitEvidence(m[3]) };
  m = SPACE_FINDING.exec(text);
  if (m) return { kind: 'finding', category: m[1].trim(), level: readLevel(m[2]), ...splitEvidence(m[3]) };
  return { kind: 'text', text };
}
