// @vitest-environment jsdom
import { describe, it, expect, beforeEach, vi } from 'vitest';
import { state, resetState, render, navigate } from '../src/state.js';
import { renderScreen } from '../src/router.js';
import { loadHistory } from '../src/api.js';
import { installHost, removeHost, installService } from './fakes.js';
import { serviceOrigin, clientVersion } from '../src/config.js';

const EVIL = '<img src=x onerror="window.__pwned=1">"&\'';

beforeEach(() => {
  document.body.innerHTML = '<div id="app"></div>';
  resetState();
  localStorage.clear();
  sessionStorage.clear();
  removeHost();
  window.__pwned = undefined;
});

const app = () => document.getElementById('app');
const $ = (sel) => app().querySelector(sel);
const $$ = (sel) => [...app().querySelectorAll(sel)];

const hostileUser = { nickname: EVIL, email: EVIL, avatarUrl: `"><script>x</script>`, premium: 'yes', isAdmin: 1 };
const hostileBests = [
  { modeId: EVIL, score: EVIL, rankId: EVIL },
  { modeId: 'peek', score: 12, rankId: '7' },
  null,
  { modeId: { a: 1 }, score: [1] },
];
const hostileHistory = [{ at: EVIL, score: '5', rankId: EVIL }, { at: 12, score: 9, rankId: 99 }, 'x', { score: {} }];

describe('every screen draws hostile data as text', () => {
  it.each(['splash', 'login', 'register', 'forgot', 'home', 'profile', 'settings'])('%s', (screen) => {
    Object.assign(state, {
      screen,
      token: 't',
      user: hostileUser,
      bests: hostileBests,
      selectedModeId: EVIL,
      history: hostileHistory,
      formError: EVIL,
      formNotice: screen === 'forgot' ? '' : EVIL,
      playError: EVIL,
      modal: 'premium',
    });
    Object.assign(state.updateStatus, { available: true, version: EVIL, error: EVIL });
    render();
    expect($('script')).toBeNull();
    expect($$('img').every((img) => !img.hasAttribute('onerror'))).toBe(true);
    expect(app().children).toHaveLength(1);
    if (screen !== 'splash') expect(app().textContent).toContain(EVIL);
  });

  it('an absent user, bests and history of the wrong types still give a home screen', () => {
    Object.assign(state, { screen: 'home', user: 'nobody', bests: [], history: 'none' });
    render();
    expect($('.launcher-greet').textContent).toMatch(/, Ostrevin$/);
    expect($('.launcher-avatar').textContent).toBe('?');
    expect($('.evo-pills').textContent).toBe('Escolha uma tarefa');
    expect($('.evo-chart').textContent).toBe('Jogue uma partida para ver o gráfico');
    expect($$('.evo-stat strong').map((s) => s.textContent)).toEqual(['—', '—', '—', '—', '—', '—', '—']);
    expect($('.launcher-rank').className).toBe('launcher-rank is-empty');
  });

  it('a huge history and many bests render without trouble', () => {
    const history = Array.from({ length: 2000 }, (_, i) => ({ at: i * 1000, score: i % 97, rankId: 3 + (i % 25) }));
    const bests = Array.from({ length: 500 }, (_, i) => ({ modeId: `m${i}`, score: i }));
    Object.assign(state, { screen: 'home', history, bests, selectedModeId: 'm3' });
    render();
    expect($$('.evo-run')).toHaveLength(8);
    expect($$('.evo-pill')).toHaveLength(500);
    expect($$('.evo-stat strong')[6].textContent).toBe((2000).toLocaleString());
  });
});

