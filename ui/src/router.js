// Screen router: draws the current screen from the state record, attaches
// the handlers, and runs the start-up sequence.
import { clientVersion } from './config.js';
import { state, render, navigate, escapeHtml, setRenderer } from './state.js';
import { isLanguage, saveLanguage } from './i18n.js';
import { loadPreferences, loadProfile, signOut, keepSessionOffline, reconnect, retryHistory } from './api.js';
import morphdom from 'morphdom';
import { captureView, restoreView, keepTyping } from './preserve.js';
import { renderLogin, renderRegister, renderForgot, togglePassword, onLoginSubmit, onRegisterSubmit, onForgotSubmit } from './account.js';
import { renderHome, onModeClick, onRoutineClick, closeModal, onPremiumClick } from './home.js';
import { renderProfile, renderSettings, onPerfToggle, onOpenSite } from './menu.js';
import { checkForUpdate, installUpdate, onCheckUpdateClick, onInstallUpdateClick, onRetryUpdateClick } from './update.js';
import { openGame, listenForGameClosed } from './play.js';
import { logoImg, brandWord } from './brand.js';
import { captureFocus, settleFocus, listenForKeys } from './focus.js';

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

// What was last drawn, and into which element (tests draw into many).
let drawn = { app: null, screen: null, markup: '' };

function drawApp() {
  const app = appElement();
  if (!app) return;
  bindHandlers(app);
  const focused = captureFocus(app);
  const markup = renderScreen();
  if (drawn.app === app && drawn.screen === state.screen) {
    // A redraw of the same screen changes only what differs (and nothing when
    // the markup is what was drawn last), so the elements the user is working
    // in stay where they are with their values, focus and caret, and the
    // unchanged parts cost no style or layout work.
    const kept = captureView(app);
    if (markup !== drawn.markup) morphdom(app, `<div>${markup}</div>`, { childrenOnly: true, onBeforeElUpdated: keepTyping });
    restoreView(app, kept);
  } else {
    // A new screen starts from its own markup.
    app.innerHTML = markup;
    restoreView(app, null);
  }
  drawn = { app, screen: state.screen, markup };
  settleFocus(app, state, focused);
}

setRenderer(drawApp);

// The launcher window hides while the game runs and keeps its markup, so
// showing it again needs no drawing from the page; the engine only has to put
// the kept layers back on screen. (Dropping the markup while hidden was tried:
// the web process held as much as before, the engine keeps its own memory.)
// The first frame after the window is visible again is drawn right after the
// animation frame callbacks; a task queued from one runs once that frame is
// done. The mark lets the footprint benchmark time the way back.
export function onVisibilityChange() {
  if (document.visibilityState !== 'visible' || typeof requestAnimationFrame !== 'function') return;
  requestAnimationFrame(() => setTimeout(() => performance.mark('launcher-shown'), 0));
}

// One listener per kind of event on the app element, found by what was
// clicked: redraws keep most elements, so handlers are not attached to them.
const CLICKS = [
  ['[data-go]', (el) => {
    const target = el.getAttribute('data-go');
    navigate(target);
    if (target === 'home' && state.token) loadProfile().catch(() => {});
  }],
  ['[data-toggle-pass]', (el) => {
    togglePassword(el);
    // Shown or hidden on the element itself: the next redraw puts the
    // markup's hidden state back even if nothing else changed.
    drawn.markup = '';
  }],
  ['[data-lang]', (el) => {
    const code = el.getAttribute('data-lang');
    if (!isLanguage(code)) return;
    state.lang = code;
    saveLanguage(code);
    render();
  }],
  ['[data-mode]', (el) => onModeClick(el.getAttribute('data-mode'))],
  ['#routine-btn', onRoutineClick],
  ['#hub-modal-close, #hub-modal-x, #hub-modal-backdrop', closeModal],
  ['#hub-modal-premium', onPremiumClick],
  ['#check-update', onCheckUpdateClick],
  ['#install-update', onInstallUpdateClick],
  ['#retry-update', onRetryUpdateClick],
  ['#play-btn', () => openGame()],
  ['#logout-btn', () => signOut()],
  ['#open-site', onOpenSite],
  ['#retry-profile', () => reconnect()],
  ['[data-retry-history]', () => retryHistory()],
];

const SUBMITS = {
  'login-form': onLoginSubmit,
  'register-form': onRegisterSubmit,
  'forgot-form': onForgotSubmit,
};

function onClick(app, event) {
  for (const [selector, handler] of CLICKS) {
    const el = event.target instanceof Element ? event.target.closest(selector) : null;
    if (el && app.contains(el)) {
      if (!el.matches(':disabled')) handler(el, event);
      return;
    }
  }
}

function onSubmit(event) {
  const handler = SUBMITS[event.target.id];
  if (handler) handler(event, event.target);
}

function onChange(event) {
  if (event.target.id === 'perf-toggle') onPerfToggle(event, event.target);
}

const listening = new WeakSet();

// Attaches the handlers to the app element, once whatever is drawn in it.
export function bindHandlers(app = appElement()) {
  if (!app || listening.has(app)) return;
  listening.add(app);
  app.addEventListener('click', (event) => onClick(app, event));
  // Caught on the way down: a submit or change event sent by a script need
  // not bubble.
  app.addEventListener('submit', onSubmit, true);
  app.addEventListener('change', onChange, true);
  listenForKeys(app);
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
