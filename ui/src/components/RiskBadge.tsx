import { useI18n } from '../app/i18n';

const KNOWN = ['critical', 'warning', 'info'];

export function RiskBadge({ level }: { level: string }) {
  const { t } = useI18n();
  const look = KNOWN.includes(level) ? level : 'other';
  return <span class={`risk-badge risk-${look}`}>{t(`risk.${level}`)}</span>;
}