describe('home figures', () => {
  beforeEach(() => {
    Object.assign(state, {
      screen: 'home',
      lang: 'en',
      user: { nickname: 'zed', premium: false },
      bests: [{ modeId: 'peek', score: 10 }, { modeId: 'gridshot', score: 50, rankId: 9 }],
      history: [{ score: 100, rankId: 4 }, { score: 120 }, { score: 90 }, { score: 130, rankId: 12 }, { at: 'x' }],
    });
  });

  it('selects the best-scoring mode first and shows its figures', () => {
    render();
    expect($$('.evo-pill').map((p) => [p.textContent, p.className])).toEqual([
      ['Fixed Head', 'evo-pill active'],
      ['Peek Range', 'evo-pill'],
    ]);
    const values = $$('.evo-stat strong').map((s) => [s.textContent, s.className]);
    expect(values).toEqual([
      ['50', ''],
      ['130', ''],
      ['110', ''],
      ['+40', 'is-up'],
      ['+0', 'is-up'],
      ['', ''],
      ['5', ''],
    ]);
    expect($('.evo-rank-chip').title).toBe('Silver 1');
    expect($('.launcher-rank img').getAttribute('src')).toBe(`${serviceOrigin}/assets/ranks/9.png`);
    expect($('.launcher-avatar').textContent).toBe('Z');
  });

  it('falls back to the last run rank, then to the highest best', () => {
    state.selectedModeId = 'peek';
    render();
    expect($('.launcher-rank span').textContent).toBe('Gold 1');
    state.history = [];
    render();
    expect($('.launcher-rank span').textContent).toBe('Silver 1');
  });

  it('shows the loading text in chart and list', () => {
    state.historyLoading = true;
    render();
    expect($('#evo-chart').textContent).toBe('Loading…');
    expect($('.evo-recent p').textContent).toBe('Loading…');
  });

  it.each([
    ['the service failing', { status: 500 }, 'Could not load the history.'],
    ['an unknown failure', { status: 404, body: { error: 'not_found' } }, 'Could not load the history.'],
  ])('a history load ended by %s shows its error and a retry in chart and list, never the empty text', async (_, failure, message) => {
    let answer = failure;
    installService({ 'GET /api/me/history': () => answer });
    state.token = 't';
    await loadHistory('gridshot');
    expect($('#evo-chart .evo-error').textContent).toBe(`${message}Try again`);
    expect($('.evo-recent .evo-error').textContent).toBe(`${message}Try again`);
    expect(app().textContent).not.toContain('Play a match');
    answer = { body: { points: [{ score: 3 }, { score: 4 }] } };
    $('.evo-recent [data-retry-history]').click();
    await new Promise((r) => setTimeout(r, 10));
    expect($('.evo-error')).toBeNull();
    expect($$('.evo-run')).toHaveLength(2);
  });

  it('a rank id that is not a whole number shows "—" and asks for no badge', () => {
    Object.assign(state, { bests: [{ modeId: 'peek', score: 1, rankId: 7.5 }], history: [{ score: 1, rankId: '7.5' }] });
    render();
    expect($('.launcher-rank').className).toBe('launcher-rank is-empty');
    expect($$('img').map((i) => i.getAttribute('src')).filter((src) => src.includes('/assets/ranks/'))).toEqual([]);
    expect($('.evo-run-rank').textContent).toBe('—');
  });

  it('routine button opens the Premium dialog for a free user and the wip one otherwise', () => {
    render();
    $('#routine-btn').click();
    expect(state.modal).toBe('premium');
    expect($('.hub-modal-pill').textContent).toBe('Premium');
    $('#hub-modal-backdrop').click();
    expect(state.modal).toBeNull();
    expect($('.hub-modal')).toBeNull();
    state.user.premium = true;
    render();
    expect($('.routine-btn em')).toBeNull();
    $('#routine-btn').click();
    expect($('.hub-modal-pill').textContent).toBe('Ostrevin');
    expect($('#hub-modal-title').textContent).toBe('Under construction');
    $('#hub-modal-x').click();
    expect(state.modal).toBeNull();
  });
});

