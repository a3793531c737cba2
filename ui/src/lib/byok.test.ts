import { describe, expect, it } from 'vitest';
import { createDefaultByokSettings, getByokProvider, normalizeByokSettings, saveArguments, updateByokSetting } from './byok';

describe('normalizeByokSettings', () => {
  it('falls back to the defaults for answers that are not objects', () => {
    for (const answer of [null, 'x', 3, [], undefined]) {
      expect(normalizeByokSettings(answer)).toEqual(createDefaultByokSettings());
    }
  });

  it('reads each provider entry leniently', () => {
    const s = normalizeByokSettings({
      openai: { model: 'openai/gpt-5.1', billing_plan: 'free', key_exists: true, key_length: 51 },
      anthropic: { model: 'anthropic/claude-haiku-4.5', key_exists: 'true', key_length: -2, api_key: 'leak' },
      gemini: { model: 'google/unknown', billing_plan: 'free', key_length: '9' },
    });
    expect(s.openai).toEqual({ api_key: '', model: 'openai/gpt-5.1', billing_plan: 'paid', key_exists: true, key_length: 51 });
    expect(s.anthropic).toEqual({ api_key: '', model: 'anthropic/claude-haiku-4-5', billing_plan: 'paid', key_exists: false, key_length: 0 });
    expect(s.gemini).toEqual({ api_key: '', model: 'google/gemini-3-flash-preview', billing_plan: 'free', key_exists: false, key_length: 0 });
  });
});

describe('save arguments', () => {
  it('sends the typed key only for the provider that has one', () => {
    const s = updateByokSetting(createDefaultByokSettings(), 'gemini', { api_key: 'AIzaXYZ' });
    const args = saveArguments(s, true) as { apiKeys: Record<string, string>; settings: Record<string, unknown> };
    expect(args.apiKeys).toEqual({ openai: '', anthropic: '', gemini: 'AIzaXYZ' });
    expect(args.settings.gemini).toEqual({ model: 'google/gemini-3-flash-preview', billing_plan: 'paid', key_exists: false, key_length: 0 });
    expect((saveArguments(s, false) as { apiKeys: Record<string, string> }).apiKeys.gemini).toBe('');
  });

  it('unknown provider ids resolve to the first provider', () => {
    expect(getByokProvider('nope').id).toBe('openai');
  });
});
