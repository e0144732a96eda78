// Screen router: draws the current screen from the state record, attaches
// the handlers, and runs the start-up sequence.
import { clientVersion } from './config.js';
import { state, render, navigate, escapeHtml, setRenderer } from './state.js';
import { isLanguage, saveLanguage } from './i18n.js';
import { loadPreferences, loadProfile, signOut, keepSessionOffline, reconnect, retryHistory } from './api.js';
import { captureView, restoreView } from './preserve.js';
import { renderLogin, renderRegister, renderForgot, togglePassword, onLoginSubmit, onRegisterSubmit, onForgotSubmit } from './account.js';
import { renderHome, onModeClick, onRoutineClick, closeModal, onPremiumClick } from './home.js';
import { renderProfile, renderSettings, onPerfToggle, onOpenSite } from './menu.js';
import { checkForUpdate, installUpdate, onCheckUpdateClick, onInstallUpdateClick, onRetryUpdateClick } from './update.js';
import { openGame, listenForGameClosed } from './play.js';
import { logoImg, brandWord } from './brand.js';
import { captureFocus, settleFocus, bindKeyboard } from './focus.js';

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
    `<p class="brand-tag" role="status">${text}</p>` +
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

let drawnScreen = null;

function drawApp() {
  const app = appElement();
  if (!app) return;
  // Redrawing the same screen keeps what the user typed and where the caret
  // was; a new screen starts from its own markup.
  const kept = drawnScreen === state.screen ? captureView(app) : null;
  const focused = captureFocus(app);
  app.innerHTML = renderScreen();
  drawnScreen = state.screen;
  restoreView(app, kept);
  bindHandlers(app);
  settleFocus(app, state, focused);
}

setRenderer(drawApp);

// The launcher window hides while the game runs and keeps its markup, so
// showing it again needs no drawing from the page; the engine only has to put
// the kept layers back on screen. (Dropping the markup while hidden was tried:
// the web process held as much as before, the engine keeps its own memory.)
// Two animation frames after the window is visible again the screen has
// reached it; the mark lets the footprint benchmark time the way back.
export function onVisibilityChange() {
  if (document.visibilityState !== 'visible' || typeof requestAnimationFrame !== 'function') return;
  requestAnimationFrame(() => requestAnimationFrame(() => performance.mark('launcher-shown')));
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
  onId(app, 'retry-profile', 'click', () => reconnect());
  onEach(app, 'data-retry-history', () => retryHistory());
  bindKeyboard(app);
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
  } catch (failure) {
    // Only the service's refusal of the token ends the session (the request
    // itself has signed out then). A service that cannot be reached right now
    // keeps it: home without figures, asking again until the service answers.
    if (keepSessionOffline(failure)) navigate('home');
    else if (state.screen === 'splash') navigate('login');
    return;
  }
  navigate('home');
}
