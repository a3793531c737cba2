// The estimated API usage per period and provider.
import { useEffect, useState } from 'preact/hooks';
import { useI18n } from '../../app/i18n';
import { formatCost } from '../../format/format';
import { formatTokens, headlinePeriod, type UsageSummary } from '../../settings/ai-settings';
import { ModalDialog } from '../../components/ModalDialog';
import { TabList, TabPanel } from '../../components/TabList';

export function UsageDialog({ summary, onClose }: { summary: UsageSummary; onClose: () => void }) {
  const { t, locale } = useI18n();
  const [periodId, setPeriodId] = useState(() => headlinePeriod(summary)?.period_id ?? '');
  const period = summary.periods.find((p) => p.period_id === periodId) ?? headlinePeriod(summary);

  // The page behind does not scroll while the dialog is open.
  useEffect(() => {
    const body = document.body;
    const before = body.style.overflow;
    body.style.overflow = 'hidden';
    return () => { body.style.overflow = before; };
  }, []);

  const cost = (amount: number) => formatCost(amount, locale, summary.display_currency);
  return (
    <ModalDialog
      name="usage-dialog"
      title={t('settings.usage.title')}
      headerAction={<button type="button" class="usage-close" onClick={onClose}>{t('connect.modal.close')}</button>}
      busy={false}
      closeOnPress
      onCancel={onClose}
    >
      <TabList
        group="usage"
        items={summary.periods.map((p) => ({ id: p.period_id, label: t(`settings.usage.period.${p.period_id}`) }))}
        selected={period?.period_id ?? ''}
        onSelect={setPeriodId}
      />
      {period && (
        <TabPanel group="usage" selected={period.period_id} class="usage-period">
          <div class="usage-total">
            <span>{t('settings.usage.total')}</span>
            <strong>{cost(period.estimated_cost)}</strong>
          </div>
          {period.providers.map((p) => (
            <div class="usage-provider" key={p.provider_id} data-provider={p.provider_id}>
              <div class="usage-provider-head">
                <span>{p.provider_label}</span>
                <span>{p.billing_plan === 'free' ? t('settings.usage.free_tier') : cost(p.estimated_cost)}</span>
              </div>
              <dl class="settings-facts">
                <dt>{t('settings.usage.input_tokens')}</dt>
                <dd>{formatTokens(p.input_tokens)}</dd>
                <dt>{t('settings.usage.output_tokens')}</dt>
                <dd>{formatTokens(p.output_tokens)}</dd>
              </dl>
            </div>
          ))}
        </TabPanel>
      )}
    </ModalDialog>
  );
}
