// An analysis answer as three lists: risk lines with badges, advice and follow-up.
import { useI18n } from '../../app/i18n';
import { CodeText } from '../../components/CodeText';
import type { AnalysisAnswer } from '../../analysis/cache';
import { categoryLabel, confidenceLabel, CONFIDENCE_WORD, levelLabel, type Level } from '../../analysis/labels';
import { parseRiskLine, visibleLines, type RiskLine } from '../../analysis/lines';
import type { Locale } from '../../i18n/lookup';

function LevelBadge({ level, locale }: { level: Level; locale: Locale }) {
  if (level === 'none' || level === 'unknown') return null;
  return <span class={`level-badge level-${level}`}>{levelLabel(level, locale)}</span>;
}

function RiskLineView({ line, locale }: { line: RiskLine; locale: Locale }) {
  if (line.kind === 'text') {
    return (
      <li class="risk-line">
        <CodeText text={line.text} />
      </li>
    );
  }
  if (line.kind === 'summary') {
    return (
      <li class="risk-line summary-line">
        <LevelBadge level={line.level} locale={locale} />
        <span class="confidence-badge">
          {CONFIDENCE_WORD[locale]} {confidenceLabel(line.confidence, locale)}
        </span>
        <span class="line-body">
          <CodeText text={line.text} />
        </span>
      </li>
    );
  }
  const category = categoryLabel(line.category, locale);
  return (
    <li class="risk-line finding-line">
      <LevelBadge level={line.level} locale={locale} />
      {category !== null && <span class="category-label">{category}</span>}
      <span class="line-body">
        <CodeText text={line.body} />
      </span>
      {line.evidence !== null && (
        <span class="evidence">
          <CodeText text={line.evidence} />
        </span>
      )}
    </li>
  );
}

function Bullets({ lines }: { lines: string[] }) {
  return (
    <ul class="bullets">
      {lines.map((line, k) => (
        <li key={k}>
          <CodeText text={line} />
        </li>
      ))}
    </ul>
  );
}

export function AnalysisResult({ answer }: { answer: AnalysisAnswer }) {
  const { t, locale } = useI18n();
  return (
    <div class="analysis-result">
      <div class="analysis-box analysis-risk">
        <h3>{t('analysis.risk')}</h3>
        <ul class="risk-lines">
          {visibleLines(answer.risk, locale).map((line, k) => (
            <RiskLineView key={k} line={parseRiskLine(line)} locale={locale} />
          ))}
        </ul>
      </div>
      <div class="analysis-box analysis-advice">
        <h3>{t('analysis.advice')}</h3>
        <Bullets lines={visibleLines(answer.advice, locale)} />
      </div>
      <div class="analysis-box analysis-follow-up">
        <h3>{t('analysis.follow_up')}</h3>
        <Bullets lines={visibleLines(answer.follow_up, locale)} />
      </div>
    </div>
  );
}