describe('router', () => {
  it('navigate clears form messages but keeps the play error', () => {
    Object.assign(state, { screen: 'home', formError: 'e', formNotice: 'n', playError: 'p' });
    navigate('settings');
    expect([state.formError, state.formNotice, state.playError]).toEqual(['', '', 'p']);
  });

  it('data-go home reloads the profile when signed in', async () => {
    const reqs = installService({ 'GET /api/auth/me': () => ({ body: { user: { nickname: 'new' }, bests: [] } }) });
    Object.assign(state, { screen: 'settings', token: 't', user: { nickname: 'old' } });
    render();
    $('.nav-pill[data-go="home"]').click();
    expect(state.screen).toBe('home');
    await new Promise((r) => setTimeout(r, 0));
    expect(reqs.map((r) => r.path)).toEqual(['/api/auth/me']);
    expect(state.user.nickname).toBe('new');
  });

  it('password toggle shows and hides the password; a render hides it again', () => {
    state.screen = 'login';
    render();
    const button = $('[data-toggle-pass="login-password"]');
    button.click();
    expect($('#login-password').type).toBe('text');
    expect(button.classList.contains('is-open')).toBe(true);
    button.click();
    expect($('#login-password').type).toBe('password');
    button.click();
    render();
    expect($('#login-password').type).toBe('password');
  });

  it('language buttons switch and store the language; unknown codes are ignored', () => {
    Object.assign(state, { screen: 'settings', lang: 'pt-BR', formNotice: 'kept' });
    render();
    $('[data-lang="ja"]').click();
    expect(state.lang).toBe('ja');
    expect($('.content-card h1').textContent).toBe('設定');
    expect(state.formNotice).toBe('kept');
    expect(localStorage.getItem('ov_desktop_lang')).toBe('ja');
    expect($$('.lang-btn').map((b) => b.textContent)).toEqual(['pt-BR', 'en', 'ja']);
  });

  it('Fullscreen box stores the choice without a redraw', () => {
    state.screen = 'settings';
    render();
    const box = $('#perf-toggle');
    box.checked = false;
    box.dispatchEvent(new Event('change'));
    expect(state.performanceMode).toBe(false);
    expect(localStorage.getItem('ov_desktop_perf')).toBe('0');
    expect($('#perf-toggle')).toBe(box);
  });

  it('settings rows', () => {
    Object.assign(state, { screen: 'settings' });
    render();
    const rows = () => $$('.stat-row').map((r) => r.textContent);
    expect(rows()).toEqual([`Clientdesktop/${clientVersion}`, `API${new URL(serviceOrigin).host}`, 'Engine—', 'Auto-updateOK']);
    // The engine line is what the host reports, escaped like every value.
    globalThis.hostEngine = 'WebKitGTK 2.50.6 · CPU · sandbox off (<b>no namespaces</b>)';
    try {
      render();
      expect(rows()[2]).toBe('EngineWebKitGTK 2.50.6 · CPU · sandbox off (<b>no namespaces</b>)');
    } finally {
      delete globalThis.hostEngine;
    }
    Object.assign(state.updateStatus, { available: true, version: '0.2.0', checking: true });
    render();
    expect(rows()[3]).toBe('Auto-updatev0.2.0');
    expect($('#check-update').disabled).toBe(true);
    expect($('#check-update').textContent).toBe('…');
  });

  it('profile of a user without nickname', () => {
    Object.assign(state, { screen: 'profile', lang: 'pt-BR', user: { premium: true } });
    render();
    expect($$('.stat-row strong').map((s) => s.textContent)).toEqual(['—', '—', 'Sim', 'Não']);
    expect($('.profile-avatar-fallback').textContent).toBe('?');
    expect($('.user-chip-meta strong').textContent).toBe('Conta');
    expect($('.user-chip-meta span').className).toBe('premium');
  });
});

