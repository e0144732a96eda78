// Service REST client, session store and the loaders of the user's figures.
import { serviceOrigin, clientVersion } from './config.js';
import { state, render, navigate, isRecord, textOf } from './state.js';
import { hostInvoke } from './host.js';
import { errorMessage } from './i18n.js';

const SESSION_KEY = 'ov_desktop_session';
const REMEMBER_KEY = 'ov_desktop_remember';
const PERF_KEY = 'ov_desktop_perf';
const HISTORY_LIMIT = 40;

// Every request ends: a service that stops answering (a network that drops
// packets) fails it with "request_timeout" after this long.
export const REQUEST_TIMEOUT_MS = 15000;

function failWith(code, status) {
  const error = new Error(code);
  if (status !== undefined) error.status = status;
  return error;
}

// What a failed request means for the session and for what the page shows:
// "session" (the service no longer accepts the token), "timeout", "unavailable"
// (no connection, or the service failing on its side), or "other".
export function failureKind(error) {
  const code = error instanceof Error ? error.message : String(error);
  const status = error instanceof Error ? error.status : undefined;
  if (status === 401 || code === 'unauthorized' || code === 'http_401') return 'session';
  if (code === 'request_timeout') return 'timeout';
  if (code === 'service_unavailable' || (typeof status === 'number' && status >= 500)) return 'unavailable';
  return 'other';
}

export async function callService(path, options = {}) {
  const { body, auth, method } = options;
  // Sign-out posts with the token it has just dropped from the state.
  const token = options.token !== undefined ? options.token : state.token;
  const headers = {
    Accept: 'application/json',
    'X-Ostrevin-Client': `desktop/${clientVersion}`,
  };
  const hasBody = body !== undefined;
  if (hasBody) headers['Content-Type'] = 'application/json';
  const withSession = auth !== false && Boolean(token);
  if (withSession) {
    headers.Authorization = `Bearer ${token}`;
    headers['X-Ostrevin-Session'] = token;
  }
  const controller = typeof AbortController === 'function' ? new AbortController() : null;
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => {
      reject(failWith('request_timeout'));
      controller?.abort();
    }, REQUEST_TIMEOUT_MS);
  });
  expired.catch(() => {});
  let response;
  let text;
  try {
    const sent = fetch(serviceOrigin + path, {
      method: method || (hasBody ? 'POST' : 'GET'),
      headers,
      body: hasBody ? JSON.stringify(body) : undefined,
      credentials: 'omit',
      signal: controller?.signal,
    });
    response = await Promise.race([sent, expired]);
    // A body that stops arriving half-way is as dead as no answer.
    text = await Promise.race([response.text(), expired]);
  } catch (failure) {
    // Only the time limit aborts a request.
    if (controller?.signal.aborted || (failure instanceof Error && failure.message === 'request_timeout')) {
      throw failWith('request_timeout');
    }
    // No connection, a name that does not resolve, a refused certificate: the
    // engine's own words mean nothing to a player.
    throw failWith('service_unavailable');
  } finally {
    clearTimeout(timer);
  }
  let data;
  try {
    data = JSON.parse(text);
  } catch {
    data = {};
  }
  // Only an object counts as a reply; anything else reads as an empty one.
  if (!isRecord(data)) data = {};
  if (response.status < 200 || response.status > 299 || data.ok === false) {
    const code = data.error === undefined || data.error === null ? '' : String(data.error);
    const error = failWith(code !== '' ? code : `http_${response.status}`, response.status);
    // The service no longer takes this session (expired or revoked): sign out
    // here, once, whichever request found out. Only the token still in use
    // counts; a late answer for an older one changes nothing.
    if (withSession && token === state.token && failureKind(error) === 'session') expireSession();
    throw error;
  }
  return data;
}

function local() {
  return window.localStorage;
}

function session() {
  return window.sessionStorage;
}

export async function loadPreferences() {
  state.remember = local().getItem(REMEMBER_KEY) !== '0';
  state.performanceMode = local().getItem(PERF_KEY) !== '0';

  // An earlier launcher kept the token in local storage as readable text:
  // move it into the host's protected store once.
  const legacy = local().getItem(SESSION_KEY);
  if (legacy) {
    state.token = legacy;
    local().removeItem(SESSION_KEY);
    try {
      await hostInvoke('save_session_token', { token: legacy });
    } catch {
      // Kept for this run only.
    }
    return;
  }

  let stored = null;
  try {
    stored = await hostInvoke('load_session_token');
  } catch {
    stored = null;
  }
  if (typeof stored === 'string' && stored !== '') {
    state.token = stored;
    return;
  }
  state.token = session().getItem(SESSION_KEY) || '';
}

export function savePerformanceMode(on) {
  state.performanceMode = on;
  local().setItem(PERF_KEY, on ? '1' : '0');
}

export async function saveSession(token) {
  state.token = token;
  local().removeItem(SESSION_KEY);
  session().removeItem(SESSION_KEY);
  try {
    await hostInvoke('clear_session_token');
  } catch {
    // Best effort.
  }
  if (!token) return;
  if (state.remember) {
    try {
      await hostInvoke('save_session_token', { token });
    } catch {
      session().setItem(SESSION_KEY, token);
    }
  } else {
    session().setItem(SESSION_KEY, token);
  }
  local().setItem(REMEMBER_KEY, state.remember ? '1' : '0');
}

