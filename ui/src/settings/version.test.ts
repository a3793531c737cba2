import { describe, expect, it } from 'vitest';
import { translate } from '../i18n/lookup';
import {
  installProgress, isNewerVersion, manifestCheckOutcome, manifestVersion, releaseNotes, shellCheckOutcome, updateMessage,
} from './version';

const en = (k: string) => translate('en', k);

describe('isNewerVersion', () => {
  it.each([
    ['0.10.0', '0.9.0', true],
    ['v0.10.0', '0.9.0', true],
    ['V1.0', 'v0.9.9', true],
    ['0.9.0', '0.9.0', false],
    ['0.9', '0.9.0', false],
    ['0.9.0.1', '0.9', true],
    ['0.8.10', '0.9.0', false],
    // a part that is not a number makes any difference count as newer
    ['0.9.0-beta', '0.9.0', true],
    ['0.9.0-beta', '0.9.0-beta', false],
    ['0.8.0-rc1', '0.9.0', false],
    ['', '0.9.0', false],
    ['1.0.0', 'Dev', false],
    ['1.0.0', 'dev', false],
  ])('%s over %s: %s', (latest, current, newer) => {
    expect(isNewerVersion(latest, current)).toBe(newer);
  });
});

describe('release manifests', () => {
  it.each([
    [{ notes_i18n: { ja: ' 日本語 ', en: 'English' }, notes: 'plain' }, 'ja', '日本語'],
    [{ notes_i18n: { ja: '  ' }, notes: 'plain' }, 'ja', 'plain'],
    [{ note_i18n: { en: 'by note_i18n' } }, 'en', 'by note_i18n'],
    [{ notes_i18n: { ja: 'x' }, note_i18n: { en: 'ignored' }, body: 'body' }, 'en', 'body'],
    [{ notes: '', note: ' ', body: 'from body' }, 'en', 'from body'],
    [{}, 'en', null],
    ['not an object', 'en', null],
  ] as const)('notes of %j in %s', (manifest, locale, expected) => {
    expect(releaseNotes(manifest, locale)).toBe(expected);
  });

  it.each([
    [{ version: ' v1.2.0 ' }, '1.2.0'],
    [{ version: '', tag_name: 'v1.3.0' }, '1.3.0'],
    [{ name: '1.4.0' }, '1.4.0'],
  ])('version of %j', (manifest, expected) => {
    expect(manifestVersion(manifest)).toBe(expected);
  });

  it('a manifest without a version fails', () => {
    expect(() => manifestVersion({ version: ' ', name: 3 })).toThrow('Release version is missing');
  });

  it('reads check outcomes inside and outside the shell', () => {
    expect(shellCheckOutcome(null, '0.9.0', 'en')).toEqual({ state: 'current', latest: '0.9.0', note: null, update: null });
    expect(shellCheckOutcome(null, 'Dev', 'en').state).toBe('checked');
    const found = shellCheckOutcome({ version: 'v1.0.0', body: 'fixes', rawJson: { notes_i18n: { en: 'Release notes' } } }, '0.9.0', 'en');
    expect(found).toMatchObject({ state: 'available', latest: '1.0.0', note: 'Release notes' });
    expect(found.update?.version).toBe('v1.0.0');
    expect(shellCheckOutcome({ version: '1.0.0', body: 'fixes', rawJson: {} }, '0.9.0', 'en').note).toBe('fixes');

    expect(manifestCheckOutcome({ version: '0.10.0' }, '0.9.0', 'en').state).toBe('available');
    expect(manifestCheckOutcome({ version: '0.9.0' }, '0.9.0', 'en').state).toBe('current');
    expect(manifestCheckOutcome({ version: '0.9.0' }, 'Dev', 'en').state).toBe('checked');
  });
});

describe('install progress', () => {
  it('follows the download events', () => {
    let p = installProgress({ downloaded: 5, total: 0, message: '' }, { event: 'Started', data: { contentLength: 200 } }, en);
    expect(p).toEqual({ downloaded: 0, total: 200, message: 'Installing...' });
    p = installProgress(p, { event: 'Progress', data: { chunkLength: 101 } }, en);
    expect(p.message).toBe('Installing... 51%');
    p = installProgress(p, { event: 'Progress', data: { chunkLength: 500 } }, en);
    expect(p.message).toBe('Installing... 100%');
    expect(installProgress(p, { event: 'Finished' }, en).message).toBe('Installing...');
    // without a total length the message stays put
    const unknown = installProgress({ downloaded: 0, total: 0, message: 'Installing...' }, { event: 'Progress', data: { chunkLength: 10 } }, en);
    expect(unknown).toEqual({ downloaded: 10, total: 0, message: 'Installing...' });
  });

  it.each([
    ['available', null, 'A newer version is available.'],
    ['current', null, 'You are using the latest version.'],
    ['installing', 'Installing... 40%', 'Installing... 40%'],
    ['installing', null, 'Installing...'],
    ['unavailable', null, 'Could not check the latest version. Please try again later.'],
    ['idle', null, null],
  ] as const)('state %s shows %j', (state, progress, expected) => {
    expect(updateMessage(state, progress, en)).toBe(expected);
  });
});
