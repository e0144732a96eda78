// The page's one state record and the router primitives every screen shares.
// The record is the only truth: after a change that must show, the whole
// current screen is rebuilt from it.

export function initialUpdateStatus() {
  return { checking: false, available: false, version: '', progress: '', error: '' };
}

export function initialState(lang = 'pt-BR') {
  return {
    screen: 'splash',
    token: '',
    user: null,
    busy: false,
    formError: '',
    formNotice: '',
    remember: true,
    performanceMode: true,
    opening: false,
    playError: '',
    lang,
    bests: [],
    selectedModeId: '',
    history: [],
    historyLoading: false,
    // Why the last history load failed ("timeout", "unavailable", "error"); empty when it did not.
    historyError: '',
    // The profile could not be loaded although the session is kept: "timeout"
    // or "unavailable" while the page retries; empty otherwise.
    offline: '',
    // A retry of the profile load is in flight.
    reconnecting: false,
    // "Open" was pressed while an update it must wait for is known.
    playHeld: false,
    modal: null,
    updateStatus: initialUpdateStatus(),
    pendingUpdate: null,
  };
}

export const state = initialState();

// Tests start every case from a fresh record without reloading modules.
export function resetState(overrides = {}) {
  const fresh = initialState(state.lang);
  for (const key of Object.keys(state)) delete state[key];
  Object.assign(state, fresh, overrides);
  return state;
}

export function escapeHtml(value) {
  if (value === undefined || value === null) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

// Text of a value the service sent where a text is expected; anything that
// is not a plain scalar counts as absent rather than showing "[object Object]".
export function textOf(value) {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  return '';
}

// Missing from a record or given as JSON null.
export const absent = (value) => value === undefined || value === null;

export function isRecord(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// The router installs the real drawing function; until then (and in unit
// tests of single screens) a render is a no-op.
const hooks = { render: () => {} };

export function setRenderer(fn) {
  hooks.render = fn;
}

export function render() {
  hooks.render();
}

export function navigate(screen) {
  state.screen = screen;
  state.formError = '';
  state.formNotice = '';
  render();
}
