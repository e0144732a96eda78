// The progress panel's chart and recent-runs list: the figures of a score
// history and their drawing as SVG markup.
import { escapeHtml, isRecord, textOf, absent } from './state.js';
import { formatNumber, formatSigned, roundHalfUp, formatDayMonth, formatRunTime } from './format.js';

// Score of a point as a number: numbers and numeric texts count, a JSON null
// is 0; anything else (missing, booleans, lists, junk text) is no score.
export function scoreOf(value) {
  if (value === null) return 0;
  if (typeof value === 'number') return value;
  if (typeof value === 'string' && value.trim() !== '') return Number(value);
  return NaN;
}

export function normalisePoints(points) {
  if (!Array.isArray(points)) return [];
  const series = [];
  for (const p of points) {
    if (!isRecord(p)) continue;
    const score = scoreOf(p.score);
    if (!Number.isFinite(score)) continue;
    const at = absent(p.at) || p.at === '' ? null : p.at;
    series.push({ at, score, rankId: p.rankId });
  }
  return series;
}

const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;

export function computeSeriesStats(points) {
  const series = normalisePoints(points);
  const n = series.length;
  if (n === 0) return { series, avg: null, max: null, min: null, last: null, prev: null, delta: null, trend: null };
  const scores = series.map((p) => p.score);
  let max = -Infinity;
  let min = Infinity;
  for (const s of scores) {
    if (s > max) max = s;
    if (s < min) min = s;
  }
  const last = series[n - 1];
  const prev = n > 1 ? series[n - 2] : null;
  const delta = prev ? last.score - prev.score : null;
  let trend = delta;
  if (n >= 4) {
    const h = Math.floor(n / 2) || 1;
    trend = mean(scores.slice(n - h)) - mean(scores.slice(0, h));
  }
  return { series, avg: mean(scores), max, min, last, prev, delta, trend };
}

const c = (v) => v.toFixed(1);

// The value labels are 9 units high and at most 0.65 em per character wide in
// the page's fonts; the plot starts far enough right for the longest to fit
// between the chart's left edge and the plot (never nearer than 36).
const AXIS_CHAR_WIDTH = 9 * 0.65;
const AXIS_GAP = 6;

export function plotLeft(labels) {
  const longest = labels.reduce((n, label) => Math.max(n, String(label).length), 0);
  return Math.max(36, Math.ceil(longest * AXIS_CHAR_WIDTH) + AXIS_GAP + 4);
}

export function chartHeight(innerHeight) {
  return Math.min(168, Math.max(110, Math.round(innerHeight * 0.22)));
}

