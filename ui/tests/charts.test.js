import { describe, it, expect } from 'vitest';
import { computeSeriesStats, renderSparkline, renderRecentRuns, chartHeight } from '../src/chart.js';
import { sortedBests, shownRankId } from '../src/home.js';
import { formatDayMonth, formatRunTime, formatSigned, formatNumber } from '../src/format.js';
import { escapeHtml } from '../src/state.js';

const pts = (...scores) => scores.map((score, i) => ({ at: new Date(2026, 2, 1 + i, 9, 5).toISOString(), score, rankId: 7 }));

describe('escapeHtml', () => {
  it.each([
    [undefined, ''],
    [null, ''],
    [0, '0'],
    ['a & b', 'a &amp; b'],
    ['<img src=x onerror=alert(1)>', '&lt;img src=x onerror=alert(1)&gt;'],
    ['say "hi"', 'say &quot;hi&quot;'],
    ["it's", "it's"],
    ['&lt;', '&amp;lt;'],
  ])('%j -> %j', (input, out) => expect(escapeHtml(input)).toBe(out));
});

describe('computeSeriesStats', () => {
  it.each([
    // scores, avg, max, min, delta, trend
    [[100, 120, 90, 130], 110, 130, 90, 40, 0],
    [[100, 80], 90, 100, 80, -20, -20],
    [[50, 60, 70], 60, 70, 50, 10, 10],
    [[10, 20, 30, 40, 100], 40, 100, 10, 60, 55], // n=5: mean(40,100) - mean(10,20)
    [[42], 42, 42, 42, null, null],
  ])('scores %j', (scores, avg, max, min, delta, trend) => {
    const s = computeSeriesStats(pts(...scores));
    expect(s.avg).toBe(avg);
    expect(s.max).toBe(max);
    expect(s.min).toBe(min);
    expect(s.delta).toBe(delta);
    expect(s.trend).toBe(trend);
    expect(s.last.score).toBe(scores.at(-1));
    expect(s.prev === null).toBe(scores.length === 1);
  });

  it('keeps numeric texts and nulls, drops missing and junk scores', () => {
    const s = computeSeriesStats([{ score: '12' }, { score: null }, {}, { score: 'abc' }, { score: true }, null, 'x', { score: Infinity }]);
    expect(s.series.map((p) => p.score)).toEqual([12, 0]);
    expect(s.series[0].at).toBeNull();
  });

  it.each([[undefined], [null], ['points'], [{ length: 3 }], [[]]])('empty for %j', (input) => {
    expect(computeSeriesStats(input)).toEqual({ series: [], avg: null, max: null, min: null, last: null, prev: null, delta: null, trend: null });
  });
});

describe('renderSparkline', () => {
  it('draws the example series at exact coordinates', () => {
    const svg = renderSparkline(pts(100, 120, 90, 130), 'empty');
    expect(svg).toContain('viewBox="0 0 520 160"');
    expect(svg).toContain('class="evo-sparkline-line" d="M36.0 106.0 L194.0 42.0 L352.0 138.0 L510.0 10.0" fill="none"');
    expect(svg).toContain('d="M36.0 106.0 L194.0 42.0 L352.0 138.0 L510.0 10.0 L510.0 138.0 L36.0 138.0 Z" fill="url(#evoFill)"');
    const grid = [...svg.matchAll(/<line class="evo-grid" x1="36" x2="([\d.]+)" y1="([\d.]+)"/g)].map((m) => [m[1], m[2]]);
    expect(grid).toEqual([['510.0', '10.0'], ['510.0', '74.0'], ['510.0', '138.0']]);
    const axis = [...svg.matchAll(/<text class="evo-axis" x="30" y="([\d.]+)" text-anchor="end">([^<]*)</g)].map((m) => [m[1], m[2]]);
    expect(axis).toEqual([['13.0', '130'], ['77.0', '110'], ['141.0', '90']]);
    // The newest date ends at the last point, so it never runs past the chart.
    const dates = [...svg.matchAll(/x="([\d.]+)" y="154" text-anchor="(\w+)">([^<]*)</g)].map((m) => [m[1], m[2], m[3]]);
    expect(dates).toEqual([['36.0', 'middle', '01/03'], ['194.0', 'middle', '02/03'], ['510.0', 'end', '04/03']]);
    expect(svg.match(/class="evo-sparkline-point"/g)).toHaveLength(3);
    expect(svg).toContain('<circle class="evo-sparkline-point is-last" cx="510.0" cy="10.0" r="3.5"/><circle class="evo-sparkline-dot" cx="510.0" cy="10.0" r="3.5"/>');
    expect(svg).toContain('<span class="evo-sparkline-delta is-up">+40</span>');
    expect(svg).toContain('<span class="evo-sparkline-range">90 – 130</span>');
  });

  it('puts equal scores on the bottom line and labels max, max, max-1', () => {
    const svg = renderSparkline(pts(500, 500, 500), 'e', { width: 560, height: 154 });
    expect(svg).toContain('d="M36.0 132.0 L293.0 132.0 L550.0 132.0"');
    const axis = [...svg.matchAll(/x="30" y="[\d.]+" text-anchor="end">([^<]*)</g)].map((m) => m[1]);
    expect(axis).toEqual(['500', '500', '499']);
    expect(svg).toContain('evo-sparkline-delta is-up">+0<');
  });

  it('two points give two date labels; a missing date falls back to the index', () => {
    const svg = renderSparkline([{ score: 100 }, { score: 80, at: '' }], 'e');
    const dates = [...svg.matchAll(/y="154" text-anchor="\w+">([^<]*)</g)].map((m) => m[1]);
    expect(dates).toEqual(['1', '2']);
    expect(svg).toContain('evo-sparkline-delta is-down">-20<');
  });

  it.each([
    ['short values keep the usual left edge', [100, 130], 36],
    ['seven-character values move the plot right', [148210, 120000], 51],
  ])('%s', (_, scores, left) => {
    const svg = renderSparkline(pts(...scores), 'e');
    const axis = [...svg.matchAll(/<text class="evo-axis" x="(\d+)" y="[\d.]+" text-anchor="end">/g)].map((m) => Number(m[1]));
    expect(axis).toEqual([left - 6, left - 6, left - 6]);
    expect([...svg.matchAll(/<line class="evo-grid" x1="([\d.]+)"/g)].map((m) => Number(m[1]))).toEqual([left, left, left]);
    expect(svg).toContain(`class="evo-sparkline-line" d="M${left}.0 `);
  });

  it('empty and single-point forms', () => {
    expect(renderSparkline([], 'Nada <aqui>')).toBe('<p class="evo-empty">Nada &lt;aqui&gt;</p>');
    expect(renderSparkline([{ score: 7 }], 'e')).toBe('<div class="evo-single"><strong>7</strong><span>—</span></div>');
  });

  it.each([[500, 110], [800, 168], [700, 154], [0, 110]])('chart height for inner height %i is %i', (h, out) => {
    expect(chartHeight(h)).toBe(out);
  });
});

