import { I18nProvider } from './i18n';
import { useRoute } from './router';
import { LogTable } from '../pages/log-list/LogTable';
import { NotFound } from '../pages/NotFound';
import { SettingsPage } from '../pages/settings/SettingsPage';
import type { ComponentChildren } from 'preact';

/** What every page is wrapped in. */
export function ClientProviders({ children }: { children: ComponentChildren }) {
  return <I18nProvider>{children}</I18nProvider>;
}

function Page() {
  const route = useRoute();
  if (route === 'list') return <LogTable />;
  if (route === 'settings') return <SettingsPage />;
  return <NotFound />;
}

export function App() {
  return (
    <ClientProviders>
      <Page />
    </ClientProviders>
  );
}
