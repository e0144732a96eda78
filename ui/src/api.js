// Service REST client, session store and the loaders of the user's figures.
import { serviceOrigin, clientVersion } from './config.js';
import { state, render, navigate, isRecord, textOf } from './state.js';
import { hostInvoke } from './host.js';

const SESSION_KEY = 'ov_desktop_session';
const REMEMBER_KEY = 'ov_desktop_remember';
const PERF_KEY = 'ov_desktop_perf';
const HISTORY_LIMIT = 40;

export async function callService(path, options = {}) {
  const { body, auth, method } = options;
  const headers = {
    Accept: 'application/json',
    'X-Ostrevin-Client': `desktop/${clientVersion}`,
  };
  const hasBody = body !== undefined;
  if (hasBody) headers['Content-Type'] = 'application/json';
  if (auth !== false && state.token) {
    headers.Authorization = `Bearer ${state.token}`;
    headers['X-Ostrevin-Session'] = state.token;
  }
  const response = await fetch(serviceOrigin + path, {
    method: method || (hasBody ? 'POST' : 'GET'),
    headers,
    body: hasBody ? JSON.stringify(body) : undefined,
    credentials: 'omit',
  });
  let data;
  try {
    data = JSON.parse(await response.text());
  } catch {
    data = {};
  }
  // Only an object counts as a reply; anything else reads as an empty one.
  if (!isRecord(data)) data = {};
  if (response.status < 200 || response.status > 299 || data.ok === false) {
    const code = data.error === undefined || data.error === null ? '' : String(data.error);
    throw new Error(code !== '' ? code : `http_${response.status}`);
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
  state.modal = null;
  local().removeItem(SESSION_KEY);
  session().removeItem(SESSION_KEY);
  hostInvoke('clear_session_token').catch(() => {});
}

export async function signOut() {
  try {
    await callService('/api/auth/logout', { method: 'POST' });
  } catch {
    // Signing out locally does not depend on the service.
  }
  clearSession();
  navigate('login');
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
  state.user = isRecord(reply.user) ? reply.user : null;
  state.bests = usableBests(reply.bests);
  if (!state.selectedModeId || !state.bests.some((b) => modeIdOf(b) === state.selectedModeId)) {
    state.selectedModeId = state.bests.length ? modeIdOf(state.bests[0]) : '';
  }
  if (state.selectedModeId) await loadHistory(state.selectedModeId);
}

export async function loadHistory(modeId) {
  if (!modeId || !state.token) {
    state.history = [];
    return;
  }
  state.historyLoading = true;
  state.selectedModeId = modeId;
  if (state.screen === 'home') render();
  let points;
  try {
    const reply = await callService(`/api/me/history?modeId=${encodeURIComponent(modeId)}&limit=${HISTORY_LIMIT}`);
    points = Array.isArray(reply.points) ? reply.points : [];
  } catch {
    points = [];
  }
  // A reply for a mode that is no longer selected (the user picked another,
  // or signed out) must not replace the figures of the current one.
  if (state.selectedModeId !== modeId) return;
  state.history = points;
  state.historyLoading = false;
  if (state.screen === 'home') render();
}

export function resolveAvatarUrl(value) {
  const url = textOf(value).trim();
  if (!url) return '';
  if (/^https?:\/\//i.test(url) || url.startsWith('data:')) return url;
  if (url.startsWith('//')) return `https:${url}`;
  if (url.startsWith('/')) return serviceOrigin + url;
  return `${serviceOrigin}/${url}`;
}
