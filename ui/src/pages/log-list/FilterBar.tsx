import { useI18n } from '../../app/i18n';
import { ACTION_TYPES, hasAnyMember, RISK_LEVELS, toggleRiskLevel, withMember, type LogFilter } from '../../logs/filter';
import type { KnownAgent, KnownProject } from '../../logs/list-state';

interface Props {
  filter: LogFilter;
  agents: KnownAgent[];
  projects: KnownProject[];
  onChange: (filter: LogFilter) => void;
}

export function FilterBar({ filter, agents, projects, onChange }: Props) {
  const { t } = useI18n();
  const select = (
    name: 'agent_name' | 'project_name' | 'action_type',
    label: string,
    options: { value: string; text: string }[],
  ) => {
    const value = filter[name] ?? '';
    // The box has a bounded width: a long name is cut with an ellipsis and
    // shown whole on hover.
    const shown = value === '' ? t('filter.all') : options.find((o) => o.value === value)?.text ?? value;
    return (
      <label class="filter-select">
        <span>{label}</span>
        <select
          name={name}
          value={value}
          title={shown}
          onChange={(e) => onChange(withMember(filter, name, (e.currentTarget as HTMLSelectElement).value))}
        >
          <option value="">{t('filter.all')}</option>
          {options.map((o) => (
            <option key={o.value} value={o.value} title={o.text}>
              {o.text}
            </option>
          ))}
        </select>
      </label>
    );
  };
  return (
    <div class="filter-bar">
      <div class="risk-toggles" role="group" aria-label={t('filter.risk_label')}>
        <span class="filter-label">{t('filter.risk_label')}</span>
        {RISK_LEVELS.map((level) => {
          const pressed = filter.risk_levels?.includes(level) ?? false;
          return (
            <button
              key={level}
              type="button"
              data-level={level}
              class={`risk-toggle risk-${level} ${pressed ? 'pressed' : ''}`}
              aria-pressed={pressed}
              onClick={() => onChange(toggleRiskLevel(filter, level))}
            >
              {t(`risk.${level}`)}
            </button>
          );
        })}
      </div>
      {select('agent_name', t('filter.agent_label'), agents.map((a) => ({ value: a.agent_name, text: a.agent_name })))}
      {select('project_name', t('filter.project_label'), projects.map((p) => ({ value: p.project_name, text: p.project_name })))}
      {select('action_type', t('filter.action_label'), ACTION_TYPES.map((a) => ({ value: a, text: t(`action.${a}`) })))}
      <input
        type="search"
        name="search"
        class="search-box"
        placeholder={t('filter.search')}
        value={filter.search ?? ''}
        onInput={(e) => onChange(withMember(filter, 'search', (e.currentTarget as HTMLInputElement).value))}
      />
      <label class="archived-box">
        <input
          type="checkbox"
          name="include_archived"
          checked={filter.include_archived === true}
          onChange={(e) => onChange(withMember(filter, 'include_archived', (e.currentTarget as HTMLInputElement).checked))}
        />
        {t('filter.show_archived')}
      </label>
      {hasAnyMember(filter) && (
        <button type="button" class="clear-button" onClick={() => onChange({})}>
          {t('filter.clear')}
        </button>
      )}
    </div>
  );
}
