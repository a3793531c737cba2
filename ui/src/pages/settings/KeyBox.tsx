// A password box for an API key. It shows only what was typed in this visit;
// the reveal button unmasks that text only while it is held down.
import { useState } from 'preact/hooks';
import { useI18n } from '../../app/i18n';
import { keyPlaceholder } from '../../settings/ai-settings';

interface Props {
  name: string;
  entry: { api_key: string; key_exists: boolean; key_length: number };
  fallbackPlaceholder: string;
  reveal: boolean;
  onInput: (value: string) => void;
}

export function KeyBox({ name, entry, fallbackPlaceholder, reveal, onInput }: Props) {
  const { t } = useI18n();
  const [held, setHeld] = useState(false);
  const showing = reveal && held;
  const press = () => setHeld(true);
  const release = () => setHeld(false);
  return (
    <div class="key-box">
      <input
        type={showing ? 'text' : 'password'}
        name={name}
        autocomplete="off"
        spellcheck={false}
        value={entry.api_key}
        placeholder={keyPlaceholder(entry, fallbackPlaceholder, showing, t('settings.key_unavailable'))}
        onInput={(e) => onInput(e.currentTarget.value)}
      />
      {reveal && (
        <button
          type="button"
          class="reveal-button"
          aria-label={showing ? t('settings.hide') : t('settings.show')}
          title={showing ? t('settings.hide') : t('settings.show')}
          onPointerDown={press}
          onPointerUp={release}
          onPointerLeave={release}
          onPointerCancel={release}
          onKeyDown={(e) => { if (e.key === 'Enter' || e.key === ' ') press(); }}
          onKeyUp={(e) => { if (e.key === 'Enter' || e.key === ' ') release(); }}
          onBlur={release}
        >
          {showing ? t('settings.hide') : t('settings.show')}
        </button>
      )}
    </div>
  );
}