// The page's content policy takes pictures only from the service and data:
// addresses: an avatar anywhere else gives way to the initial on every screen
// that shows one, rather than a broken picture.
describe('avatars', () => {
  it.each([
    ['/avatars/7.svg', `${serviceOrigin}/avatars/7.svg`],
    [`${serviceOrigin.toUpperCase()}/avatars/7.svg`, `${serviceOrigin.toUpperCase()}/avatars/7.svg`],
    ['data:image/png;base64,iVBORw0KGgo=', 'data:image/png;base64,iVBORw0KGgo='],
    ['https://cdn.example/avatars/7.png', null],
    ['//cdn.example/7.png', null],
    [`${serviceOrigin}.evil.example/7.png`, null],
  ])('%s', (avatarUrl, shown) => {
    for (const screen of ['home', 'profile']) {
      Object.assign(state, { screen, token: 't', user: { nickname: 'zed', avatarUrl } });
      render();
      const places = $$('.launcher-avatar, .user-chip-avatar, .profile-avatar-wrap');
      expect(places.length, screen).toBeGreaterThan(0);
      for (const place of places) {
        const picture = place.querySelector('img');
        if (shown) expect(picture?.getAttribute('src'), screen).toBe(shown);
        else expect([picture, place.textContent], screen).toEqual([null, 'Z']);
      }
    }
  });
});

describe('account forms', () => {
  it('a failed sign-in shows the message, keeps the login name, the box choice and the focus, and empties the password', async () => {
    const reqs = installService({ 'POST /api/auth/login': () => ({ status: 401, body: { error: 'invalid_credentials' } }) });
    installHost({});
    state.screen = 'login';
    render();
    $('input[name="login"]').value = 'me';
    $('input[name="password"]').value = 'pw';
    $('input[name="remember"]').checked = false;
    $('input[name="password"]').focus();
    $('#login-form').dispatchEvent(new Event('submit', { cancelable: true }));
    expect($('.asplit-submit').disabled).toBe(true);
    expect($('.asplit-submit').textContent).toBe('Entrando...');
    expect($('input[name="password"]').value).toBe('pw');
    await new Promise((r) => setTimeout(r, 10));
    expect(JSON.parse(reqs[0].body)).toEqual({ login: 'me', password: 'pw' });
    expect($('#form-error').textContent).toBe('Login ou senha inválidos.');
    expect($('input[name="login"]').value).toBe('me');
    expect($('input[name="password"]').value).toBe('');
    expect(document.activeElement).toBe($('input[name="password"]'));
    expect($('input[name="remember"]').checked).toBe(false);
    expect($('.asplit-submit').disabled).toBe(false);
  });

  it('a failed registration keeps every field', async () => {
    installService({ 'POST /api/auth/register': () => ({ status: 409, body: { error: 'nickname_taken' } }) });
    installHost({});
    state.screen = 'register';
    render();
    const typed = { nickname: 'taken', email: 'a@b.c', password: '12345678' };
    for (const [name, value] of Object.entries(typed)) $(`input[name="${name}"]`).value = value;
    $('.asplit-submit').focus();
    $('#register-form').dispatchEvent(new Event('submit', { cancelable: true }));
    await new Promise((r) => setTimeout(r, 10));
    expect($('#form-error').textContent).toBe('Nickname já em uso.');
    expect(Object.keys(typed).map((n) => $(`input[name="${n}"]`).value)).toEqual(Object.values(typed));
    // The button was disabled while the request ran; the focus comes back to it.
    expect(document.activeElement).toBe($('.asplit-submit'));
  });

  it('a session refused right after the sign-in ends on the sign-in screen, not home', async () => {
    installService({
      'POST /api/auth/login': () => ({ body: { sessionToken: 'T', user: { nickname: 'n' } } }),
      'GET /api/auth/me': () => ({ status: 401, body: { error: 'unauthorized' } }),
    });
    installHost({ save_session_token: () => null, clear_session_token: () => null });
    state.screen = 'login';
    render();
    $('#login-form').dispatchEvent(new Event('submit', { cancelable: true }));
    await vi.waitFor(() => expect(state.busy).toBe(false));
    await new Promise((r) => setTimeout(r, 10));
    expect(state).toMatchObject({ screen: 'login', token: '', formError: 'Sua sessão expirou. Entre de novo.' });
  });

  it('a reply without a session token stores nothing', async () => {
    installService({ 'POST /api/auth/register': () => ({ body: { ok: true, user: {} } }) });
    const host = installHost({});
    state.screen = 'register';
    render();
    $('#register-form').dispatchEvent(new Event('submit', { cancelable: true }));
    await new Promise((r) => setTimeout(r, 10));
    expect($('#form-error').textContent).toBe('Servidor não retornou sessão. Atualize a VPS.');
    expect(host.calls).toHaveLength(0);
    expect(state.token).toBe('');
  });

  it('recovery shows the confirmation in the ok colour', async () => {
    installService({ 'POST /api/auth/forgot': () => ({ body: { ok: true } }) });
    state.screen = 'forgot';
    render();
    $('#forgot-form').dispatchEvent(new Event('submit', { cancelable: true }));
    await new Promise((r) => setTimeout(r, 10));
    expect($('#form-error').className).toBe('asplit-msg ok');
    expect($('#form-error').textContent).toMatch(/^Pedido enviado/);
  });
});

