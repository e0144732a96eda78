// @vitest-environment jsdom
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { state, resetState } from '../src/state.js';
import { callService, loadPreferences, saveSession, clearSession, loadProfile, loadHistory, resolveAvatarUrl, signOut, failureKind, REQUEST_TIMEOUT_MS } from '../src/api.js';
import { errorMessage } from '../src/account.js';
import { bridgeAddress } from '../src/play.js';
import { installHost, removeHost, installService } from './fakes.js';
import { serviceOrigin, clientVersion } from '../src/config.js';

const ORIGIN = serviceOrigin;

beforeEach(() => {
  resetState();
  localStorage.clear();
  sessionStorage.clear();
  removeHost();
});

describe('callService', () => {
  it('sends client headers, JSON body and session headers, without credentials', async () => {
    const reqs = installService({ 'POST /api/x': () => ({ body: { ok: true, v: 1 } }) });
    state.token = 'tok';
    expect(await callService('/api/x', { body: { a: 1 } })).toEqual({ ok: true, v: 1 });
    expect(reqs[0]).toMatchObject({
      url: `${ORIGIN}/api/x`,
      method: 'POST',
      credentials: 'omit',
      body: '{"a":1}',
      headers: {
        Accept: 'application/json',
        'X-Ostrevin-Client': `desktop/${clientVersion}`,
        'Content-Type': 'application/json',
        Authorization: 'Bearer tok',
        'X-Ostrevin-Session': 'tok',
      },
    });
  });

  it('leaves session headers out with auth false or no token, and content type without body', async () => {
    const reqs = installService({ 'GET /api/x': () => ({}), 'POST /api/auth/logout': () => ({}) });
    state.token = 'tok';
    await callService('/api/x', { auth: false });
    state.token = '';
    await callService('/api/x');
    expect(reqs[0].headers).toEqual({ Accept: 'application/json', 'X-Ostrevin-Client': 'desktop/0.1.10' });
    expect(reqs[1].headers).toEqual(reqs[0].headers);
    expect(reqs[0].method).toBe('GET');
    state.token = 'tok';
    await signOut();
    const logout = reqs[2];
    expect(logout.method).toBe('POST');
    expect(logout.body).toBeUndefined();
    expect(logout.headers['Content-Type']).toBeUndefined();
    expect(logout.headers.Authorization).toBe('Bearer tok');
  });

  it.each([
    ['ok false with code', 200, { ok: false, error: 'banned' }, 'banned', 'other'],
    ['ok false without code', 200, { ok: false }, 'http_200', 'other'],
    ['401 empty body', 401, '', 'http_401', 'session'],
    ['401 with another code', 401, { error: 'token_revoked' }, 'token_revoked', 'session'],
    ['502 html', 502, '<html>bad gateway</html>', 'http_502', 'unavailable'],
    ['503 with code', 503, { error: 'maintenance' }, 'maintenance', 'unavailable'],
    ['400 with code', 400, { error: 'invalid_email' }, 'invalid_email', 'other'],
    ['error of another type', 409, { error: 42 }, '42', 'other'],
    ['empty error text', 500, { error: '' }, 'http_500', 'unavailable'],
    ['error null', 403, { error: null }, 'http_403', 'other'],
  ])('fails: %s', async (_, status, body, code, kind) => {
    installService({ 'GET /api/x': () => ({ status, body }) });
    const failure = await callService('/api/x', { auth: false }).catch((e) => e);
    expect(failure).toBeInstanceOf(Error);
    expect([failure.message, failure.status, failureKind(failure)]).toEqual([code, status, kind]);
  });

  it.each([['not json', 'hello'], ['empty', ''], ['a list', '[1,2]'], ['a number', '5']])('2xx reply that is %s counts as an empty object', async (_, body) => {
    installService({ 'GET /api/x': () => ({ body }) });
    expect(await callService('/api/x')).toEqual({});
  });

  it('a service out of reach fails as service_unavailable, whatever the engine says', async () => {
    installService({});
    const failure = await callService('/api/none').catch((e) => e);
    expect([failure.message, failureKind(failure)]).toEqual(['service_unavailable', 'unavailable']);
  });

  describe('time limit', () => {
    beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] }));
    afterEach(() => vi.useRealTimers());

    const stalledBody = () => new Response(new ReadableStream({ start: (c) => c.enqueue(new TextEncoder().encode('{"ok":')) }));
    it.each([
      ['no answer at all', () => new Promise(() => {})],
      ['an answer whose body stops half-way', async () => stalledBody()],
    ])('%s ends with request_timeout after 15 s and aborts the request', async (_, answer) => {
      let signal;
      globalThis.fetch = vi.fn((url, init) => {
        signal = init.signal;
        return answer();
      });
      const outcome = callService('/api/x').catch((e) => e);
      await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS - 1);
      expect(signal.aborted).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      const failure = await outcome;
      expect([failure.message, failureKind(failure)]).toEqual(['request_timeout', 'timeout']);
      expect(signal.aborted).toBe(true);
    });

    it('an answer in time leaves no timer behind', async () => {
      installService({ 'GET /api/x': () => ({ body: { ok: true } }) });
      await callService('/api/x');
      expect(vi.getTimerCount()).toBe(0);
    });
  });
});

