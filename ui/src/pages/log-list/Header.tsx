import { useI18n } from '../../app/i18n';
import { Link } from '../../app/router';
import type { Counters } from '../../logs/list-state';
import type { ConnectionState } from './useLogList';

const STATE_KEYS: Record<ConnectionState, string> = {
  connected: 'dashboard.connected',
  connecting: 'dashboard.connecting',
  disconnected: 'dashboard.disconnected',
};

export function Header({ counters, connection, onConnect }: { counters: Counters; connection: ConnectionState; onConnect: () => void }) {
  const { t } = useI18n();
  const counter = (label: string, value: number, tone: string) => (
    <span class={`counter ${tone}`} data-counter={tone || 'total'}>
      {label}: {value} {t('dashboard.entries')}
    </span>
  );
  return (
    <header class="page-header">
      <div class="header-left">
        <h1>{t('dashboard.title')}</h1>
        <span class="separator">|</span>
        {counter(t('dashboard.total'), counters.total, '')}
        <span class="separator">|</span>
        {counter(t('risk.critical'), counters.critical, 'critical')}
        <span class="separator">|</span>
        {counter(t('risk.warning'), counters.warning, 'warning')}
      </div>
      <div class="header-right">
        <button type="button" class="connect-button" onClick={onConnect}>
          {t('connect.button')}
        </button>
        <Link href="/settings" class="header-link">
          {t('settings.page_title')}
        </Link>
        <span class="separator">·</span>
        <span class={`connection ${connection}`} data-connection={connection}>
          <span class="dot" />
          {t(STATE_KEYS[connection])}
        </span>
      </div>
    </header>
  );
}
