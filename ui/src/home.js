// Home screen: the launcher card and the progress panel.
import { serviceOrigin, clientVersion } from './config.js';
import { state, render, escapeHtml, textOf, absent } from './state.js';
import { translate, modeName, rankName, rankIconUrl, greeting } from './i18n.js';
import { formatNumber, formatSigned, roundHalfUp } from './format.js';
import { scoreOf, normalisePoints, computeSeriesStats, chartHeight, renderSparkline, renderRecentRuns } from './chart.js';
import { resolveAvatarUrl, loadHistory, modeIdOf } from './api.js';
import { renderUpdateBanner } from './update.js';
import { openExternal } from './host.js';
import { iconPadlock } from './icons.js';
import { logoImg, brandWord } from './brand.js';

function initialOf(user) {
  const nickname = textOf(user?.nickname);
  return nickname ? Array.from(nickname)[0].toUpperCase() : '?';
}

export function avatarInitial(user) {
  return initialOf(user);
}

// The user's picture, when the page may show it: its content policy takes
// pictures only from the service and from data: addresses, and one from
// elsewhere would show as a broken picture, so the initial stands in for it.
export function avatarUrl(user) {
  const url = resolveAvatarUrl(user?.avatarUrl);
  if (url.startsWith('data:')) return url;
  try {
    return new URL(url).origin === new URL(serviceOrigin).origin ? url : '';
  } catch {
    return '';
  }
}

export function renderAvatar(className = '') {
  const url = avatarUrl(state.user);
  if (url) return `<img class="${escapeHtml(className)}" src="${escapeHtml(url)}" alt="">`;
  return escapeHtml(initialOf(state.user));
}

const numericOr0 = (v) => {
  const n = scoreOf(v);
  return Number.isFinite(n) ? n : 0;
};

export function sortedBests(bests) {
  return bests
    .map((best, index) => ({ best, index, score: numericOr0(best?.score) }))
    .sort((a, b) => b.score - a.score || a.index - b.index)
    .map((entry) => entry.best);
}

export function shownRankId(selectedBest, stats, bests) {
  if (selectedBest && !absent(selectedBest.rankId)) return Number(selectedBest.rankId);
  if (stats.last && !absent(stats.last.rankId)) return Number(stats.last.rankId);
  let highest = 0;
  for (const best of bests) {
    const r = numericOr0(best?.rankId);
    if (r > highest) highest = r;
  }
  return highest === 0 ? null : highest;
}

export function renderHubModal() {
  const lang = state.lang;
  const t = (key) => escapeHtml(translate(lang, key));
  let pill;
  let title;
  let body;
  let buttons;
  if (state.modal === 'premium') {
    pill = t('launcher.routineLocked');
    title = t('modal.premiumTitle');
    body = t('modal.premiumBody');
    buttons =
      `<button type="button" class="ghost-btn" id="hub-modal-close">${t('modal.premiumLater')}</button>` +
      `<button type="button" class="asplit-submit hub-modal-cta" id="hub-modal-premium">${t('modal.premiumCta')}</button>`;
  } else if (state.modal === 'wip') {
    pill = 'Ostrevin';
    title = t('modal.wipTitle');
    body = t('modal.wipBody');
    buttons = `<button type="button" class="asplit-submit hub-modal-cta" id="hub-modal-close">${t('modal.wipOk')}</button>`;
  } else {
    return '';
  }
  return (
    `<div class="hub-modal" role="dialog" aria-modal="true" aria-labelledby="hub-modal-title">` +
    // The backdrop is for the pointer; keyboard users have the two buttons.
    `<button type="button" class="hub-modal-backdrop" id="hub-modal-backdrop" tabindex="-1" aria-label="${t('modal.close')}"></button>` +
    `<div class="hub-modal-card">` +
    `<button type="button" class="hub-modal-x" id="hub-modal-x" aria-label="${t('modal.close')}">×</button>` +
    `<p class="hub-modal-pill">${pill}</p>` +
    `<h2 id="hub-modal-title">${title}</h2>` +
    `<p>${body}</p>` +
    `<div class="hub-modal-actions">${buttons}</div>` +
    `</div></div>`
  );
}

function stat(labelKey, value, extraClass = '', blockClass = 'evo-stat') {
  const cls = extraClass ? ` class="${extraClass}"` : '';
  return `<div class="${blockClass}"><span>${escapeHtml(translate(state.lang, labelKey))}</span><strong${cls}>${value}</strong></div>`;
}