describe('errorMessage', () => {
  it.each([
    [new Error('invalid_credentials'), 'Login ou senha inválidos.'],
    [new Error('missing_session'), 'Servidor não retornou sessão. Atualize a VPS.'],
    [new Error('http_502'), 'http_502'],
    [new Error('something_new'), 'something_new'],
    ['unauthorized', 'Sessão expirada.'],
    [new Error('constructor'), 'constructor'],
    [new Error('request_timeout'), 'O serviço não respondeu a tempo. Tente de novo.'],
    [new Error('service_unavailable'), 'Serviço indisponível. Verifique sua conexão e tente de novo.'],
  ])('%s', (err, msg) => expect(errorMessage(err)).toBe(msg));
});

describe('session store', () => {
  function tokenStore(initial = null, { failSave = false, failLoad = false } = {}) {
    const box = { value: initial };
    const host = installHost({
      load_session_token: () => {
        if (failLoad) throw 'keyring locked';
        return box.value;
      },
      save_session_token: ({ token }) => {
        if (failSave) throw 'keyring locked';
        box.value = token;
        return null;
      },
      clear_session_token: () => {
        box.value = null;
        return null;
      },
    });
    return { box, host };
  }

  it('remembered sign-in goes to the host store only', async () => {
    const { box } = tokenStore();
    state.remember = true;
    await saveSession('T1');
    expect(box.value).toBe('T1');
    expect(sessionStorage.getItem('ov_desktop_session')).toBeNull();
    expect(localStorage.getItem('ov_desktop_session')).toBeNull();
    expect(localStorage.getItem('ov_desktop_remember')).toBe('1');
  });

  it('a sign-in without remember stays in session storage only', async () => {
    const { box } = tokenStore('OLD');
    state.remember = false;
    await saveSession('T2');
    expect(box.value).toBeNull();
    expect(sessionStorage.getItem('ov_desktop_session')).toBe('T2');
    expect(localStorage.getItem('ov_desktop_remember')).toBe('0');
  });

  it('a refused host save falls back to session storage', async () => {
    tokenStore(null, { failSave: true });
    state.remember = true;
    await saveSession('T3');
    expect(state.token).toBe('T3');
    expect(sessionStorage.getItem('ov_desktop_session')).toBe('T3');
  });

  it('works with no host at all', async () => {
    state.remember = true;
    await saveSession('T4');
    expect(sessionStorage.getItem('ov_desktop_session')).toBe('T4');
    await loadPreferences();
    expect(state.token).toBe('T4');
  });

  it('preferences default to set and read "0" as off', async () => {
    tokenStore();
    await loadPreferences();
    expect([state.remember, state.performanceMode, state.token]).toEqual([true, true, '']);
    localStorage.setItem('ov_desktop_remember', '0');
    localStorage.setItem('ov_desktop_perf', '0');
    await loadPreferences();
    expect([state.remember, state.performanceMode]).toEqual([false, false]);
  });

  it('loads from the host store first, then session storage', async () => {
    tokenStore('HOST');
    sessionStorage.setItem('ov_desktop_session', 'SESS');
    await loadPreferences();
    expect(state.token).toBe('HOST');
    tokenStore(null, { failLoad: true });
    await loadPreferences();
    expect(state.token).toBe('SESS');
  });

  it('moves a token left in local storage into the host store', async () => {
    const { box, host } = tokenStore();
    localStorage.setItem('ov_desktop_session', 'LEGACY');
    await loadPreferences();
    expect(state.token).toBe('LEGACY');
    expect(box.value).toBe('LEGACY');
    expect(localStorage.getItem('ov_desktop_session')).toBeNull();
    expect(host.cmds()).toEqual(['save_session_token']);
  });

  it('clearSession forgets the session and the figures but keeps preferences', async () => {
    const { box } = tokenStore('X');
    Object.assign(state, { token: 'X', user: { nickname: 'a' }, bests: [{}], selectedModeId: 'm', history: [{}], historyLoading: true, modal: 'wip', remember: false, lang: 'ja' });
    sessionStorage.setItem('ov_desktop_session', 'X');
    clearSession();
    await Promise.resolve();
    expect(state).toMatchObject({ token: '', user: null, bests: [], selectedModeId: '', history: [], historyLoading: false, modal: null, remember: false, lang: 'ja' });
    expect(sessionStorage.getItem('ov_desktop_session')).toBeNull();
    await new Promise((r) => setTimeout(r, 0));
    expect(box.value).toBeNull();
  });
});

