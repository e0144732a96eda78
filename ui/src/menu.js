// Profile and settings screens, both inside the side-menu layout.
import { serviceOrigin, clientVersion } from './config.js';
import { state, escapeHtml, textOf } from './state.js';
import { translate, LANGS } from './i18n.js';
import { savePerformanceMode } from './api.js';
import { renderUpdateBanner } from './update.js';
import { renderAvatar, avatarInitial, avatarUrl } from './home.js';
import { openExternal } from './host.js';
import { logoImg, brandWord } from './brand.js';
import { engineLine } from './host/engine.js';

export function renderMenuShell(active, content) {
  const lang = state.lang;
  const t = (key) => escapeHtml(translate(lang, key));
  const user = state.user;
  const nickname = textOf(user?.nickname);
  const premium = user?.premium === true;
  const pill = (screen, key) =>
    `<button type="button" class="nav-pill${active === screen ? ' active' : ''}"${active === screen ? ' aria-current="page"' : ''} data-go="${screen}">${t(key)}</button>`;
  return (
    `<section class="menu-screen">` +
    `<div class="menu-shell">` +
    `<aside class="menu-side">` +
    `<div class="brand-block">${logoImg(36, 'brand-logo')}<div><p class="brand-tag">${t('launcher.tag')}</p><h1 class="brand-title">${brandWord()}</h1></div></div>` +
    `<nav class="main-nav" aria-label="Principal">` +
    `<button type="button" class="nav-pill" data-go="home">${t('nav.launcher')}</button>` +
    pill('profile', 'nav.account') +
    pill('settings', 'nav.settings') +
    `</nav>` +
    `<div class="menu-side-foot">` +
    `<button type="button" class="menu-play" id="play-btn">${t('launcher.open')}</button>` +
    `<button type="button" class="user-chip" data-go="profile">` +
    `<span class="user-chip-avatar">${renderAvatar()}</span>` +
    `<span class="user-chip-meta"><strong>${nickname ? escapeHtml(nickname) : t('nav.account')}</strong>` +
    (premium ? `<span class="premium">Premium</span>` : `<span>Free</span>`) +
    `</span></button>` +
    `</div>` +
    `</aside>` +
    `<main class="menu-content">${renderUpdateBanner()}${content}</main>` +
    `</div>` +
    `</section>`
  );
}

const row = (label, value) => `<div class="stat-row"><span>${label}</span><strong>${escapeHtml(value)}</strong></div>`;

export function renderProfile() {
  const t = (key) => escapeHtml(translate(state.lang, key));
  const user = state.user;
  const avatar = avatarUrl(user);
  const picture = avatar
    ? `<img class="profile-avatar" src="${escapeHtml(avatar)}" alt="">`
    : `<div class="profile-avatar profile-avatar-fallback">${escapeHtml(avatarInitial(user))}</div>`;
  const content =
    `<div class="content-card">` +
    `<h1>${t('profile.title')}</h1><p class="hint">${t('profile.hint')}</p>` +
    `<div class="profile-avatar-wrap">${picture}</div>` +
    `<div class="stat-list">` +
    row('Nickname', textOf(user?.nickname) || '—') +
    row('Email', textOf(user?.email) || '—') +
    row('Premium', user?.premium === true ? 'Sim' : 'Não') +
    row('Admin', user?.isAdmin === true ? 'Sim' : 'Não') +
    `</div>` +
    `<div class="settings-actions"><button type="button" class="ghost-btn" id="logout-btn">${t('launcher.logout')}</button></div>` +
    `</div>`;
  return renderMenuShell('profile', content);
}

export function originHost(origin = serviceOrigin) {
  try {
    return new URL(origin).host;
  } catch {
    return origin.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '');
  }
}

export function renderSettings() {
  const t = (key) => escapeHtml(translate(state.lang, key));
  const status = state.updateStatus;
  const notice = state.formNotice;
  const langs = LANGS.map(
    (code) =>
      `<button type="button" class="lang-btn${state.lang === code ? ' active' : ''}" aria-pressed="${state.lang === code}" data-lang="${escapeHtml(code)}">${escapeHtml(code)}</button>`,
  ).join('');
  const busy = status.checking || status.progress !== '';
  const content =
    `<div class="content-card">` +
    `<h1>${t('settings.title')}</h1><p class="hint">${t('settings.hint')}</p>` +
    `<div class="stat-list">` +
    row('Client', `desktop/${clientVersion}`) +
    row('API', originHost()) +
    row('Engine', engineLine()) +
    row('Auto-update', status.available ? `v${status.version}` : 'OK') +
    `</div>` +
    `<p class="hint lang-caption" id="lang-caption">${t('settings.lang')}</p>` +
    `<div class="lang-row" role="group" aria-labelledby="lang-caption">${langs}</div>` +
    `<label class="perf-row"><input type="checkbox" id="perf-toggle"${state.performanceMode ? ' checked' : ''}>Fullscreen</label>` +
    `<p class="asplit-msg${notice ? ' ok' : ''}" role="${notice ? 'status' : 'alert'}">${escapeHtml(notice || status.error)}</p>` +
    `<div class="settings-actions">` +
    `<button type="button" class="asplit-submit" id="check-update"${busy ? ' disabled' : ''}>${status.checking ? '…' : 'Update'}</button>` +
    `<button type="button" class="ghost-btn" id="open-site">Web</button>` +
    `<button type="button" class="ghost-btn" id="logout-btn">${t('launcher.logout')}</button>` +
    `</div>` +
    `</div>`;
  return renderMenuShell('settings', content);
}

export function onPerfToggle(event, box = event.currentTarget) {
  savePerformanceMode(Boolean(box.checked));
}

export function onOpenSite() {
  openExternal(serviceOrigin);
}
