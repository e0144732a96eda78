// End-to-end tests of the launcher page in headless chromium, against a
// production build, with the desktop host and the service stood in.
// Prints one line per test and a final "N passed, N failed".
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { projectVersion } from '../project-version.js';
import { buildPage, serveDist, launchBrowser, newMachine, pending, ORIGIN, UI_DIR } from './harness.mjs';

const SHOTS = join(UI_DIR, 'test-results');
const tests = [];
const test = (name, fn) => tests.push({ name, fn });

const EVIL = '<img src=x onerror="window.__pwned=1">&"';
const USER = { nickname: 'ace_01', email: 'ace@example.org', premium: false, isAdmin: false, avatarUrl: '' };
const BESTS = [
  { modeId: 'peek', score: 800, rankId: 12 },
  { modeId: 'gridshot', score: 1200, rankId: 15 },
];
// The reply order picks the first selected mode (peek), while the pills are
// sorted by score (gridshot first).
const HISTORY = {
  peek: [
    { at: '2026-03-01T10:00:00Z', score: 1000, rankId: 14 },
    { at: '2026-03-02T10:00:00Z', score: 1100, rankId: 15 },
    { at: '2026-03-03T10:00:00Z', score: 1200, rankId: 15 },
  ],
  gridshot: [{ at: '2026-03-04T10:00:00Z', score: 1200, rankId: 15 }],
};

// A service that knows one account; "GOOD" is its valid session token.
function standardService(service, { token = 'GOOD', user = USER, bests = BESTS, history = HISTORY } = {}) {
  const authed = (req) => req.headers.authorization === `Bearer ${token}` && req.headers['x-ostrevin-session'] === token;
  Object.assign(service.routes, {
    'GET /api/auth/me': (req) => (authed(req) ? { body: { ok: true, user, bests } } : { status: 401, body: { ok: false, error: 'unauthorized' } }),
    'GET /api/me/history': (req) => {
      if (!authed(req)) return { status: 401, body: '' };
      const mode = new URL(`http://x${req.path}`).searchParams.get('modeId');
      return { body: { ok: true, points: history[mode] || [] } };
    },
    'POST /api/auth/login': (req) => {
      const { login, password } = JSON.parse(req.body);
      if (login === 'ace_01' && password === 'secret') return { body: { ok: true, sessionToken: token, user } };
      return { status: 401, body: { ok: false, error: 'invalid_credentials' } };
    },
    'POST /api/auth/register': () => ({ body: { ok: true, sessionToken: token, user } }),
    'POST /api/auth/forgot': () => ({ body: { ok: true } }),
    'POST /api/auth/logout': () => ({ body: { ok: true } }),
  });
}

// Text as written by the page, whatever the style sheet does to its case or layout.
const text = (page, sel) => page.locator(sel).first().textContent();
const screenOf = (page) =>
  page.evaluate(() => {
    const s = document.querySelector('#app > section');
    if (!s) return 'none';
    if (s.classList.contains('splash-screen')) return 'splash';
    if (s.querySelector('#login-form')) return 'login';
    if (s.querySelector('#register-form')) return 'register';
    if (s.querySelector('#forgot-form')) return 'forgot';
    if (s.classList.contains('launcher-screen')) return 'home';
    if (s.querySelector('.nav-pill.active[data-go="profile"]')) return 'profile';
    if (s.querySelector('.nav-pill.active[data-go="settings"]')) return 'settings';
    return 'unknown';
  });

async function waitScreen(page, name, timeout = 15000) {
  const until = Date.now() + timeout;
  let now;
  while (Date.now() < until) {
    now = await screenOf(page);
    if (now === name) return;
    await page.waitForTimeout(20);
  }
  throw new Error(`expected screen ${name}, still on ${now}`);
}

const storage = (page) =>
  page.evaluate(() => ({
    local: { ...localStorage },
    session: { ...sessionStorage },
  }));