const upDown = (v) => (v === null ? '' : v >= 0 ? 'is-up' : 'is-down');

// The line under the greeting: why "Open" waits for an update, else the last
// play failure, announced at once; while the game window opens it says so to
// a screen reader (the button's new label alone is not announced).
function playLine(t) {
  const status = state.updateStatus;
  let note = '';
  if (status.progress) note = 'play.updating';
  else if (state.playHeld && status.available) note = status.error ? 'play.updateRetry' : 'play.updateFirst';
  if (note) return `<p class="asplit-msg is-note" role="status">${t(note)}</p>`;
  if (state.playError) return `<p class="asplit-msg" role="alert">${escapeHtml(state.playError)}</p>`;
  const opening = state.opening ? `<span class="visually-hidden">${escapeHtml(translate(state.lang, 'launcher.opening'))}</span>` : '';
  return `<p class="asplit-msg ok" role="status">${opening}</p>`;
}

// A first-time user has nothing to chart yet: a pointer to the play button
// takes the place of the empty chart and list.
function renderFirstRun(text) {
  return (
    `<div class="evo-first">` +
    `<svg class="evo-first-arrow" viewBox="0 0 24 24" width="28" height="28" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M19 12H5"/><path d="M11 6l-6 6 6 6"/></svg>` +
    `<p class="evo-empty">${escapeHtml(text)}</p>` +
    `</div>`
  );
}

// The session is kept while the service cannot be reached; this says so and
// offers to ask again now rather than at the next automatic try.
function renderServiceState(t) {
  if (!state.offline) return '';
  const text = t(state.offline === 'timeout' ? 'service.timeout' : 'service.unavailable');
  return (
    `<div class="service-state" role="status"><p>${text} <span>${t('service.retrying')}</span></p>` +
    `<button type="button" class="ghost-btn" id="retry-profile"${state.reconnecting ? ' disabled' : ''}>${t('service.retry')}</button></div>`
  );
}