describe('typing is never lost', () => {
  // A redraw of the same screen (update progress, a request ending) while
  // the user types in any form.
  it.each([
    ['login', 'input[name="login"]', { 'input[name="login"]': 'ace_01', '#login-password': 'half a pass' }],
    ['login', '#login-password', { 'input[name="login"]': 'ace_01', '#login-password': 'half a pass' }],
    ['register', 'input[name="nickname"]', { 'input[name="nickname"]': 'new_nick', 'input[name="email"]': 'me@example.org', '#reg-password': 'pw' }],
    ['forgot', 'input[name="login"]', { 'input[name="login"]': 'someone@example.org' }],
  ])('%s: values, the focused field %s and the caret stay', (screen, focused, typed) => {
    state.screen = screen;
    render();
    for (const [sel, value] of Object.entries(typed)) $(sel).value = value;
    $(focused).focus();
    $(focused).setSelectionRange(2, 4, 'backward');
    state.updateStatus.progress = 'Baixando atualização… 40%';
    render();
    expect($('.update-banner').textContent).toBe('Baixando atualização… 40%');
    for (const [sel, value] of Object.entries(typed)) expect($(sel).value).toBe(value);
    expect(document.activeElement).toBe($(focused));
    expect([$(focused).selectionStart, $(focused).selectionEnd, $(focused).selectionDirection]).toEqual([2, 4, 'backward']);
  });

  it('an untouched box keeps the choice the user made; an email field keeps its value and focus', () => {
    state.screen = 'login';
    render();
    $('input[name="remember"]').checked = false;
    render();
    expect($('input[name="remember"]').checked).toBe(false);
    state.screen = 'register';
    render();
    $('input[name="email"]').value = 'x@y.z';
    $('input[name="email"]').focus();
    render();
    expect(document.activeElement).toBe($('input[name="email"]'));
    expect($('input[name="email"]').value).toBe('x@y.z');
  });

  it('a new screen starts empty, and so does the same form drawn again after leaving it', () => {
    state.screen = 'login';
    render();
    $('input[name="login"]').value = 'ace';
    navigate('forgot');
    expect($('input[name="login"]').value).toBe('');
    navigate('login');
    expect($('input[name="login"]').value).toBe('');
  });

  it('focus on a button of the home screen survives a progress render', () => {
    Object.assign(state, { screen: 'home', bests: [{ modeId: 'peek', score: 1 }, { modeId: 'flick', score: 2 }] });
    render();
    $('.evo-pill[data-mode="peek"]').focus();
    state.updateStatus.progress = 'Baixando atualização…';
    render();
    expect(document.activeElement).toBe($('.evo-pill[data-mode="peek"]'));
  });
});