async function until(cond, timeout = 10000) {
  const end = Date.now() + timeout;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error(`condition not met: ${cond}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function signIn(page, { login = 'ace_01', password = 'secret', remember = true } = {}) {
  await page.fill('input[name="login"]', login);
  await page.fill('input[name="password"]', password);
  await page.setChecked('input[name="remember"]', remember);
  await page.click('#login-form .asplit-submit');
}

// ---------------------------------------------------------------- start-up

test('start-up without a token ends on the sign-in screen', async ({ m }) => {
  standardService(m.service);
  const page = await m.open();
  await waitScreen(page, 'login');
  // The event subscription is not waited for by the start-up: it may arrive
  // after the sign-in screen is up.
  const expected = ['load_session_token', 'plugin:event|listen', 'plugin:updater|check'].sort();
  await until(() => m.host.cmds().length >= expected.length);
  assert.deepEqual(m.host.cmds().sort(), expected);
  assert.equal(await page.locator('input[name="remember"]').isChecked(), true);
  assert.equal(await text(page, '.asplit-legal'), `Ostrevin Desktop · v${projectVersion()}`);
  await page.screenshot({ path: join(SHOTS, 'login.png') });
});

test('start-up with a good token opens home with the figures', async ({ m }) => {
  standardService(m.service);
  m.host.tokenStore = 'GOOD';
  const page = await m.open();
  await waitScreen(page, 'home');
  await page.waitForSelector('.evo-sparkline');
  assert.match(await text(page, '.launcher-greet'), /, ace_01$/);
  assert.deepEqual(await page.locator('.evo-pill').allTextContents(), ['Cabeça Fixa', 'Peek Range']);
  assert.deepEqual(m.service.paths(), ['GET /api/auth/me', 'GET /api/me/history?modeId=peek&limit=40']);
  assert.equal(await text(page, '.evo-pill.active'), 'Peek Range');
  assert.equal(m.service.requests[0].headers['x-ostrevin-client'], `desktop/${projectVersion()}`);
  assert.equal(await page.locator('.evo-run').count(), 3);
  await page.screenshot({ path: join(SHOTS, 'home.png') });
});

test('start-up with a refused token signs out locally and says why', async ({ m }) => {
  standardService(m.service);
  m.host.tokenStore = 'STALE';
  const page = await m.open();
  await waitScreen(page, 'login');
  await until(() => m.host.tokenStore === null);
  assert.equal(await text(page, '#form-error'), 'Sua sessão expirou. Entre de novo.');
});

// A service that cannot answer right now never costs the user the session.
for (const [name, down, wait, message] of [
  ['cannot be reached', () => 'abort', 0, 'Serviço indisponível. Sua sessão continua salva.'],
  ['answers 502', () => ({ status: 502, body: '<html>bad gateway</html>' }), 0, 'Serviço indisponível. Sua sessão continua salva.'],
  ['never answers', () => pending(), 15000, 'O serviço não respondeu a tempo. Sua sessão continua salva.'],
]) {
  test(`start-up when the service ${name} keeps the session and shows the figures once it answers`, async ({ m }) => {
    standardService(m.service);
    const up = m.service.routes['GET /api/auth/me'];
    m.service.routes['GET /api/auth/me'] = down;
    m.host.tokenStore = 'GOOD';
    const page = await m.open({ clock: true });
    await until(() => m.service.paths().includes('GET /api/auth/me'));
    if (wait) await page.clock.runFor(wait);
    await waitScreen(page, 'home');
    await page.waitForSelector('.service-state');
    assert.match(await text(page, '.service-state p'), new RegExp(`^${message}`));
    assert.equal(m.host.tokenStore, 'GOOD');
    await page.screenshot({ path: join(SHOTS, `home-offline-${name.replace(/ /g, '-')}.png`) });
    m.service.routes['GET /api/auth/me'] = up;
    // The automatic retry, a few seconds later on the page's clock.
    await page.clock.runFor(2000);
    await page.waitForSelector('.evo-sparkline');
    assert.equal(await page.locator('.service-state').count(), 0);
    assert.match(await text(page, '.launcher-greet'), /, ace_01$/);
    assert.equal(m.host.tokenStore, 'GOOD');
  });
}

test('the retry button of the offline state asks the service at once', async ({ m }) => {
  standardService(m.service);
  const up = m.service.routes['GET /api/auth/me'];
  m.service.routes['GET /api/auth/me'] = () => 'abort';
  m.host.tokenStore = 'GOOD';
  const page = await m.open({ clock: true });
  await page.waitForSelector('#retry-profile');
  m.service.routes['GET /api/auth/me'] = up;
  await page.click('#retry-profile');
  await page.waitForSelector('.evo-sparkline');
  assert.equal(await page.locator('.service-state').count(), 0);
});

test('an update found at start-up is installed from the splash screen', async ({ m }) => {
  standardService(m.service);
  m.host.tokenStore = 'GOOD';
  m.host.handlers['plugin:updater|check'] = () => ({ rid: 3, version: '0.2.0', currentVersion: '0.1.10' });
  let release;
  const released = new Promise((r) => (release = r));
  m.host.handlers['plugin:updater|download_and_install'] = async ({ rid, onEvent }, page) => {
    assert.equal(rid, 3);
    await m.host.sendChannel(page, onEvent, [{ event: 'Started', data: { contentLength: 1000 } }, { event: 'Progress', data: { chunkLength: 333 } }]);
    await released;
    return null;
  };
  const page = await m.open();
  await page.waitForFunction(() => document.querySelector('.brand-tag')?.textContent === 'Baixando atualização… 33%');
  await page.screenshot({ path: join(SHOTS, 'splash-update.png') });
  release();
  await until(() => m.host.cmds().includes('plugin:process|restart'));
  await page.waitForTimeout(100);
  assert.equal(await screenOf(page), 'splash');
  assert.ok(!m.service.paths().includes('GET /api/auth/me'));
});

test('the splash shows update progress on a short window', async ({ m }) => {
  m.host.handlers['plugin:updater|check'] = () => ({ rid: 3, version: '0.2.0' });
  const download = heldDownload(m);
  const page = await m.open({ viewport: { width: 800, height: 480 } });
  const { send } = await download;
  await send([{ event: 'Started', data: { contentLength: 1000 } }, { event: 'Progress', data: { chunkLength: 500 } }]);
  const status = page.locator('.splash-inner .brand-tag');
  await page.waitForFunction(() => document.querySelector('.brand-tag')?.textContent === 'Baixando atualização… 50%');
  assert.equal(await status.isVisible(), true);
  const box = await status.boundingBox();
  assert.ok(box.y >= 0 && box.y + box.height <= 480, `status line at ${JSON.stringify(box)}`);
  await page.screenshot({ path: join(SHOTS, 'splash-update-short.png') });
});

test('an update check that never answers lets start-up go on after 10 s', async ({ m }) => {
  standardService(m.service);
  m.host.handlers['plugin:updater|check'] = () => pending();
  const page = await m.open({ clock: true });
  await page.waitForFunction(() => document.querySelector('.brand-tag')?.textContent === 'verificando atualizações…');
  await page.clock.runFor(9000);
  assert.equal(await screenOf(page), 'splash');
  await page.clock.runFor(1000);
  await waitScreen(page, 'login');
});

// ---------------------------------------------------------------- account

test('sign-in with remember keeps the token only in the host store', async ({ m }) => {
  standardService(m.service);
  const page = await m.open();
  await waitScreen(page, 'login');
  await signIn(page, { remember: true });
  await waitScreen(page, 'home');
  assert.equal(m.host.tokenStore, 'GOOD');
  const s = await storage(page);
  assert.equal(s.local.ov_desktop_session, undefined);
  assert.equal(s.session.ov_desktop_session, undefined);
  assert.equal(s.local.ov_desktop_remember, '1');
  const restarted = await m.open();
  await waitScreen(restarted, 'home');
});

test('sign-in without remember lasts for this run only', async ({ m }) => {
  standardService(m.service);
  const page = await m.open();
  await waitScreen(page, 'login');
  await signIn(page, { remember: false });
  await waitScreen(page, 'home');
  assert.equal(m.host.tokenStore, null);
  const s = await storage(page);
  assert.equal(s.session.ov_desktop_session, 'GOOD');
  assert.equal(s.local.ov_desktop_session, undefined);
  assert.equal(s.local.ov_desktop_remember, '0');
  const restarted = await m.open();
  await waitScreen(restarted, 'login');
  assert.equal(await restarted.locator('input[name="remember"]').isChecked(), false);
});

test('sign-in errors show their messages and keep the form usable', async ({ m }) => {
  const cases = [
    [{ status: 401, body: { ok: false, error: 'invalid_credentials' } }, 'Login ou senha inválidos.'],
    [{ status: 429, body: { error: 'rate_limit' } }, 'Muitas tentativas. Espere um pouco.'],
    [{ status: 200, body: { ok: false, error: 'banned' } }, 'Conta banida.'],
    [{ status: 200, body: { ok: true, user: USER } }, 'Servidor não retornou sessão. Atualize a VPS.'],
    [{ status: 502, body: '<html>bad gateway</html>' }, 'http_502'],
    ['abort', 'Serviço indisponível. Verifique sua conexão e tente de novo.'],
    [{ status: 400, body: { error: 'brand_new_code' } }, 'brand_new_code'],
    [{ status: 400, body: { error: EVIL } }, EVIL],
  ];
  const page = await m.open();
  await waitScreen(page, 'login');
  for (const [answer, message] of cases) {
    m.service.routes['POST /api/auth/login'] = () => answer;
    await page.fill('input[name="login"]', 'ace_01');
    await page.fill('input[name="password"]', 'wrong');
    await page.setChecked('input[name="remember"]', false);
    // Enter in the password field, as most people sign in.
    await page.press('input[name="password"]', 'Enter');
    await page.waitForFunction((msg) => document.querySelector('#form-error')?.textContent === msg, message);
    assert.equal(await page.inputValue('input[name="login"]'), 'ace_01');
    assert.equal(await page.inputValue('input[name="password"]'), '');
    assert.equal(await page.evaluate(() => document.activeElement?.name), 'password');
    assert.equal(await page.locator('input[name="remember"]').isChecked(), false);
    assert.equal(await page.locator('#login-form .asplit-submit').isEnabled(), true);
  }
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(m.host.tokenStore, null);
  await page.screenshot({ path: join(SHOTS, 'login-error.png') });
});

test('a sign-in the service never answers ends after 15 s with a message', async ({ m }) => {
  standardService(m.service);
  m.service.routes['POST /api/auth/login'] = () => pending();
  const page = await m.open({ clock: true });
  await waitScreen(page, 'login');
  await signIn(page);
  await page.waitForSelector('#login-form .asplit-submit:disabled');
  await page.clock.runFor(15000);
  await page.waitForFunction(() => document.querySelector('#form-error')?.textContent === 'O serviço não respondeu a tempo. Tente de novo.');
  assert.equal(await page.locator('#login-form .asplit-submit').isEnabled(), true);
  assert.equal(await page.inputValue('input[name="login"]'), 'ace_01');
});

// The host's download events for an installation started from the page; the
// returned function sends more of them, numbered on from the last.
function heldDownload(m) {
  return new Promise((ready) => {
    m.host.handlers['plugin:updater|download_and_install'] = ({ onEvent }, page) => {
      let next = 0;
      let fail;
      const done = new Promise((_, reject) => (fail = reject));
      ready({
        send: async (list) => {
          await m.host.sendChannel(page, onEvent, list, { firstIndex: next });
          next += list.length;
        },
        fail: (message) => fail(message),
      });
      return done;
    };
  });
}

test('typing on the sign-in screen survives update progress', async ({ m }) => {
  standardService(m.service);
  m.host.handlers['plugin:updater|check'] = () => ({ rid: 5, version: '0.2.0' });
  m.host.handlers['plugin:updater|download_and_install'] = () => Promise.reject('download failed');
  const page = await m.open();
  await waitScreen(page, 'login');
  const download = heldDownload(m);
  await page.click('#retry-update');
  const { send } = await download;
  await page.waitForSelector('.update-banner.is-progress');
  await page.fill('input[name="login"]', 'ace_01');
  await page.click('input[name="password"]');
  await page.keyboard.type('secr');
  await page.keyboard.press('ArrowLeft');
  await send([{ event: 'Started', data: { contentLength: 1000 } }]);
  await send([{ event: 'Progress', data: { chunkLength: 500 } }]);
  await page.waitForFunction(() => document.querySelector('.update-banner')?.textContent === 'Baixando atualização… 50%');
  await page.keyboard.type('e');
  assert.equal(await page.inputValue('input[name="login"]'), 'ace_01');
  assert.equal(await page.inputValue('input[name="password"]'), 'secer');
});

test('registration always remembers the session', async ({ m }) => {
  standardService(m.service);
  const page = await m.open();
  await page.evaluate(() => localStorage.setItem('ov_desktop_remember', '0'));
  const fresh = await m.open();
  await waitScreen(fresh, 'login');
  await fresh.click('.asplit-tab[data-go="register"]');
  await waitScreen(fresh, 'register');
  await fresh.fill('input[name="nickname"]', 'new_one');
  await fresh.fill('input[name="email"]', 'n@example.org');
  await fresh.fill('input[name="password"]', '12345678');
  await fresh.click('#register-form .asplit-submit');
  await waitScreen(fresh, 'home');
  const req = m.service.requests.find((r) => r.path === '/api/auth/register');
  assert.deepEqual(JSON.parse(req.body), { nickname: 'new_one', email: 'n@example.org', password: '12345678' });
  assert.equal(req.headers.authorization, undefined);
  assert.equal(m.host.tokenStore, 'GOOD');
  assert.equal((await storage(fresh)).local.ov_desktop_remember, '1');
});

test('recovery request shows the confirmation, and errors otherwise', async ({ m }) => {
  standardService(m.service);
  const page = await m.open();
  await waitScreen(page, 'login');
  await page.click('.asplit-forgot');
  await waitScreen(page, 'forgot');
  await page.fill('input[name="login"]', 'ace_01');
  await page.click('#forgot-form .asplit-submit');
  await page.waitForSelector('#form-error.ok');
  assert.match(await text(page, '#form-error'), /^Pedido enviado\./);
  assert.deepEqual(JSON.parse(m.service.requests.at(-1).body), { login: 'ace_01' });
  m.service.routes['POST /api/auth/forgot'] = () => ({ status: 429, body: { error: 'rate_limit' } });
  await page.click('#forgot-form .asplit-submit');
  await page.waitForFunction(() => document.querySelector('#form-error')?.textContent === 'Muitas tentativas. Espere um pouco.');
  assert.equal(await page.locator('#form-error.ok').count(), 0);
  await page.click('.asplit-forgot[data-go="login"]');
  await waitScreen(page, 'login');
  assert.equal(await text(page, '#form-error'), '');
});

// ---------------------------------------------------------------- home

async function signedInHome(m, options) {
  standardService(m.service, options);
  m.host.tokenStore = 'GOOD';
  const page = await m.open();
  await waitScreen(page, 'home');
  await page.waitForSelector('.evo-runs, .evo-single, #evo-chart .evo-empty:not(:has-text("Carregando"))');
  return page;
}

test('mode pills load the history of the chosen mode', async ({ m }) => {
  const page = await signedInHome(m);
  await page.click('.evo-pill[data-mode="gridshot"]');
  await page.waitForSelector('.evo-pill.active[data-mode="gridshot"]');
  await page.waitForSelector('.evo-single');
  assert.equal(m.service.paths().at(-1), 'GET /api/me/history?modeId=gridshot&limit=40');
  const count = m.service.requests.length;
  await page.click('.evo-pill[data-mode="gridshot"]');
  await page.waitForTimeout(50);
  assert.equal(m.service.requests.length, count);
  assert.equal(await text(page, '.launcher-rank span'), 'Platina 1');
});

test('routine dialogs: Premium offer for a free user, under construction for Premium', async ({ m }) => {
  const page = await signedInHome(m);
  await page.click('#routine-btn');
  await page.waitForSelector('.hub-modal');
  assert.equal(await text(page, '#hub-modal-title'), 'Recurso Premium');
  await page.screenshot({ path: join(SHOTS, 'modal-premium.png') });
  await page.click('#hub-modal-premium');
  await page.waitForSelector('.hub-modal', { state: 'detached' });
  await until(() => m.host.cmds().includes('plugin:opener|open_url'));
  const open = m.host.calls.find((c) => c.cmd === 'plugin:opener|open_url');
  assert.deepEqual(open.args, { url: `${ORIGIN}/premium` });
  await page.click('#routine-btn');
  await page.click('#hub-modal-close');
  await page.waitForSelector('.hub-modal', { state: 'detached' });
  await page.click('#routine-btn');
  await page.click('#hub-modal-x');
  await page.waitForSelector('.hub-modal', { state: 'detached' });

  const m2page = await m.open();
  m.service.routes['GET /api/auth/me'] = () => ({ body: { user: { ...USER, premium: true }, bests: BESTS } });
  await waitScreen(m2page, 'home');
  await m2page.click('#routine-btn');
  assert.equal(await text(m2page, '#hub-modal-title'), 'Em construção');
  assert.equal(await text(m2page, '.hub-modal-pill'), 'Ostrevin');
  await m2page.click('#hub-modal-close');
  await m2page.waitForSelector('.hub-modal', { state: 'detached' });
});

test('sign-out from home posts the logout and forgets the session', async ({ m }) => {
  const page = await signedInHome(m);
  await page.click('#logout-btn');
  await waitScreen(page, 'login');
  const logout = m.service.requests.find((r) => r.path === '/api/auth/logout');
  assert.equal(logout.headers.authorization, 'Bearer GOOD');
  assert.equal(logout.headers['content-type'], undefined);
  await until(() => m.host.tokenStore === null);
});

test('sign-out does not wait for a service that never answers', async ({ m }) => {
  const page = await signedInHome(m);
  m.service.routes['POST /api/auth/logout'] = () => pending();
  await page.click('#logout-btn');
  await waitScreen(page, 'login');
  await until(() => m.host.tokenStore === null);
  const logout = m.service.requests.find((r) => r.path === '/api/auth/logout');
  assert.equal(logout.headers.authorization, 'Bearer GOOD');
});

test('a session the service stops accepting signs out with a message', async ({ m }) => {
  const page = await signedInHome(m);
  // The token is revoked elsewhere (another device, an administrator).
  standardService(m.service, { token: 'OTHER' });
  await page.click('.evo-pill[data-mode="gridshot"]');
  await waitScreen(page, 'login');
  assert.equal(await text(page, '#form-error'), 'Sua sessão expirou. Entre de novo.');
  await until(() => m.host.tokenStore === null);
  await page.click('.asplit-tab[data-go="register"]');
  await page.click('.asplit-tab[data-go="login"]');
  assert.equal(await text(page, '#form-error'), '');
});

test('a failed history load says so in the chart and the list, with a retry', async ({ m }) => {
  const page = await signedInHome(m);
  const good = m.service.routes['GET /api/me/history'];
  m.service.routes['GET /api/me/history'] = () => ({ status: 500, body: { ok: false, error: 'internal' } });
  await page.click('.evo-pill[data-mode="gridshot"]');
  await page.waitForSelector('#evo-chart .evo-error');
  assert.equal(await text(page, '#evo-chart .evo-error p'), 'Não foi possível carregar o histórico.');
  assert.equal(await text(page, '.evo-recent .evo-error p'), 'Não foi possível carregar o histórico.');
  assert.equal(await page.locator('text=Jogue uma partida').count(), 0);
  await page.screenshot({ path: join(SHOTS, 'home-history-error.png') });
  m.service.routes['GET /api/me/history'] = good;
  await page.click('#evo-chart [data-retry-history]');
  await page.waitForSelector('.evo-single');
  assert.equal(await page.locator('.evo-error').count(), 0);
});

// ---------------------------------------------------------------- settings

test('settings: language switch, Fullscreen and the site link', async ({ m }) => {
  const page = await signedInHome(m);
  await page.click('.launcher-links [data-go="settings"]');
  await waitScreen(page, 'settings');
  await page.screenshot({ path: join(SHOTS, 'settings.png') });
  await page.click('.lang-btn[data-lang="en"]');
  assert.equal(await text(page, '.content-card h1'), 'Settings');
  assert.equal(await text(page, '.nav-pill[data-go="profile"]'), 'Account');
  assert.equal(await text(page, '#check-update'), 'Update');
  const s = await storage(page);
  assert.equal(s.local.ov_desktop_lang, 'en');
  assert.deepEqual(JSON.parse(s.local.ostrevin_web_v1), { settings: { lang: 'en' } });
  await page.uncheck('#perf-toggle');
  assert.equal((await storage(page)).local.ov_desktop_perf, '0');
  await page.click('#open-site');
  await until(() => m.host.cmds().filter((c) => c === 'plugin:opener|open_url').length === 1);
  assert.deepEqual(m.host.calls.findLast((c) => c.cmd === 'plugin:opener|open_url').args, { url: ORIGIN });
  await page.click('.nav-pill[data-go="home"]');
  await waitScreen(page, 'home');
  assert.equal(await text(page, '.evo-head h2'), 'Your progress');
  await page.click('#play-btn');
  await until(() => m.host.cmds().includes('open_game_window'));
  assert.equal(m.host.calls.find((c) => c.cmd === 'open_game_window').args.performanceMode, false);

  const restarted = await m.open();
  await waitScreen(restarted, 'home');
  assert.equal(await text(restarted, '.evo-head h2'), 'Your progress');
  await restarted.click('.launcher-links [data-go="settings"]');
  assert.equal(await restarted.locator('#perf-toggle').isChecked(), false);
});

test('settings: manual update check outcomes', async ({ m }) => {
  const page = await signedInHome(m);
  await page.click('.launcher-links [data-go="settings"]');
  await waitScreen(page, 'settings');

  await page.click('#check-update');
  await page.waitForSelector('.asplit-msg.ok:has-text("Você já está na versão mais recente.")');

  m.host.handlers['plugin:updater|check'] = () => Promise.reject('Could not fetch a valid release JSON from the remote');
  await page.click('#check-update');
  await page.waitForSelector('.update-banner.err');
  assert.equal(await text(page, '.content-card .asplit-msg'), 'Could not fetch a valid release JSON from the remote');

  m.host.handlers['plugin:updater|check'] = () => ({ rid: 9, version: '0.3.0' });
  m.host.handlers['plugin:updater|download_and_install'] = () => Promise.reject('signature verification failed');
  await page.click('#retry-update');
  await page.waitForSelector('.update-banner.err:has-text("Falha ao atualizar. Tente de novo ou baixe no site.")');
  assert.equal(await text(page, '.stat-row:nth-child(4) strong'), 'v0.3.0');
  await page.screenshot({ path: join(SHOTS, 'settings-update-error.png') });

  m.host.handlers['plugin:updater|download_and_install'] = async ({ onEvent }, p) => {
    await m.host.sendChannel(p, onEvent, [{ event: 'Started', data: { contentLength: null } }, { event: 'Progress', data: { chunkLength: 10 } }, { event: 'Finished' }, 'end']);
    return null;
  };
  await page.click('#retry-update');
  await page.waitForSelector('.update-banner.is-progress:has-text("Instalando e reiniciando…")');
  await until(() => m.host.cmds().includes('plugin:process|restart'));
  assert.equal(await page.locator('#check-update').isDisabled(), true);
});

test('update progress on a short window leaves settings where the user scrolled to', async ({ m }) => {
  standardService(m.service);
  m.host.tokenStore = 'GOOD';
  const page = await m.open({ viewport: { width: 640, height: 520 } });
  await waitScreen(page, 'home');
  await page.click('.launcher-links [data-go="settings"]');
  await waitScreen(page, 'settings');
  m.host.handlers['plugin:updater|check'] = () => ({ rid: 4, version: '0.2.0' });
  const download = heldDownload(m);
  // The user scrolls down to the button and presses it; the check and the
  // download then redraw the screen several times.
  await page.evaluate(() => document.getElementById('check-update').scrollIntoView({ block: 'center' }));
  const scrolled = () => page.evaluate(() => document.querySelector('.menu-screen').scrollTop);
  const position = await scrolled();
  await page.click('#check-update');
  const { send } = await download;
  await page.waitForSelector('.update-banner.is-progress');
  const before = await page.locator('#check-update').boundingBox();
  await send([{ event: 'Started', data: { contentLength: 1000 } }]);
  for (const percent of [20, 40, 60]) {
    await send([{ event: 'Progress', data: { chunkLength: 200 } }]);
    await page.waitForFunction((p) => document.querySelector('.update-banner')?.textContent === `Baixando atualização… ${p}%`, percent);
  }
  const after = await page.locator('#check-update').boundingBox();
  assert.ok(position > 0, 'the settings screen did not scroll');
  assert.equal(await scrolled(), position);
  assert.deepEqual(after, before);
});

test('settings: a manual check that never answers times out after 12 s', async ({ m }) => {
  standardService(m.service);
  m.host.tokenStore = 'GOOD';
  const page = await m.open({ clock: true });
  await waitScreen(page, 'home');
  m.host.handlers['plugin:updater|check'] = () => pending();
  await page.click('.launcher-links [data-go="settings"]');
  await page.click('#check-update');
  await page.waitForSelector('#check-update:disabled');
  await page.clock.runFor(12000);
  await page.waitForSelector('.update-banner.err:has-text("Não deu pra checar atualização agora. Tente de novo.")');
});

// ---------------------------------------------------------------- play

test('play: success hides nothing itself, game-closed returns home with fresh figures', async ({ m }) => {
  const page = await signedInHome(m);
  await page.click('.launcher-links [data-go="settings"]');
  await waitScreen(page, 'settings');
  let answer;
  m.host.handlers.open_game_window = () => new Promise((r) => (answer = r));
  await page.click('#play-btn');
  await page.click('#play-btn');
  await until(() => m.host.cmds().includes('open_game_window'));
  await page.waitForTimeout(100);
  const opens = m.host.calls.filter((c) => c.cmd === 'open_game_window');
  assert.equal(opens.length, 1);
  assert.deepEqual(opens[0].args, { bridgeUrl: `${ORIGIN}/api/auth/desktop-bridge?token=GOOD&next=%2F%3Fdesktop%3D1`, performanceMode: true });
  answer(null);
  await page.waitForTimeout(100);

  const newer = { ...HISTORY, peek: [...HISTORY.peek, { at: '2026-03-05T10:00:00Z', score: 1500, rankId: 18 }] };
  standardService(m.service, { bests: [{ modeId: 'peek', score: 1500, rankId: 18 }, BESTS[1]], history: newer });
  const before = m.service.requests.length;
  await m.host.emit('game-closed');
  await waitScreen(page, 'home');
  await page.waitForFunction(() => document.querySelectorAll('.evo-run').length === 4);
  assert.deepEqual(m.service.paths().slice(before), ['GET /api/auth/me', 'GET /api/me/history?modeId=peek&limit=40']);
  assert.equal(await text(page, '.launcher-rank span'), 'Diamante 1');
  assert.equal(await page.locator('#play-btn').isEnabled(), true);
});

test('play: a host failure shows its text under the greeting', async ({ m }) => {
  const page = await signedInHome(m);
  m.host.handlers.open_game_window = () => Promise.reject(`failed to create window <b>"game"</b>`);
  await page.click('#play-btn');
  await page.waitForSelector('.launcher-card .asplit-msg:not(.ok)');
  assert.equal(await text(page, '.launcher-card .asplit-msg'), 'failed to create window <b>"game"</b>');
  assert.equal(await page.locator('#play-btn').isEnabled(), true);
  await page.click('.launcher-links [data-go="settings"]');
  await page.click('.nav-pill[data-go="home"]');
  await waitScreen(page, 'home');
  assert.equal(await text(page, '.launcher-card .asplit-msg'), 'failed to create window <b>"game"</b>');
  await page.screenshot({ path: join(SHOTS, 'home-play-error.png') });
});

test('play: an update holds Open back and says why; "Atualizar agora" installs it', async ({ m }) => {
  standardService(m.service);
  m.host.tokenStore = 'GOOD';
  m.host.handlers['plugin:updater|check'] = () => ({ rid: 1, version: '0.2.0' });
  m.host.handlers['plugin:updater|download_and_install'] = () => Promise.reject('download failed');
  const page = await m.open();
  await waitScreen(page, 'home');
  const reason = () => text(page, '.launcher-card .asplit-msg');
  assert.equal(await page.locator('.update-banner.err').textContent(), 'Falha ao atualizar. Tente de novo ou baixe no site. download failedTentar de novo');
  await page.click('.launcher-links [data-go="profile"]');
  await waitScreen(page, 'profile');
  await page.click('#play-btn');
  await waitScreen(page, 'home');
  assert.equal(await reason(), 'A atualização falhou e precisa ser instalada antes de jogar: use “Tentar de novo” no aviso acima.');

  // "Tentar de novo" asks again; while the service is slow to answer, the
  // banner offers the update already known.
  let answerCheck;
  m.host.handlers['plugin:updater|check'] = () => new Promise((r) => (answerCheck = r));
  await page.click('#retry-update');
  await page.waitForSelector('#install-update');
  assert.equal(await reason(), 'Instale a atualização antes de jogar: use “Atualizar agora” no aviso acima.');
  const download = heldDownload(m);
  await page.click('#install-update');
  const { send, fail } = await download;
  await send([{ event: 'Started', data: { contentLength: 1000 } }, { event: 'Progress', data: { chunkLength: 400 } }]);
  await page.waitForSelector('.update-banner.is-progress:has-text("40%")');
  assert.equal(await reason(), 'Atualização em andamento: o jogo abre depois que o Ostrevin reiniciar.');
  assert.equal(await page.locator('#play-btn').isDisabled(), true);
  await page.screenshot({ path: join(SHOTS, 'home-play-held-download.png') });
  answerCheck({ rid: 2, version: '0.2.0' });
  // The side menu's button is never disabled; it brings the user to the reason.
  await page.click('.launcher-links [data-go="settings"]');
  await waitScreen(page, 'settings');
  await page.click('#play-btn');
  await waitScreen(page, 'home');
  assert.equal(await reason(), 'Atualização em andamento: o jogo abre depois que o Ostrevin reiniciar.');
  await send([{ event: 'Finished' }]);
  await page.waitForSelector('.update-banner.is-progress:has-text("Instalando e reiniciando…")');
  assert.equal(await page.locator('#play-btn').isDisabled(), true);
  fail('installer refused');
  await page.waitForSelector('.update-banner.err');
  assert.equal(await page.locator('#play-btn').isEnabled(), true);
  assert.ok(!m.host.cmds().includes('open_game_window'));
});

// ---------------------------------------------------------------- bad input

test('hostile and malformed service replies are shown as text or ignored', async ({ m }) => {
  standardService(m.service, {
    user: { nickname: EVIL, email: { x: 1 }, avatarUrl: '"><script>window.__pwned=2</script>', premium: 'true' },
    bests: [{ modeId: EVIL, score: EVIL, rankId: '<b>' }, null, 7, { modeId: 'peek', score: '12', rankId: 99 }],
    history: { [EVIL]: [{ at: EVIL, score: '5' }, { at: [], score: null, rankId: EVIL }, { score: 'NaN' }, 'junk'] },
  });
  m.host.tokenStore = 'GOOD';
  const page = await m.open();
  await waitScreen(page, 'home');
  await page.waitForSelector('.evo-runs');
  assert.match(await text(page, '.launcher-greet'), /<img src=x onerror="window.__pwned=1">&"$/);
  assert.equal(await page.locator('#app script').count(), 0);
  assert.equal(await page.locator('#app img[onerror]').count(), 0);
  assert.equal(await page.locator('.evo-run').count(), 2);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.click('.launcher-links [data-go="profile"]');
  assert.equal(await text(page, '.stat-row:nth-child(2) strong'), '—');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // Routes are set before each start, since the page asks at once.
  m.service.routes['GET /api/auth/me'] = () => ({ body: { user: USER, bests: Array.from({ length: 300 }, (_, i) => ({ modeId: `m${i}`, score: i })) } });
  m.service.routes['GET /api/me/history'] = () => ({ body: { points: Array.from({ length: 5000 }, (_, i) => ({ score: i % 50, at: i * 1000 })) } });
  const lists = await m.open();
  await waitScreen(lists, 'home');
  await lists.waitForSelector('.evo-runs');
  assert.equal(await lists.locator('.evo-pill').count(), 300);
  assert.equal(await lists.locator('.evo-run').count(), 8);
  assert.equal(await lists.locator('.evo-sparkline-point').count(), 5000);

  m.service.routes['GET /api/auth/me'] = () => ({ body: 'not json at all' });
  const junk = await m.open();
  await waitScreen(junk, 'home');
  assert.equal(await text(junk, '.evo-pills'), 'Escolha uma tarefa');
  assert.match(await text(junk, '.launcher-greet'), /, Ostrevin$/);
});

// ---------------------------------------------------------------- keyboard

// What has focus, as the selector a test names it by.
const focusMatches = (page, selector) => page.evaluate((sel) => document.activeElement?.matches(sel) ?? false, selector);

async function focusIs(page, selector) {
  await until(() => focusMatches(page, selector), 5000).catch(async () => {
    const where = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120) ?? 'nothing');
    throw new Error(`expected focus on ${selector}, it is on ${where}`);
  });
  // Focus that the user cannot see does not count.
  const ring = await page.evaluate(() => {
    const el = document.activeElement;
    const cs = getComputedStyle(el);
    if (el.localName === 'input' && el.type !== 'checkbox') return cs.borderTopColor === 'rgb(255, 70, 85)';
    return cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 2;
  });
  assert.ok(ring, `no visible focus ring on ${selector}`);
}

// Presses Tab (or Shift+Tab) until the control has focus.
async function tabTo(page, selector, { back = false, max = 40 } = {}) {
  for (let i = 0; i < max; i++) {
    if (await focusMatches(page, selector)) return;
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
  }
  throw new Error(`Tab never reached ${selector}`);
}

test('keyboard only: sign in, switch mode, settings, language and the dialog', async ({ m }) => {
  standardService(m.service);
  const page = await m.open();
  await waitScreen(page, 'login');
  await focusIs(page, 'input[name="login"]');

  await page.keyboard.press('Shift+Tab');
  await focusIs(page, '#tab-login[aria-selected="true"]');
  await page.keyboard.press('ArrowRight');
  await waitScreen(page, 'register');
  await focusIs(page, '#tab-register[aria-selected="true"]');
  await page.keyboard.press('ArrowLeft');
  await waitScreen(page, 'login');
  await focusIs(page, '#tab-login');
  await page.keyboard.press('Tab');
  await focusIs(page, 'input[name="login"]');
  await page.keyboard.type('ace_01');
  await page.keyboard.press('Tab');
  await focusIs(page, 'input[name="password"]');
  await page.keyboard.type('secret');
  await page.keyboard.press('Tab');
  await focusIs(page, '.password-toggle[aria-pressed="false"]');
  await page.keyboard.press('Space');
  await focusIs(page, '.password-toggle[aria-pressed="true"]');
  assert.equal(await page.getAttribute('#login-password', 'type'), 'text');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Enter');
  await waitScreen(page, 'home');
  await focusIs(page, '#play-btn');

  await tabTo(page, '.evo-pill[data-mode="gridshot"]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.evo-pill[data-mode="gridshot"][aria-pressed="true"]');
  await page.waitForSelector('.evo-single');
  await focusIs(page, '.evo-pill[data-mode="gridshot"]');

  await tabTo(page, '.launcher-links [data-go="settings"]', { back: true });
  await page.keyboard.press('Enter');
  await waitScreen(page, 'settings');
  await focusIs(page, '.nav-pill[aria-current="page"][data-go="settings"]');
  await tabTo(page, '.lang-btn[data-lang="en"]');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.content-card h1')?.textContent === 'Settings');
  await focusIs(page, '.lang-btn[data-lang="en"][aria-pressed="true"]');
  await tabTo(page, '.nav-pill[data-go="home"]', { back: true });
  await page.keyboard.press('Enter');
  await waitScreen(page, 'home');
  await focusIs(page, '#play-btn');
  assert.equal(await text(page, '.evo-head h2'), 'Your progress');

  await page.keyboard.press('Tab');
  await focusIs(page, '#routine-btn');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.hub-modal');
  await focusIs(page, '#hub-modal-close');
  // Round and round inside the dialog, both ways; nothing behind it is reached.
  const inside = [];
  for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
    await page.keyboard.press(key);
    inside.push(await page.evaluate(() => document.activeElement?.id));
  }
  assert.deepEqual(inside, ['hub-modal-premium', 'hub-modal-x', 'hub-modal-close', 'hub-modal-x', 'hub-modal-premium', 'hub-modal-close']);
  assert.equal(await page.locator('.launcher-layout[inert]').count(), 1);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.hub-modal').count(), 1);
  await page.keyboard.press('Enter');
  await page.waitForSelector('.hub-modal', { state: 'detached' });
  await focusIs(page, '#routine-btn');
  assert.equal(await page.locator('[inert]').count(), 0);
  assert.ok(!m.host.cmds().includes('open_game_window'));
});

// ---------------------------------------------------------------- layout

// Scores of seven characters once grouped: the widest chart labels.
const LONG_BESTS = [
  { modeId: 'gridshot', score: 148210, rankId: 14 },
  { modeId: 'tracking', score: 35120, rankId: 12 },
  { modeId: 'precision', score: 21400, rankId: 9 },
  { modeId: 'defend', score: 9050 },
];
const LONG_HISTORY = {
  gridshot: [139100, 140250, 138800, 141900, 143020, 142110, 144870, 144120, 146300, 145010, 147650, 148210].map((score, i) => ({
    at: new Date(Date.UTC(2026, 10, 20 + i, 18)).toISOString(),
    score,
    rankId: 12 + (i % 3),
  })),
};

// Whether an element is drawn whole inside the window, with nothing scrolled.
const inViewport = (page, selector) =>
  page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el) return `${sel} missing`;
    const r = el.getBoundingClientRect();
    const scrolled = [...document.querySelectorAll('*')].some((e) => e.scrollTop > 0) || window.scrollY > 0;
    if (scrolled) return 'page scrolled';
    if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === 'hidden') return `${sel} not shown`;
    if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return `${sel} at ${JSON.stringify(r)}`;
    return 'ok';
  }, selector);

// Every text of buttons and pills within its box, every chart label within
// the chart, every shown recent run whole.
const overflows = (page) =>
  page.evaluate(() => {
    const bad = [];
    const inside = (inner, outer, slack = 1) =>
      inner.left >= outer.left - slack && inner.right <= outer.right + slack && inner.top >= outer.top - slack && inner.bottom <= outer.bottom + slack;
    for (const el of document.querySelectorAll('#app button, #app .evo-pill, #app .hub-modal-pill')) {
      if (!el.textContent.trim() || el.getClientRects().length === 0) continue;
      const range = document.createRange();
      range.selectNodeContents(el);
      for (const r of range.getClientRects()) {
        if (r.width > 0 && !inside(r, el.getBoundingClientRect())) bad.push(`text of ${el.className || el.id} "${el.textContent.trim()}"`);
      }
      if (el.scrollWidth > el.clientWidth + 1) bad.push(`${el.className || el.id} "${el.textContent.trim()}" wider than its box`);
    }
    for (const svg of document.querySelectorAll('#app svg.evo-sparkline')) {
      const [, , w, h] = svg.getAttribute('viewBox').split(' ').map(Number);
      for (const t of svg.querySelectorAll('text')) {
        const b = t.getBBox();
        if (b.x < 0 || b.y < 0 || b.x + b.width > w || b.y + b.height > h) bad.push(`chart label "${t.textContent}" outside the chart`);
      }
    }
    const list = document.querySelector('#app .evo-runs');
    if (list && list.getClientRects().length) {
      const box = list.getBoundingClientRect();
      for (const row of list.querySelectorAll('.evo-run')) {
        const r = row.getBoundingClientRect();
        const shown = Math.min(r.bottom, box.bottom) - Math.max(r.top, box.top);
        if (shown > 0.5 && shown < r.height - 0.5) bad.push(`recent run cut: ${Math.round(shown)} of ${r.height} px shown`);
      }
    }
    return bad;
  });

for (const [width, height] of [[1100, 720], [900, 700], [640, 520]]) {
  for (const lang of ['pt-BR', 'en']) {
    test(`layout at ${width}x${height} in ${lang}: key controls in view, no text outside its box`, async ({ m }) => {
      standardService(m.service, { bests: LONG_BESTS, history: LONG_HISTORY });
      const first = await m.open();
      await first.evaluate((code) => localStorage.setItem('ov_desktop_lang', code), lang);
      await first.close();
      const open = async () => {
        const page = await m.open();
        await page.setViewportSize({ width, height });
        return page;
      };

      m.host.handlers['plugin:updater|check'] = () => pending();
      const splash = await open();
      await splash.waitForSelector('.splash-screen .brand-tag', { state: 'attached' });
      assert.equal(await inViewport(splash, '.splash-screen .brand-tag'), 'ok');
      await splash.close();
      m.host.handlers['plugin:updater|check'] = () => null;

      const login = await open();
      await waitScreen(login, 'login');
      assert.equal(await inViewport(login, '#login-form .asplit-submit'), 'ok');
      assert.deepEqual(await overflows(login), []);
      await login.close();

      m.host.tokenStore = 'GOOD';
      const home = await open();
      await waitScreen(home, 'home');
      await home.waitForSelector('.evo-sparkline');
      await home.evaluate(() => document.fonts.ready);
      assert.equal(await inViewport(home, '#play-btn'), 'ok');
      assert.equal(await text(home, '.evo-sparkline text'), '148.210');
      assert.deepEqual(await overflows(home), []);
      await home.click('#routine-btn');
      await home.waitForSelector('.hub-modal');
      assert.deepEqual(await overflows(home), []);
      await home.click('#hub-modal-close');
      await home.click('.launcher-links [data-go="settings"]');
      await waitScreen(home, 'settings');
      assert.deepEqual(await overflows(home), []);
      const row = await home.$$eval('.settings-actions > button', (buttons) =>
        buttons.map((b) => {
          const r = b.getBoundingClientRect();
          const range = document.createRange();
          range.selectNodeContents(b);
          return [Math.round(r.top), Math.round(r.height), Math.round(range.getBoundingClientRect().bottom)];
        }),
      );
      assert.equal(new Set(row.map(String)).size, 1, `settings buttons differ in place, height or baseline: ${JSON.stringify(row)}`);
    });
  }
}

// ---------------------------------------------------------------- runner

async function main() {
  mkdirSync(SHOTS, { recursive: true });
  await buildPage();
  const server = await serveDist();
  const baseUrl = `http://127.0.0.1:${server.address().port}`;
  const browser = await launchBrowser();
  const only = process.argv[2];
  let passed = 0;
  let failed = 0;
  for (const t of tests) {
    if (only && !t.name.includes(only)) continue;
    const m = await newMachine(browser, baseUrl);
    const started = Date.now();
    try {
      await Promise.race([t.fn({ m }), new Promise((_, reject) => setTimeout(() => reject(new Error('test timed out')), 60000))]);
      assert.deepEqual(await m.violations(), [], 'the content policy refused something the page does');
      passed += 1;
      console.log(`ok - ${t.name} (${Date.now() - started} ms)`);
    } catch (err) {
      failed += 1;
      console.log(`not ok - ${t.name}\n  ${String(err?.stack || err).split('\n').slice(0, 6).join('\n  ')}`);
    } finally {
      await m.close().catch(() => {});
    }
  }
  await browser.close();
  server.close();
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed ? 1 : 0;
}

main().catch((err) => {
  console.error(err);
  console.log('0 passed, 1 failed');
  process.exitCode = 1;
});
