// @vitest-environment jsdom
import { describe, it, expect, beforeEach } from 'vitest';
import { state, resetState } from '../src/state.js';
import { callService, loadPreferences, saveSession, clearSession, loadProfile, loadHistory, resolveAvatarUrl, signOut } from '../src/api.js';
import { errorMessage } from '../src/account.js';
import { bridgeAddress } from '../src/play.js';
import { installHost, removeHost, installService } from './fakes.js';
import { serviceOrigin } from '../src/config.js';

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
        'X-Ostrevin-Client': 'desktop/0.1.10',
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
    ['ok false with code', 200, { ok: false, error: 'banned' }, 'banned'],
    ['ok false without code', 200, { ok: false }, 'http_200'],
    ['401 empty body', 401, '', 'http_401'],
    ['502 html', 502, '<html>bad gateway</html>', 'http_502'],
    ['400 with code', 400, { error: 'invalid_email' }, 'invalid_email'],
    ['error of another type', 409, { error: 42 }, '42'],
    ['empty error text', 500, { error: '' }, 'http_500'],
    ['error null', 403, { error: null }, 'http_403'],
  ])('fails: %s', async (_, status, body, code) => {
    installService({ 'GET /api/x': () => ({ status, body }) });
    await expect(callService('/api/x')).rejects.toThrow(new Error(code));
  });

  it.each([['not json', 'hello'], ['empty', ''], ['a list', '[1,2]'], ['a number', '5']])('2xx reply that is %s counts as an empty object', async (_, body) => {
    installService({ 'GET /api/x': () => ({ body }) });
    expect(await callService('/api/x')).toEqual({});
  });

  it('transport failures keep the engine message', async () => {
    installService({});
    await expect(callService('/api/none')).rejects.toThrow('Load failed');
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
    installService({ 'GET /api/auth/me': () => ({ status: 401, body: { error: 'unauthorized' } }) });
    state.token = 't';
    state.user = { nickname: 'keep' };
    await expect(loadProfile()).rejects.toThrow('unauthorized');
    expect(state.user).toEqual({ nickname: 'keep' });
  });

  it.each([
    ['a failure', () => ({ status: 500 })],
    ['points not a list', () => ({ body: { points: 'x' } })],
  ])('history is empty after %s', async (_, route) => {
    installService({ 'GET /api/me/history': route });
    state.token = 't';
    state.history = [{ score: 1 }];
    await loadHistory('peek');
    expect(state.history).toEqual([]);
    expect(state.historyLoading).toBe(false);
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
