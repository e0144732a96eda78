// @vitest-environment jsdom
// Start-up with a remembered session, whatever state the service is in.
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { state, resetState } from '../src/state.js';
import { startLauncher } from '../src/router.js';
import { RECONNECT_DELAYS_MS, REQUEST_TIMEOUT_MS, clearSession } from '../src/api.js';
import { installHost, removeHost } from './fakes.js';

const USER = { nickname: 'ace' };
const BESTS = [{ modeId: 'peek', score: 10 }];

// The service, switchable between answering and the ways it can fail.
function service() {
  const s = { mode: 'up', requests: [] };
  globalThis.fetch = vi.fn(async (url) => {
    const path = new URL(url).pathname;
    s.requests.push(path);
    if (s.mode === 'unreachable') throw new TypeError('Load failed');
    if (s.mode === 'silent') return new Promise(() => {});
    if (s.mode === 'failing') return new Response('<html>bad gateway</html>', { status: 502 });
    if (s.mode === 'refusing') return new Response('{"ok":false,"error":"unauthorized"}', { status: 401 });
    if (path === '/api/auth/me') return new Response(JSON.stringify({ user: USER, bests: BESTS }));
    return new Response(JSON.stringify({ points: [{ score: 10 }, { score: 12 }] }));
  });
  return s;
}

let tokenStore;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  document.body.innerHTML = '<div id="app"></div>';
  resetState({ lang: 'en' });
  localStorage.clear();
  sessionStorage.clear();
  removeHost();
  tokenStore = 'GOOD';
  installHost({
    load_session_token: () => tokenStore,
    save_session_token: ({ token }) => (tokenStore = token),
    clear_session_token: () => (tokenStore = null),
    'plugin:updater|check': () => null,
    'plugin:event|listen': () => 1,
  });
});

afterEach(() => {
  clearSession();
  vi.useRealTimers();
});

const $ = (sel) => document.querySelector(sel);

describe('start-up with a remembered session', () => {
  it('a 401 signs out: the token is gone, the sign-in screen says why', async () => {
    service().mode = 'refusing';
    await startLauncher();
    await vi.advanceTimersByTimeAsync(0);
    expect(state).toMatchObject({ screen: 'login', token: '', offline: '' });
    expect(tokenStore).toBeNull();
    expect($('#form-error').textContent).toBe('Sua sessão expirou. Entre de novo.');
  });

  it.each([
    ['the service cannot be reached', 'unreachable', 0, 'Service unavailable. Your session is still saved.'],
    ['the service answers 502', 'failing', 0, 'Service unavailable. Your session is still saved.'],
    ['the service never answers', 'silent', REQUEST_TIMEOUT_MS, 'The service did not answer in time. Your session is still saved.'],
  ])('%s: the token is kept, home shows the offline state, and the figures come when the service does', async (_, mode, wait, text) => {
    const s = service();
    s.mode = mode;
    const started = startLauncher();
    await vi.advanceTimersByTimeAsync(wait);
    await started;
    expect(state).toMatchObject({ screen: 'home', token: 'GOOD' });
    expect(tokenStore).toBe('GOOD');
    expect($('.service-state').textContent).toContain(text);
    expect($('#retry-profile')).not.toBeNull();

    // Still down at the first automatic retry: the pause grows.
    const asked = s.requests.length;
    await vi.advanceTimersByTimeAsync(RECONNECT_DELAYS_MS[0] + wait);
    expect(s.requests.length).toBe(asked + 1);
    expect(state.offline).not.toBe('');
    await vi.advanceTimersByTimeAsync(RECONNECT_DELAYS_MS[1] - 1);
    expect(s.requests.length).toBe(asked + 1);

    s.mode = 'up';
    await vi.advanceTimersByTimeAsync(1);
    expect(state).toMatchObject({ screen: 'home', token: 'GOOD', offline: '', user: USER });
    expect($('.service-state')).toBeNull();
    expect($('.launcher-greet').textContent).toMatch(/, ace$/);
    expect(document.querySelectorAll('.evo-sparkline-point')).toHaveLength(2);
    // No retry is left running once the service answered.
    const after = s.requests.length;
    await vi.advanceTimersByTimeAsync(RECONNECT_DELAYS_MS.at(-1) * 2);
    expect(s.requests.length).toBe(after);
  });

  it('the retry button asks at once; a sign-out stops the retries', async () => {
    const s = service();
    s.mode = 'unreachable';
    await startLauncher();
    const asked = s.requests.length;
    $('#retry-profile').click();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.requests.length).toBe(asked + 1);
    expect(state.offline).toBe('unavailable');
    $('#logout-btn').click();
    expect(state).toMatchObject({ screen: 'login', token: '', offline: '' });
    s.mode = 'up';
    const profileLoads = () => s.requests.filter((p) => p === '/api/auth/me').length;
    const before = profileLoads();
    await vi.advanceTimersByTimeAsync(RECONNECT_DELAYS_MS.at(-1) * 2);
    expect(profileLoads()).toBe(before);
  });

  it('the service refusing the token at a retry signs out', async () => {
    const s = service();
    s.mode = 'unreachable';
    await startLauncher();
    s.mode = 'refusing';
    await vi.advanceTimersByTimeAsync(RECONNECT_DELAYS_MS[0]);
    expect(state).toMatchObject({ screen: 'login', token: '', offline: '' });
    expect(tokenStore).toBeNull();
  });
});