describe('profile and history loaders', () => {
  it('fills user, bests and history; keeps a selected mode that still exists', async () => {
    const reqs = installService({
      'GET /api/auth/me': () => ({ body: { user: { nickname: 'n' }, bests: [{ modeId: 'peek', score: 1 }, { modeId: 'a b&c', score: 2 }] } }),
      'GET /api/me/history': () => ({ body: { points: [{ score: 1 }] } }),
    });
    state.token = 't';
    state.selectedModeId = 'a b&c';
    await loadProfile();
    expect(state.selectedModeId).toBe('a b&c');
    expect(reqs[1].path).toBe('/api/me/history?modeId=a%20b%26c&limit=40');
    expect(state.history).toEqual([{ score: 1 }]);
    state.selectedModeId = 'gone';
    await loadProfile();
    expect(state.selectedModeId).toBe('peek');
  });

  it.each([
    ['user a text, bests an object', { user: 'x', bests: { modeId: 'a' } }],
    ['bests with junk entries', { user: null, bests: [null, 3, 'x', []] }],
    ['nothing', {}],
  ])('ignores a reply with %s', async (_, body) => {
    installService({ 'GET /api/auth/me': () => ({ body }) });
    state.token = 't';
    await loadProfile();
    expect(state.user).toBeNull();
    expect(state.bests).toEqual([]);
    expect(state.selectedModeId).toBe('');
  });

  it('fails before changing anything when the user request fails', async () => {
    installService({ 'GET /api/auth/me': () => ({ status: 503, body: { error: 'maintenance' } }) });
    state.token = 't';
    state.user = { nickname: 'keep' };
    await expect(loadProfile()).rejects.toThrow('maintenance');
    expect(state.user).toEqual({ nickname: 'keep' });
    expect(state.token).toBe('t');
  });

  it.each([
    ['a 500', () => ({ status: 500 }), 'unavailable'],
    ['no connection', null, 'unavailable'],
    ['a 404', () => ({ status: 404, body: { error: 'not_found' } }), 'error'],
    ['points not a list', () => ({ body: { points: 'x' } }), ''],
  ])('history is empty after %s, with the failure kept for the screen', async (_, route, error) => {
    installService(route ? { 'GET /api/me/history': route } : {});
    state.token = 't';
    state.history = [{ score: 1 }];
    await loadHistory('peek');
    expect(state).toMatchObject({ history: [], historyLoading: false, historyError: error, token: 't' });
  });

  it('does not ask without a mode or a token', async () => {
    const reqs = installService({});
    state.history = [{ score: 1 }];
    await loadHistory('peek');
    expect(reqs).toHaveLength(0);
    expect(state.history).toEqual([]);
  });
});

describe('addresses', () => {
  it.each([
    ['/u/1.png', `${ORIGIN}/u/1.png`],
    ['u/1.png', `${ORIGIN}/u/1.png`],
    ['  /u/1.png \n', `${ORIGIN}/u/1.png`],
    ['//cdn.example/a.png', 'https://cdn.example/a.png'],
    ['HTTP://A.EXAMPLE/x.png', 'HTTP://A.EXAMPLE/x.png'],
    ['https://a.example/x.png', 'https://a.example/x.png'],
    ['data:image/png;base64,AAA', 'data:image/png;base64,AAA'],
    ['', ''],
    ['   ', ''],
    [null, ''],
    [undefined, ''],
    [{ url: 'x' }, ''],
  ])('avatar %j', (value, out) => expect(resolveAvatarUrl(value)).toBe(out));

  it('bridge address percent-encodes the token and keeps next exact', () => {
    expect(bridgeAddress('a+b/c=d&e f', 'https://o.example')).toBe(
      'https://o.example/api/auth/desktop-bridge?token=a%2Bb%2Fc%3Dd%26e%20f&next=%2F%3Fdesktop%3D1',
    );
  });
});