export function renderHome() {
  const lang = state.lang;
  const t = (key) => escapeHtml(translate(lang, key));
  const user = state.user;
  const name = textOf(user?.nickname) || 'Ostrevin';
  const bests = sortedBests(state.bests);
  const selectedMode = state.selectedModeId || (bests.length ? modeIdOf(bests[0]) : '');
  const selectedBest = bests.find((b) => modeIdOf(b) === selectedMode) || null;
  const stats = computeSeriesStats(state.history);
  const rankId = shownRankId(selectedBest, stats, bests);
  const rankLabel = rankName(lang, rankId);
  const badge = rankIconUrl(rankId, serviceOrigin);
  const premium = user?.premium === true;
  const installing = state.updateStatus.progress !== '';

  const rankBlock = badge
    ? `<div class="launcher-rank"><img src="${escapeHtml(badge)}" alt=""><span>${escapeHtml(rankLabel)}</span></div>`
    : `<div class="launcher-rank is-empty"><span>—</span></div>`;

  const card =
    `<div class="launcher-card">` +
    logoImg(72, 'launcher-logo') +
    `<h1 class="brand-title">${brandWord()}</h1>` +
    `<p class="brand-tag">${t('launcher.tag')}</p>` +
    `<div class="launcher-avatar">${renderAvatar()}</div>` +
    `<p class="launcher-greet">${escapeHtml(greeting(lang))}, <strong>${escapeHtml(name)}</strong></p>` +
    playLine(t) +
    `<button type="button" class="asplit-submit launcher-cta" id="play-btn"${state.opening || installing ? ' disabled' : ''}>${t(state.opening ? 'launcher.opening' : 'launcher.open')}</button>` +
    `<button type="button" class="routine-btn${premium ? '' : ' is-locked'}" id="routine-btn">` +
    `<span class="routine-lock" aria-hidden="true">${iconPadlock}</span>` +
    `<span>${t('launcher.routine')}</span>` +
    (premium ? '' : `<em>${t('launcher.routineLocked')}</em>`) +
    `</button>` +
    rankBlock +
    `<div class="launcher-links">` +
    `<button type="button" class="asplit-alt-link" data-go="profile">${t('launcher.account')}</button>` +
    `<button type="button" class="asplit-alt-link" data-go="settings">${t('launcher.settings')}</button>` +
    `<button type="button" class="asplit-alt-link" id="logout-btn">${t('launcher.logout')}</button>` +
    `</div>` +
    `<p class="launcher-version">v${escapeHtml(clientVersion)}</p>` +
    `</div>`;

  const pills = bests.length
    ? bests
        .map((b) => {
          const id = modeIdOf(b);
          const on = id === selectedMode;
          return `<button type="button" class="evo-pill${on ? ' active' : ''}" aria-pressed="${on}" data-mode="${escapeHtml(id)}">${escapeHtml(modeName(lang, id))}</button>`;
        })
        .join('')
    : `<p class="evo-empty">${t('evo.pick')}</p>`;

  const loading = `<p class="evo-empty">${t('evo.loading')}</p>`;
  const height = chartHeight(typeof window !== 'undefined' ? window.innerHeight : 700);
  // A history that did not load is a failure, never "no runs yet".
  const failed = (role) =>
    `<div class="evo-error"${role}><p>${t(state.historyError === 'timeout' ? 'evo.timeout' : 'evo.error')}</p>` +
    `<button type="button" class="ghost-btn" data-retry-history="1">${t('evo.retry')}</button></div>`;
  const historyFailed = !state.historyLoading && state.historyError !== '';
  // Without figures yet because the service is out of reach: they are on
  // their way, not missing.
  const waiting = state.historyLoading || (state.offline !== '' && state.bests.length === 0);
  const firstRun = !waiting && !historyFailed && bests.length === 0 && normalisePoints(state.history).length === 0;
  const chart = waiting
    ? loading
    : historyFailed
      ? failed(' role="alert"')
      : firstRun
        ? renderFirstRun(translate(lang, 'evo.empty'))
      : renderSparkline(state.history, translate(lang, 'evo.empty'), { width: 560, height });

  const bestScore = selectedBest ? scoreOf(selectedBest.score) : NaN;
  const chip =
    badge && rankLabel !== '—'
      ? `<span class="evo-rank-chip" title="${escapeHtml(rankLabel)}"><img src="${escapeHtml(badge)}" alt="${escapeHtml(rankLabel)}"></span>`
      : '—';
  const runCount = Array.isArray(state.history) ? state.history.length : 0;
  const statsMarkup =
    `<div class="evo-stats">` +
    stat('evo.pb', Number.isFinite(bestScore) ? escapeHtml(formatNumber(bestScore)) : '—') +
    stat('evo.last', stats.last ? escapeHtml(formatNumber(stats.last.score)) : '—') +
    stat('evo.avg', stats.avg === null ? '—' : escapeHtml(formatNumber(roundHalfUp(stats.avg)))) +
    stat('evo.delta', stats.delta === null ? '—' : escapeHtml(formatSigned(stats.delta)), upDown(stats.delta)) +
    stat('evo.trend', stats.trend === null ? '—' : escapeHtml(formatSigned(roundHalfUp(stats.trend))), upDown(stats.trend)) +
    stat('evo.grade', chip, '', 'evo-stat evo-stat-rank') +
    stat('evo.runs', runCount ? escapeHtml(formatNumber(runCount)) : '—') +
    `</div>`;

  const recent = waiting
    ? loading
    : historyFailed
      ? failed('')
      : renderRecentRuns(state.history, translate(lang, 'evo.empty'), {
        formatRank: (id) => rankName(lang, id),
        rankIcon: (id) => rankIconUrl(id, serviceOrigin),
      });

  const panel =
    `<aside class="evo-panel">` +
    `<div class="evo-head"><h2>${t('evo.title')}</h2><p>${t('evo.sub')}</p></div>` +
    renderServiceState(t) +
    `<div class="evo-pills">${pills}</div>` +
    `<div class="evo-chart" id="evo-chart">${chart}</div>` +
    statsMarkup +
    (firstRun ? '' : `<div class="evo-recent"><h3>${t('evo.recent')}</h3>${recent}</div>`) +
    `</aside>`;

  return (
    `<section class="launcher-screen launcher-wide">` +
    renderUpdateBanner() +
    `<div class="launcher-layout">${card}${panel}</div>` +
    (state.modal ? renderHubModal() : '') +
    `</section>`
  );
}

export function onModeClick(modeId) {
  if (modeId && modeId !== state.selectedModeId) loadHistory(modeId);
}

export function onRoutineClick() {
  state.modal = state.user?.premium === true ? 'wip' : 'premium';
  render();
}

export function closeModal() {
  state.modal = null;
  render();
}

export function onPremiumClick() {
  closeModal();
  openExternal(`${serviceOrigin}/premium`);
}