export function clearSession() {
  state.token = '';
  state.user = null;
  state.bests = [];
  state.selectedModeId = '';
  state.history = [];
  state.historyLoading = false;
  state.historyError = '';
  historyRequest += 1;
  state.modal = null;
  // Nothing of this user's session may greet the next one.
  state.playError = '';
  state.playHeld = false;
  state.offline = '';
  state.reconnecting = false;
  cancelReconnect();
  local().removeItem(SESSION_KEY);
  session().removeItem(SESSION_KEY);
  hostInvoke('clear_session_token').catch(() => {});
}

// The service refused the session in the middle of its use.
export function expireSession() {
  clearSession();
  navigate('login');
  state.formError = errorMessage('session_expired');
  render();
}

// Signing out never waits for the service: the session is gone locally at
// once, and the logout is posted with the dropped token on the side.
export function signOut() {
  const token = state.token;
  clearSession();
  navigate('login');
  if (token) callService('/api/auth/logout', { method: 'POST', token }).catch(() => {});
}

// A best without a usable record shape cannot be drawn or selected.
function usableBests(list) {
  return Array.isArray(list) ? list.filter(isRecord) : [];
}

export const modeIdOf = (best) => {
  const id = best?.modeId;
  return typeof id === 'string' ? id : typeof id === 'number' ? String(id) : '';
};

export async function loadProfile() {
  const reply = await callService('/api/auth/me');
  const wasOffline = state.offline !== '';
  state.offline = '';
  cancelReconnect();
  state.user = isRecord(reply.user) ? reply.user : null;
  state.bests = usableBests(reply.bests);
  if (!state.selectedModeId || !state.bests.some((b) => modeIdOf(b) === state.selectedModeId)) {
    state.selectedModeId = state.bests.length ? modeIdOf(state.bests[0]) : '';
  }
  if (state.selectedModeId) await loadHistory(state.selectedModeId);
  else {
    // Nothing is selected any more: a history load still in flight is moot.
    loadHistory('');
    if (wasOffline) render();
  }
}

// Each history load gets a number; only the newest one may end the loading
// state, and its answer counts only while its mode is still selected.
let historyRequest = 0;

export async function loadHistory(modeId) {
  const request = ++historyRequest;
  if (!modeId || !state.token) {
    state.history = [];
    state.historyLoading = false;
    state.historyError = '';
    return;
  }
  state.historyLoading = true;
  state.historyError = '';
  state.selectedModeId = modeId;
  if (state.screen === 'home') render();
  let points = [];
  let error = '';
  try {
    const reply = await callService(`/api/me/history?modeId=${encodeURIComponent(modeId)}&limit=${HISTORY_LIMIT}`);
    points = Array.isArray(reply.points) ? reply.points : [];
  } catch (failure) {
    const kind = failureKind(failure);
    error = kind === 'timeout' || kind === 'unavailable' ? kind : 'error';
  }
  // A newer load (another mode, a reload, a sign-out) owns the figures now.
  if (request !== historyRequest) return;
  state.historyLoading = false;
  if (state.selectedModeId === modeId && state.token) {
    state.history = points;
    state.historyError = error;
  }
  if (state.screen === 'home') render();
}

// ---- Kept session, service out of reach ----
// A start-up that cannot reach the service keeps the session, shows the home
// screen without figures, and asks again with a growing pause until the
// service answers (or the user presses the retry button, or signs out).
export const RECONNECT_DELAYS_MS = [2000, 4000, 8000, 15000, 30000];
let reconnectTimer = null;
let reconnectAttempts = 0;

function cancelReconnect() {
  if (reconnectTimer !== null) clearTimeout(reconnectTimer);
  reconnectTimer = null;
  reconnectAttempts = 0;
}

// Enters (or stays in) the kept-session state after a failed profile load;
// returns false when the failure ended the session instead.
export function keepSessionOffline(failure) {
  if (!state.token || failureKind(failure) === 'session') return false;
  state.offline = failureKind(failure) === 'timeout' ? 'timeout' : 'unavailable';
  if (reconnectTimer !== null) clearTimeout(reconnectTimer);
  const delay = RECONNECT_DELAYS_MS[Math.min(reconnectAttempts, RECONNECT_DELAYS_MS.length - 1)];
  reconnectAttempts += 1;
  reconnectTimer = setTimeout(() => {
    reconnectTimer = null;
    reconnect();
  }, delay);
  return true;
}

export async function reconnect() {
  if (!state.token || !state.offline || state.reconnecting) return;
  const token = state.token;
  state.reconnecting = true;
  render();
  try {
    await loadProfile();
  } catch (failure) {
    if (state.token === token) keepSessionOffline(failure);
  } finally {
    if (state.token === token) state.reconnecting = false;
  }
  if (state.token === token) render();
}

export function resolveAvatarUrl(value) {
  const url = textOf(value).trim();
  if (!url) return '';
  if (/^https?:\/\//i.test(url) || url.startsWith('data:')) return url;
  if (url.startsWith('//')) return `https:${url}`;
  if (url.startsWith('/')) return serviceOrigin + url;
  return `${serviceOrigin}/${url}`;
}

// The retry buttons of a failed history load.
export function retryHistory() {
  if (state.selectedModeId && !state.historyLoading) loadHistory(state.selectedModeId);
}
