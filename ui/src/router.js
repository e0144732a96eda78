// Screen router: draws the current screen from the state record, attaches
// the handlers, and runs the start-up sequence.
import { clientVersion } from './config.js';
import { state, render, navigate, escapeHtml, setRenderer } from './state.js';
import { isLanguage, saveLanguage } from './i18n.js';
import { loadPreferences, loadProfile, clearSession, signOut } from './api.js';
import { renderLogin, renderRegister, renderForgot, togglePassword, onLoginSubmit, onRegisterSubmit, onForgotSubmit } from './account.js';
import { renderHome, onModeClick, onRoutineClick, closeModal, onPremiumClick } from './home.js';
import { renderProfile, renderSettings, onPerfToggle, onOpenSite } from './menu.js';
import { checkForUpdate, installUpdate, onCheckUpdateClick, onInstallUpdateClick, onRetryUpdateClick } from './update.js';
import { openGame, listenForGameClosed, isGameInFront } from './play.js';
import { logoImg, brandWord } from './brand.js';

export function renderSplash() {
  const status = state.updateStatus;
  let text = 'abrindo…';
  if (status.progress) text = escapeHtml(status.progress);
  else if (status.checking) text = 'verificando atualizações…';
  else if (status.available) text = `atualizando para v${escapeHtml(status.version)}…`;
  return (
    `<section class="splash-screen"><div class="splash-inner">` +
    logoImg(72) +
    `<h1 class="brand-title">${brandWord()}</h1>` +
    `<p class="brand-tag">${text}</p>` +
    `<p class="splash-version">v${escapeHtml(clientVersion)}</p>` +
    `<div class="spinner"></div>` +
    `</div></section>`
  );
}

const SCREENS = {
  splash: renderSplash,
  login: renderLogin,
  register: renderRegister,
  forgot: renderForgot,
  home: renderHome,
  profile: renderProfile,
  settings: renderSettings,
};

function appElement() {
  return document.getElementById('app');
}

export function renderScreen() {
  const draw = SCREENS[state.screen] || renderSplash;
  return draw();
}

// While the game is in front the launcher window is hidden, and the page keeps
// no markup at all: without it the engine can let go of the screen's layers,
// their backing stores and the decoded pictures, memory the game can use. The
// state record (the session token with it) stays as it is; showing the window
// draws the current screen from it at once. A launcher hidden for any other
// reason (minimised) keeps its markup, typed text included.
let released = false;

function drawApp() {
  const app = appElement();
  if (!app) return;
  if (released && document.visibilityState === 'hidden') return;
  released = false;
  app.innerHTML = renderScreen();
  bindHandlers(app);
}

setRenderer(drawApp);

export function onVisibilityChange() {
  const app = appElement();
  if (!app) return;
  if (document.visibilityState === 'hidden') {
    if (!isGameInFront() || released) return;
    released = true;
    app.replaceChildren();
    return;
  }
  if (released) drawApp();
  // Two animation frames on, the screen has reached the window: the mark
  // tells how long the way back took.
  if (typeof requestAnimationFrame === 'function') {
    requestAnimationFrame(() => requestAnimationFrame(() => performance.mark('launcher-shown')));
  }
}

function onId(app, id, event, handler) {
  const el = app.querySelector(`#${id}`);
  if (el) el.addEventListener(event, handler);
}

function onEach(app, attr, handler) {
  for (const el of app.querySelectorAll(`[${attr}]`)) el.addEventListener('click', (e) => handler(el, e));
}

export function bindHandlers(app = appElement()) {
  if (!app) return;
  onEach(app, 'data-go', (el) => {
    const target = el.getAttribute('data-go');
    navigate(target);
    if (target === 'home' && state.token) loadProfile().catch(() => {});
  });
  onEach(app, 'data-toggle-pass', (el) => togglePassword(el));
  onId(app, 'login-form', 'submit', onLoginSubmit);
  onId(app, 'register-form', 'submit', onRegisterSubmit);
  onId(app, 'forgot-form', 'submit', onForgotSubmit);
  onId(app, 'perf-toggle', 'change', onPerfToggle);
  onEach(app, 'data-lang', (el) => {
    const code = el.getAttribute('data-lang');
    if (!isLanguage(code)) return;
    state.lang = code;
    saveLanguage(code);
    render();
  });
  onEach(app, 'data-mode', (el) => onModeClick(el.getAttribute('data-mode')));
  onId(app, 'routine-btn', 'click', onRoutineClick);
  for (const id of ['hub-modal-close', 'hub-modal-x', 'hub-modal-backdrop']) onId(app, id, 'click', closeModal);
  onId(app, 'hub-modal-premium', 'click', onPremiumClick);
  onId(app, 'check-update', 'click', onCheckUpdateClick);
  onId(app, 'install-update', 'click', onInstallUpdateClick);
  onId(app, 'retry-update', 'click', onRetryUpdateClick);
  onId(app, 'play-btn', 'click', () => openGame());
  onId(app, 'logout-btn', 'click', () => signOut());
  onId(app, 'open-site', 'click', onOpenSite);
}

export async function startLauncher() {
  document.addEventListener('visibilitychange', onVisibilityChange);
  await loadPreferences();
  state.screen = 'splash';
  render();
  listenForGameClosed();
  await checkForUpdate({ silent: true, timeoutMs: 10000 });
  if (state.updateStatus.available && state.pendingUpdate) {
    const installed = await installUpdate();
    if (installed || state.updateStatus.progress) return;
  }
  if (!state.token) {
    navigate('login');
    return;
  }
  try {
    await loadProfile();
  } catch {
    clearSession();
    navigate('login');
    return;
  }
  navigate('home');
}