export function renderSparkline(points, emptyText, { width = 520, height = 160, pad = 10 } = {}) {
  const stats = computeSeriesStats(points);
  const { series } = stats;
  const n = series.length;
  if (n === 0) return `<p class="evo-empty">${escapeHtml(emptyText)}</p>`;
  if (n === 1) {
    const only = series[0];
    return `<div class="evo-single"><strong>${escapeHtml(formatNumber(only.score))}</strong><span>${escapeHtml(formatRunTime(only.at))}</span></div>`;
  }
  const W = width;
  const H = height;
  const p = pad;
  const bottom = H - 22;
  const { max, min } = stats;
  const range = Math.max(1, max - min);
  const rows = [0, 0.5, 1].map((fraction) => ({ fraction, label: formatNumber(roundHalfUp(max - fraction * range)) }));
  const left = plotLeft(rows.map((row) => row.label));
  const xs = new Array(n);
  const ys = new Array(n);
  for (let i = 0; i < n; i++) {
    xs[i] = left + (i / (n - 1)) * (W - left - p);
    ys[i] = p + (1 - (series[i].score - min) / range) * (H - p - 22);
  }
  let line = `M${c(xs[0])} ${c(ys[0])}`;
  for (let i = 1; i < n; i++) line += ` L${c(xs[i])} ${c(ys[i])}`;
  const area = `${line} L${c(xs[n - 1])} ${c(bottom)} L${c(xs[0])} ${c(bottom)} Z`;

  let grid = '';
  for (const { fraction, label } of rows) {
    const y = p + fraction * (H - p - 22);
    grid +=
      `<line class="evo-grid" x1="${left}" x2="${c(W - p)}" y1="${c(y)}" y2="${c(y)}"/>` +
      `<text class="evo-axis" x="${left - AXIS_GAP}" y="${c(y + 3)}" text-anchor="end">${escapeHtml(label)}</text>`;
  }

  let circles = '';
  for (let i = 0; i < n; i++) {
    circles +=
      i === n - 1
        ? `<circle class="evo-sparkline-point is-last" cx="${c(xs[i])}" cy="${c(ys[i])}" r="3.5"/>`
        : `<circle class="evo-sparkline-point" cx="${c(xs[i])}" cy="${c(ys[i])}" r="2"/>`;
  }
  const dot = `<circle class="evo-sparkline-dot" cx="${c(xs[n - 1])}" cy="${c(ys[n - 1])}" r="3.5"/>`;

  let dates = '';
  const seen = new Set();
  for (const i of [0, Math.floor((n - 1) / 2), n - 1]) {
    if (seen.has(i)) continue;
    seen.add(i);
    const label = formatDayMonth(series[i].at) || String(i + 1);
    // The newest point sits at the plot's right edge: its label ends there
    // instead of running past the chart.
    const anchor = i === n - 1 ? 'end' : 'middle';
    dates += `<text class="evo-axis" x="${c(xs[i])}" y="${Math.round(H - 6)}" text-anchor="${anchor}">${escapeHtml(label)}</text>`;
  }

  const last = series[n - 1].score;
  const diff = last - series[n - 2].score;
  return (
    `<svg class="evo-sparkline" viewBox="0 0 ${W} ${H}" width="100%" preserveAspectRatio="xMidYMid meet" aria-hidden="true">` +
    `<defs><linearGradient id="evoFill" x1="0" y1="0" x2="0" y2="1">` +
    `<stop offset="0%" stop-color="rgba(243,244,246,0.28)"/><stop offset="100%" stop-color="rgba(243,244,246,0)"/>` +
    `</linearGradient></defs>` +
    grid +
    `<path class="evo-sparkline-area" d="${area}" fill="url(#evoFill)"/>` +
    `<path class="evo-sparkline-line" d="${line}" fill="none"/>` +
    circles +
    dot +
    dates +
    `</svg>` +
    `<div class="evo-sparkline-meta">` +
    `<span class="evo-sparkline-last">${escapeHtml(formatNumber(last))}</span>` +
    `<span class="evo-sparkline-delta ${diff >= 0 ? 'is-up' : 'is-down'}">${escapeHtml(formatSigned(diff))}</span>` +
    `<span class="evo-sparkline-range">${escapeHtml(formatNumber(min))} – ${escapeHtml(formatNumber(max))}</span>` +
    `</div>`
  );
}

export function renderRecentRuns(points, emptyText, { limit = 8, formatRank, rankIcon } = {}) {
  const series = normalisePoints(points);
  if (series.length === 0) return `<p class="evo-empty">${escapeHtml(emptyText)}</p>`;
  const runs = series.slice(-limit).reverse();
  let top = 1;
  for (const run of runs) if (run.score > top) top = run.score;
  let rows = '';
  runs.forEach((run, i) => {
    const older = runs[i + 1];
    const delta = older ? run.score - older.score : null;
    const bar = Math.max(6, roundHalfUp((run.score / top) * 100));
    const label = formatRank ? formatRank(run.rankId) : absent(run.rankId) ? '—' : `R${textOf(run.rankId)}`;
    const badge = rankIcon ? rankIcon(run.rankId) : '';
    const deltaClass = delta === null ? '' : delta >= 0 ? ' is-up' : ' is-down';
    const rank = badge
      ? `<img class="evo-run-rank-icon" src="${escapeHtml(badge)}" alt="${escapeHtml(label)}" title="${escapeHtml(label)}">`
      : `<span class="evo-run-rank" title="${escapeHtml(label)}">${escapeHtml(label)}</span>`;
    rows +=
      `<div class="evo-run">` +
      `<span class="evo-run-when">${escapeHtml(formatRunTime(run.at))}</span>` +
      `<svg class="evo-run-bar" aria-hidden="true"><rect width="100%" height="6" rx="3"></rect>` +
      `<rect class="evo-run-fill" width="${bar}%" height="6" rx="3"></rect></svg>` +
      `<strong class="evo-run-score">${escapeHtml(formatNumber(run.score))}</strong>` +
      `<span class="evo-run-delta${deltaClass}">${delta === null ? '—' : escapeHtml(formatSigned(delta))}</span>` +
      rank +
      `</div>`;
  });
  return `<div class="evo-runs">${rows}</div>`;
}
