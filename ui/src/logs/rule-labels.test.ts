import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { translate } from '../i18n/lookup';
import { riskReasonKey } from './row';

// The built-in rule documents that the program compiles in; every label they
// can store in `matched_pattern` must read as a sentence in both languages.
const RULES_DIR = join(__dirname, '..', '..', '..', 'rules');

/** Every text held by a member that names the stored label of a rule. */
function labelsOf(value: unknown, found: Set<string>): Set<string> {
  if (Array.isArray(value)) {
    for (const item of value) labelsOf(item, found);
  } else if (value !== null && typeof value === 'object') {
    for (const [name, member] of Object.entries(value)) {
      const isLabel = name === 'label' || name.endsWith('_label') || name === 'matched_pattern';
      if (isLabel && typeof member === 'string') found.add(member);
      else labelsOf(member, found);
    }
  }
  return found;
}

const documents = readdirSync(RULES_DIR).filter((name) => name.endsWith('.json')).sort();
const labels = new Set<string>();
for (const name of documents) labelsOf(JSON.parse(readFileSync(join(RULES_DIR, name), 'utf8')), labels);

describe('labels of the built-in rule documents', () => {
  it('are found in all three documents', () => {
    expect(documents).toEqual(['command_risk_rules.json', 'content_risk_rules.json', 'path_risk_rules.json']);
    // One label from each document, so that a change of their layout cannot
    // leave this test with nothing to check.
    for (const known of ['rm -rf', 'private key block', 'read .env', 'read AI agent configuration']) {
      expect(labels).toContain(known);
    }
  });

  it('each have a description in English and Japanese', () => {
    const missing: string[] = [];
    for (const label of labels) {
      const key = riskReasonKey(label);
      if (key === null) {
        missing.push(`${label}: no text key`);
        continue;
      }
      for (const locale of ['en', 'ja'] as const) {
        const text = translate(locale, key);
        if (text === key || text.trim() === '') missing.push(`${label}: no ${locale} text for ${key}`);
      }
    }
    expect(missing).toEqual([]);
  });
});