describe('redraws change only what differs', () => {
  const watch = () => {
    const seen = [];
    const observer = new MutationObserver((list) => seen.push(...list));
    observer.observe(app(), { subtree: true, childList: true, attributes: true, characterData: true });
    return () => {
      seen.push(...observer.takeRecords());
      observer.disconnect();
      return seen;
    };
  };

  it.each(['login', 'register', 'forgot', 'home', 'profile', 'settings'])('%s: a redraw with nothing new touches nothing', (screen) => {
    Object.assign(state, { screen, token: 't', user: { nickname: 'ace' }, bests: [{ modeId: 'peek', score: 5, rankId: 7 }] });
    render();
    const stop = watch();
    render();
    expect(stop()).toEqual([]);
  });

  it('a progress redraw keeps the elements the user is in and replaces only the banner text', () => {
    state.screen = 'login';
    render();
    const field = $('input[name="login"]');
    field.value = 'ace_01';
    field.focus();
    field.setSelectionRange(1, 3);
    const stop = watch();
    state.updateStatus.progress = 'Baixando atualização… 10%';
    render();
    state.updateStatus.progress = 'Baixando atualização… 20%';
    render();
    const changed = stop().map((m) => m.target);
    expect($('input[name="login"]')).toBe(field);
    expect(changed.some((node) => node === field || field.contains(node))).toBe(false);
    expect([document.activeElement, field.selectionStart, field.selectionEnd]).toEqual([field, 1, 3]);
  });

  it('a focused mode pill keeps its mode when new figures reorder the pills', () => {
    Object.assign(state, { screen: 'home', token: 't', bests: [{ modeId: 'peek', score: 9 }, { modeId: 'flick', score: 5 }] });
    render();
    $('.evo-pill[data-mode="flick"]').focus();
    state.bests = [{ modeId: 'peek', score: 9 }, { modeId: 'flick', score: 12 }];
    render();
    expect($$('.evo-pill').map((pill) => pill.dataset.mode)).toEqual(['flick', 'peek']);
    expect(document.activeElement.dataset.mode).toBe('flick');
  });

  it('handlers run once per click however many redraws came before', () => {
    Object.assign(state, { screen: 'settings', token: 't' });
    for (let i = 0; i < 5; i++) {
      state.updateStatus.progress = `${i}`;
      render();
    }
    const stored = vi.spyOn(Storage.prototype, 'setItem');
    try {
      $('[data-lang="en"]').click();
      expect(stored.mock.calls.filter(([key]) => key === 'ov_desktop_lang')).toHaveLength(1);
    } finally {
      stored.mockRestore();
    }
  });
});

// Each screen lets the browser pick the logo copy for the size it draws the
// logo at, and the account screens the hero copy for the panel's width.
describe('brand pictures come in sized copies', () => {
  const widths = (img) => img.getAttribute('srcset').split(', ').map((c) => c.split(' ')[1]);
  it.each([
    ['splash', 72],
    ['login', 36],
    ['home', 72],
    ['settings', 36],
  ])('%s: the logo at %i px', (screen, size) => {
    Object.assign(state, { screen, token: 't', user: { nickname: 'n' } });
    render();
    const logo = $('img[alt="Ostrevin"]');
    expect(logo.getAttribute('width')).toBe(String(size));
    expect(logo.getAttribute('sizes')).toBe(`${size}px`);
    expect(widths(logo)).toEqual(['72w', '144w']);
    expect(logo.getAttribute('src')).toBe(logo.getAttribute('srcset').split(' ')[0]);
    expect($('.asplit-hero') !== null).toBe(screen === 'login');
  });

  it('the hero: its copies and the widths it is drawn at', () => {
    Object.assign(state, { screen: 'register' });
    render();
    const hero = $('.asplit-hero');
    expect(widths(hero)).toEqual(['520w', '1040w']);
    expect(hero.getAttribute('sizes')).toBe('(max-width: 945px) 55vw, 520px');
    expect(hero.getAttribute('alt')).toBe('');
  });
});
