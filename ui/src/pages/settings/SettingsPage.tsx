// The settings page: a navigation of four sections and the current one. The
// page opens on General; a section's state is dropped when another is chosen.
import { useState } from 'preact/hooks';
import { useI18n } from '../../app/i18n';
import { Link } from '../../app/router';
import { AiAnalysisSection } from './AiAnalysisSection';
import { DataSection } from './DataSection';
import { GeneralSection } from './GeneralSection';
import { McpServerSection } from './McpServerSection';

type Section = 'general' | 'mcp_server' | 'ai_analysis' | 'data';
const SECTIONS: readonly Section[] = ['general', 'mcp_server', 'ai_analysis', 'data'];

export function SettingsPage() {
  const { t } = useI18n();
  const [section, setSection] = useState<Section>('general');
  return (
    <div class="page settings-page">
      <header class="page-header">
        <div class="header-left">
          <Link href="/" class="header-link back-link">
            <span aria-hidden="true">‹</span> {t('settings.back')}
          </Link>
          <h1>{t('settings.page_title')}</h1>
        </div>
      </header>
      <div class="settings-frame">
        <nav class="settings-nav">
          {SECTIONS.map((id) => (
            <button
              type="button"
              key={id}
              data-section={id}
              class={section === id ? 'active' : ''}
              aria-current={section === id ? 'page' : undefined}
              onClick={() => setSection(id)}
            >
              {t(`settings.navigation.${id}`)}
            </button>
          ))}
        </nav>
        <main class="settings-body" key={section}>
          {section === 'general' && <GeneralSection />}
          {section === 'mcp_server' && <McpServerSection />}
          {section === 'ai_analysis' && <AiAnalysisSection />}
          {section === 'data' && <DataSection />}
        </main>
      </div>
    </div>
  );
}