describe('renderRecentRuns', () => {
  it('shows the 8 newest of 12, newest first, with bars scaled to the top score', () => {
    const scores = [10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 5, 200];
    const html = renderRecentRuns(pts(...scores), 'e');
    const shown = [...html.matchAll(/evo-run-score">([^<]*)</g)].map((m) => m[1]);
    expect(shown).toEqual(['200', '5', '100', '90', '80', '70', '60', '50']);
    const bars = [...html.matchAll(/class="evo-run-fill" width="(\d+)%"/g)].map((m) => Number(m[1]));
    expect(bars).toEqual([100, 6, 50, 45, 40, 35, 30, 25]);
    const deltas = [...html.matchAll(/class="evo-run-delta([^"]*)">([^<]*)</g)].map((m) => [m[1], m[2]]);
    expect(deltas[0]).toEqual([' is-up', '+195']);
    expect(deltas[1]).toEqual([' is-down', '-95']);
    expect(deltas[7]).toEqual(['', '—']);
  });

  it('a score of 0 still gets a 6% bar and top is at least 1', () => {
    const html = renderRecentRuns([{ score: 0 }, { score: null }], 'e');
    expect([...html.matchAll(/class="evo-run-fill" width="(\d+)%"/g)].map((m) => m[1])).toEqual(['6', '6']);
  });

  it('rank label and badge come from the callbacks, with fallbacks', () => {
    const plain = renderRecentRuns([{ score: 1, rankId: 9 }, { score: 2 }], 'e');
    expect(plain).toContain('<span class="evo-run-rank" title="—">—</span>');
    expect(plain).toContain('<span class="evo-run-rank" title="R9">R9</span>');
    const withIcons = renderRecentRuns([{ score: 1, rankId: 9 }], 'e', {
      formatRank: (id) => `rank "${id}"`,
      rankIcon: (id) => (id ? `https://x/${id}.png` : ''),
    });
    expect(withIcons).toContain('<img class="evo-run-rank-icon" src="https://x/9.png" alt="rank &quot;9&quot;" title="rank &quot;9&quot;">');
  });

  it('empty state', () => {
    expect(renderRecentRuns([{ at: 'x' }], 'vazio')).toBe('<p class="evo-empty">vazio</p>');
  });
});

describe('date formats', () => {
  it.each([
    [new Date(2026, 2, 7, 4, 9).toISOString(), '07/03', '07/03 04:09'],
    [new Date(2026, 11, 31, 23, 59).getTime(), '31/12', '31/12 23:59'],
    [undefined, '', '—'],
    [null, '', '—'],
    ['', '', '—'],
    ['yesterday', '', '—'],
    [{}, '', '—'],
  ])('%j', (value, dm, rt) => {
    expect(formatDayMonth(value)).toBe(dm);
    expect(formatRunTime(value)).toBe(rt);
  });
});

describe('number forms', () => {
  it.each([[0, '+0'], [-0, '+0'], [5, '+5'], [-3, '-3'], [1.23456, '+1.235']])('signed %j', (v, out) => {
    expect(formatSigned(v).replace('−', '-')).toBe(out);
  });
  it('groups with the engine locale', () => expect(formatNumber(1234567)).toBe((1234567).toLocaleString()));
});

describe('home derivations', () => {
  it('sorts bests by score, non-numbers as 0, keeping ties in service order', () => {
    const bests = [{ modeId: 'a', score: 5 }, { modeId: 'b', score: 'x' }, { modeId: 'c', score: 9 }, { modeId: 'd', score: 5 }, { modeId: 'e' }];
    expect(sortedBests(bests).map((b) => b.modeId)).toEqual(['c', 'a', 'd', 'b', 'e']);
  });

  it.each([
    ['selected best rank', { rankId: '14' }, { rankId: 12 }, [{ rankId: 20 }], 14],
    ['last run rank', { rankId: null }, { rankId: 12 }, [{ rankId: 20 }], 12],
    ['highest best', {}, null, [{ rankId: 8 }, { rankId: 'x' }, { rankId: 20 }], 20],
    ['none anywhere', null, null, [{}, { rankId: 0 }], null],
  ])('%s', (_, best, last, bests, out) => {
    expect(shownRankId(best, { last }, bests)).toBe(out);
  });
});
