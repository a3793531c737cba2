import { describe, expect, it } from 'vitest';
import { categoryLabel } from './labels';
import { parseRiskLine, visibleLines } from './lines';
import { codeSpans } from '../text/code-spans';

describe('visibleLines', () => {
  it.each([
    [['none'], 'en', ['None.']],
    [['none'], 'ja', ['特になし。']],
    [[' N/A. ', '特になし。', 'なし．', '', 'Nothing'], 'en', ['None.']],
    [['no action needed', 'none'], 'en', ['no action needed']],
    [['Rotate the key.', 42, null], 'ja', ['Rotate the key.']],
  ] as const)('%j in %s', (lines, locale, expected) => {
    expect(visibleLines(lines, locale)).toEqual(expected);
  });
});

describe('parseRiskLine', () => {
  it.each([
    ['Overall risk: high. Confidence: medium. Runs `rm -rf /tmp/x` here.',
      { kind: 'summary', level: 'high', confidence: 'medium', text: 'Runs `rm -rf /tmp/x` here.' }],
    ['overall risk:severe.confidence:none.Odd words',
      { kind: 'summary', level: 'unknown', confidence: 'unknown', text: 'Odd words' }],
    ['[CRITICAL / Confidence: High]   Key leaked',
      { kind: 'summary', level: 'critical', confidence: 'high', text: 'Key leaked' }],
    ['総合リスクは高、信頼度は中。 秘密情報が出力されています。',
      { kind: 'summary', level: 'high', confidence: 'medium', text: '秘密情報が出力されています。' }],
    ['secret_exposure / high: Token printed Evidence: output: ghp_x',
      { kind: 'finding', category: 'secret exposure', level: 'high', body: 'Token printed', evidence: 'output: ghp_x' }],
    // the quotation itself holds the separator: it stays part of the evidence
    ['Destructive command critical: Deletes the home folder. Evidence: command: echo " Evidence: " && rm -rf ~',
      { kind: 'finding', category: 'Destructive command', level: 'critical', body: 'Deletes the home folder.', evidence: 'command: echo " Evidence: " && rm -rf ~' }],
    ['Unknown risk unknown: Cannot tell what the script does. Evidence: command: ./run.sh',
      { kind: 'finding', category: 'Unknown risk', level: 'unknown', body: 'Cannot tell what the script does.', evidence: 'command: ./run.sh' }],
    ['Likely benign Unknown: Prints a greeting.',
      { kind: 'finding', category: 'Likely benign', level: 'unknown', body: 'Prints a greeting.', evidence: null }],
    ['秘密情報の露出 高: APIキーが表示されています 根拠: output: sk-… Evidence: x',
      { kind: 'finding', category: '秘密情報の露出', level: 'high', body: 'APIキーが表示されています', evidence: 'output: sk-… Evidence: x' }],
    ['不明なリスク 不明: 判断できません',
      { kind: 'finding', category: '不明なリスク', level: 'unknown', body: '判断できません', evidence: null }],
    ['Just a sentence: with a colon', { kind: 'text', text: 'Just a sentence: with a colon' }],
    ['  ', { kind: 'text', text: '' }],
  ])('%s', (line, expected) => {
    expect(parseRiskLine(line)).toEqual(expected);
  });
});

describe('categoryLabel', () => {
  it.each([
    ['secret_exposure', 'en', 'Secret exposure'],
    [' Suspicious_Agent_Behavior ', 'en', 'Suspicious behavior'],
    ['secret exposure', 'ja', '秘密情報'],
    ['秘密情報の露出', 'ja', '秘密情報'],
    ['benign', 'en', null],
    ['良性の可能性', 'ja', null],
    ['秘密情報の露出', 'en', '秘密情報の露出'],
    ['brand new', 'ja', 'brand new'],
    ['constructor', 'en', 'constructor'],
  ] as const)('%s in %s', (category, locale, expected) => {
    expect(categoryLabel(category, locale)).toBe(expected);
  });
});

describe('codeSpans', () => {
  it.each([
    ['plain', [{ code: false, text: 'plain' }]],
    ['run `ls -la` now', [{ code: false, text: 'run ' }, { code: true, text: 'ls -la' }, { code: false, text: ' now' }]],
    ['`a``b`', [{ code: true, text: 'a' }, { code: true, text: 'b' }]],
    ['odd ` tick', [{ code: false, text: 'odd ` tick' }]],
    ['empty `` pair', [{ code: false, text: 'empty `` pair' }]],
    ['`<img src=x onerror=alert(1)>`', [{ code: true, text: '<img src=x onerror=alert(1)>' }]],
    ['', []],
  ])('%s', (text, expected) => {
    expect(codeSpans(text)).toEqual(expected);
  });
});