describe('history replies arriving late', () => {
  it('a reply for a mode no longer selected is dropped', async () => {
    const gates = {};
    installService({
      'GET /api/me/history': (req) => {
        const mode = new URL(`http://x${req.path}`).searchParams.get('modeId');
        return new Promise((r) => (gates[mode] = () => r({ body: { points: [{ score: mode === 'a' ? 1 : 2 }] } })));
      },
    });
    state.token = 't';
    const first = loadHistory('a');
    const second = loadHistory('b');
    await new Promise((r) => setTimeout(r, 0));
    gates.b();
    await second;
    expect(state.history).toEqual([{ score: 2 }]);
    gates.a();
    await first;
    expect(state.history).toEqual([{ score: 2 }]);
    expect(state.selectedModeId).toBe('b');
    expect(state.historyLoading).toBe(false);
  });

  it('a reply arriving after sign-out leaves the figures empty', async () => {
    let release;
    installService({ 'GET /api/me/history': () => new Promise((r) => (release = () => r({ body: { points: [{ score: 1 }] } }))) });
    installHost({ clear_session_token: () => null });
    state.token = 't';
    const pending = loadHistory('a');
    await new Promise((r) => setTimeout(r, 0));
    clearSession();
    release();
    await pending;
    expect(state.history).toEqual([]);
  });
});

describe('the loading state always ends', () => {
  it('a profile reload that clears the selection while a history load is in flight', async () => {
    let release;
    installService({
      'GET /api/me/history': () => new Promise((r) => (release = () => r({ body: { points: [{ score: 1 }] } }))),
      'GET /api/auth/me': () => ({ body: { user: { nickname: 'n' }, bests: [] } }),
    });
    state.token = 't';
    const pending = loadHistory('peek');
    await new Promise((r) => setTimeout(r, 0));
    expect(state.historyLoading).toBe(true);
    await loadProfile();
    expect(state).toMatchObject({ selectedModeId: '', historyLoading: false, history: [] });
    release();
    await pending;
    expect(state).toMatchObject({ selectedModeId: '', historyLoading: false, history: [] });
  });
});

describe('a session the service no longer accepts', () => {
  beforeEach(() => {
    document.body.innerHTML = '<div id="app"></div>';
  });

  it.each([
    ['the profile', () => loadProfile().catch(() => {}), { 'GET /api/auth/me': () => ({ status: 401, body: { error: 'unauthorized' } }) }],
    ['a history', () => loadHistory('peek'), { 'GET /api/me/history': () => ({ status: 401, body: '' }) }],
  ])('answered on %s signs out locally with a message', async (_, call, routes) => {
    installService(routes);
    const host = installHost({ clear_session_token: () => null });
    Object.assign(state, { screen: 'home', token: 'dead', user: { nickname: 'n' }, playError: 'old failure' });
    sessionStorage.setItem('ov_desktop_session', 'dead');
    await call();
    expect(state).toMatchObject({ screen: 'login', token: '', user: null, playError: '', formError: 'Sua sessão expirou. Entre de novo.' });
    expect(sessionStorage.getItem('ov_desktop_session')).toBeNull();
    await new Promise((r) => setTimeout(r, 0));
    expect(host.cmds()).toContain('clear_session_token');
  });

  it('a 401 for a token that is no longer in use changes nothing', async () => {
    let answer;
    installService({ 'GET /api/auth/me': () => new Promise((r) => (answer = r)) });
    installHost({});
    Object.assign(state, { screen: 'home', token: 'old' });
    const pending = loadProfile().catch(() => {});
    await new Promise((r) => setTimeout(r, 0));
    state.token = 'new';
    answer({ status: 401, body: '' });
    await pending;
    expect(state).toMatchObject({ screen: 'home', token: 'new', formError: '' });
  });

  it('a 401 to a request sent without the session (a sign-in) is only that request failing', async () => {
    installService({ 'POST /api/auth/login': () => ({ status: 401, body: { error: 'invalid_credentials' } }) });
    Object.assign(state, { screen: 'login', token: 'kept' });
    await expect(callService('/api/auth/login', { body: {}, auth: false })).rejects.toThrow('invalid_credentials');
    expect(state).toMatchObject({ screen: 'login', token: 'kept' });
  });
});

describe('signOut', () => {
  it('signs out at once, without waiting for the logout, which carries the dropped token', async () => {
    const reqs = installService({ 'POST /api/auth/logout': () => new Promise(() => {}) });
    installHost({ clear_session_token: () => null });
    Object.assign(state, { screen: 'settings', token: 'tok', playError: 'game failed', playHeld: true, offline: 'unavailable' });
    signOut();
    expect(state).toMatchObject({ screen: 'login', token: '', playError: '', playHeld: false, offline: '' });
    expect(reqs.map((r) => [r.path, r.headers.Authorization])).toEqual([['/api/auth/logout', 'Bearer tok']]);
  });
});
