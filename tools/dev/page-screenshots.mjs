#!/usr/bin/env node
// Screenshots of every launcher screen at the window sizes the layout is
// designed for. Builds the page, serves the build on 127.0.0.1, stands in for
// the desktop host (the two injected bridge globals) and for the service
// (request interception), and drives Debian's chromium through playwright-core.
//
//   node tools/dev/page-screenshots.mjs [--out DIR] [--only NAME,...] [--sizes 1100x720,...] [--locale ja]
//
// Needs the page's npm packages (npm ci in ui/).
//
// The build is served under the content policy the host gives it, with the
// faces it ships; a request to any host but the stand-in service, a refusal of
// the policy or a face that did not load fails the picture.

import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { CHROMIUM, CORS, Host, contentPolicy, pending, serveDir } from '../../ui/e2e/stand-ins.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
// OSTREVIN_UI_DIR builds another copy of the page (for example a work tree).
const uiDir = resolve(process.env.OSTREVIN_UI_DIR || join(root, 'ui'));
const require = createRequire(join(uiDir, 'package.json'));
const { chromium } = require('playwright-core');

const SERVICE = 'https://service.ostrevin.test';

function parseArgs(argv) {
  const opts = {
    out: join(root, 'docs', 'screenshots'),
    only: null,
    // The browser's language, which also picks the page's first UI language.
    locale: 'pt-BR',
    sizes: [
      [1100, 720],
      [900, 700],
      [640, 520],
    ],
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--out') opts.out = resolve(argv[++i]);
    else if (a === '--only') opts.only = new Set(argv[++i].split(','));
    else if (a === '--locale') opts.locale = argv[++i];
    else if (a === '--sizes') {
      opts.sizes = argv[++i].split(',').map((s) => s.split('x').map(Number));
    } else throw new Error(`unknown argument ${a}`);
  }
  return opts;
}

function buildPage(outDir) {
  const res = spawnSync('npx', ['vite', 'build', '--outDir', outDir, '--emptyOutDir', '--logLevel', 'warn'], {
    cwd: uiDir,
    stdio: 'inherit',
    env: { ...process.env, OSTREVIN_SERVICE_ORIGIN: SERVICE },
  });
  if (res.status !== 0) throw new Error('page build failed');
}

// ---- Stand-in for the desktop host ----------------------------------------

// The host's answers for one screen; `cfg` picks them.
function standInHost(cfg) {
  const host = new Host();
  host.tokenStore = cfg.token || null;
  Object.assign(host.handlers, {
    close_game_window: () => null,
    'plugin:updater|check': () => {
      if (cfg.update === 'hang') return pending();
      if (!cfg.update) return null;
      return { rid: 7, currentVersion: '0.1.10', version: cfg.update, date: null, body: null, rawJson: {} };
    },
    'plugin:updater|download_and_install': async ({ onEvent }, page) => {
      if (cfg.install === 'fail') throw 'signature verification failed';
      await host.sendChannel(page, onEvent, [{ event: 'Started', data: { contentLength: 1000 } }]);
      await new Promise((ok) => setTimeout(ok, 20));
      await host.sendChannel(page, onEvent, [{ event: 'Progress', data: { chunkLength: 420 } }], { firstIndex: 1 });
      return pending();
    },
    'plugin:process|restart': () => pending(),
  });
  return host;
}

// ---- Stand-in for the service ----------------------------------------------

const USER = {
  nickname: 'Kairo_07',
  email: 'kairo@example.com',
  premium: false,
  isAdmin: false,
  avatarUrl: '',
};

// Scores of seven characters once grouped ("148.210"): the widest the chart's
// value labels have to hold.
const BESTS = [
  { modeId: 'gridshot', score: 148210, rankId: 14 },
  { modeId: 'tracking', score: 35120, rankId: 12 },
  { modeId: 'flick', score: 29870, rankId: 11 },
  { modeId: 'precision', score: 21400, rankId: 9 },
  { modeId: 'sixshot', score: 18800, rankId: 8 },
  { modeId: 'defend', score: 9050, rankId: null },
];

function history() {
  const scores = [139100, 140250, 138800, 141900, 143020, 142110, 144870, 144120, 146300, 145010, 147650, 148210];
  const start = Date.UTC(2026, 10, 20, 18, 30);
  return scores.map((score, i) => ({
    at: new Date(start + i * 26 * 3600 * 1000).toISOString(),
    score,
    rankId: i < 4 ? 12 : i < 9 ? 13 : 14,
  }));
}

const RANK_COLOURS = ['#8d939c', '#b97a4a', '#c9d1da', '#e8c46a', '#5fd3c6', '#b58cff', '#43e08f', '#ff6b75', '#ffe38a'];

// A rank badge: a shield in the tier's colour with the division number.
function badgeSvg(id) {
  const tier = Math.min(8, Math.floor((id - 3) / 3));
  const colour = RANK_COLOURS[Math.max(0, tier)];
  const div = ((id - 3) % 3) + 1;
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64"><path d="M32 4l24 9v17c0 15-10 26-24 30C18 56 8 45 8 30V13z" fill="${colour}" stroke="#ffffffaa" stroke-width="3"/><text x="32" y="41" font-family="sans-serif" font-weight="700" font-size="22" text-anchor="middle" fill="#141518">${div}</text></svg>`;
}

function json(route, status, body) {
  return route.fulfill({ status, headers: { ...CORS, 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
}

async function routeService(page, cfg, base, errors) {
  await page.route('**/*', (route) => {
    const address = route.request().url();
    if (address.startsWith(base) || address.startsWith(`${SERVICE}/`)) return route.fallback();
    errors.push(`asked another host: ${address}`);
    return route.abort('blockedbyclient');
  });
  await page.route(`${SERVICE}/**`, (route) => {
    const req = route.request();
    const url = new URL(req.url());
    if (req.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: CORS });
    switch (url.pathname) {
      case '/api/auth/me':
        return json(route, 200, { ok: true, user: { ...USER, premium: !!cfg.premium }, bests: cfg.firstRun ? [] : BESTS });
      case '/api/me/history':
        return json(route, 200, { ok: true, points: cfg.firstRun ? [] : history() });
      case '/api/auth/login':
        return json(route, 401, { ok: false, error: 'invalid_credentials' });
      case '/api/auth/logout':
      case '/api/auth/forgot':
        return json(route, 200, { ok: true });
      default: {
        const m = /\/ranks\/(\d+)\.png$/.exec(url.pathname);
        if (m) return route.fulfill({ status: 200, headers: { ...CORS, 'Content-Type': 'image/svg+xml' }, body: badgeSvg(Number(m[1])) });
        return route.fulfill({ status: 404, headers: CORS, body: '' });
      }
    }
  });
}

// ---- Screens ----------------------------------------------------------------

const signedIn = { token: 'tok-screenshot' };

// The home screen once its figures are drawn.
const homeDrawn = (page) => page.waitForSelector('.launcher-screen .evo-run', { state: 'attached' });

// From the drawn home screen: a click, then what must show.
function fromHome(click, shown) {
  return async (page) => {
    await homeDrawn(page);
    await page.click(click);
    await page.waitForSelector(shown);
  };
}

const SCREENS = [
  {
    name: 'splash',
    cfg: { update: 'hang' },
    async drive(page) {
      await page.waitForSelector('.splash-screen .spinner');
    },
  },
  {
    name: 'login',
    cfg: {},
    async drive(page) {
      await page.waitForSelector('#login-form');
    },
  },
  {
    name: 'login-error',
    cfg: {},
    async drive(page) {
      await page.waitForSelector('#login-form');
      await page.fill('#login-form input[name="login"]', 'kairo');
      await page.fill('#login-form input[name="password"]', 'wrong-password');
      await page.click('#login-form .asplit-submit');
      await page.waitForFunction(() => document.querySelector('#form-error')?.textContent.trim());
    },
  },
  {
    // A failed start-up installation reports on the account screens too.
    name: 'login-update-banner',
    cfg: { update: '0.2.0', install: 'fail' },
    async drive(page) {
      await page.waitForSelector('.auth-screen .update-banner.err');
    },
  },
  {
    name: 'register',
    cfg: {},
    async drive(page) {
      await page.waitForSelector('#login-form');
      await page.click('.asplit-tab[data-go="register"]');
      await page.waitForSelector('#register-form');
    },
  },
  {
    name: 'forgot',
    cfg: {},
    async drive(page) {
      await page.waitForSelector('#login-form');
      await page.click('.asplit-forgot');
      await page.waitForSelector('#forgot-form');
    },
  },
  {
    name: 'home',
    cfg: signedIn,
    drive: homeDrawn,
  },
  {
    // A new account: nothing played yet.
    name: 'home-first-run',
    cfg: { ...signedIn, firstRun: true },
    async drive(page) {
      await page.waitForSelector('.launcher-screen .evo-first');
    },
  },
  {
    // The stacked layouts scroll: the lower half of the home screen.
    name: 'home-scrolled',
    cfg: signedIn,
    async drive(page) {
      await homeDrawn(page);
      await page.evaluate(() => {
        const screen = document.querySelector('.launcher-screen');
        screen.scrollTop = screen.scrollHeight;
        document.getElementById('app').scrollTop = 1e6;
      });
    },
  },
  {
    name: 'home-update-banner',
    cfg: { ...signedIn, update: '0.2.0', install: 'fail' },
    async drive(page) {
      await page.waitForSelector('.launcher-screen .update-banner');
      await homeDrawn(page);
    },
  },
  {
    // The banner stays at the top while the stacked screen scrolls under it.
    name: 'home-update-banner-scrolled',
    cfg: { ...signedIn, update: '0.2.0', install: 'fail' },
    async drive(page) {
      await page.waitForSelector('.launcher-screen .update-banner');
      await homeDrawn(page);
      await page.evaluate(() => {
        const screen = document.querySelector('.launcher-screen');
        screen.scrollTop = 260;
      });
    },
  },
  {
    name: 'home-premium-dialog',
    cfg: signedIn,
    drive: fromHome('#routine-btn', '.hub-modal'),
  },
  {
    name: 'home-wip-dialog',
    cfg: { ...signedIn, premium: true },
    drive: fromHome('#routine-btn', '.hub-modal'),
  },
  {
    name: 'profile',
    cfg: signedIn,
    drive: fromHome('.launcher-links [data-go="profile"]', '.menu-screen .stat-list'),
  },
  {
    name: 'settings',
    cfg: signedIn,
    drive: fromHome('.launcher-links [data-go="settings"]', '.menu-screen .lang-row'),
  },
  {
    name: 'settings-update-progress',
    cfg: { ...signedIn },
    async drive(page) {
      await homeDrawn(page);
      await page.click('.launcher-links [data-go="settings"]');
      await page.waitForSelector('#check-update');
      // From now on the host reports an update and its download stalls.
      await page.evaluate(() => {
        const inv = window.hostBridge.invoke;
        window.hostBridge.invoke = (cmd, args) =>
          cmd === 'plugin:updater|check'
            ? Promise.resolve({ rid: 8, currentVersion: '0.1.10', version: '0.2.0', date: null, body: null, rawJson: {} })
            : inv(cmd, args);
      });
      await page.click('#check-update');
      await page.waitForFunction(() => /%/.test(document.querySelector('.update-banner')?.textContent || ''));
    },
  },
];

// One browser with a fresh profile per picture: no storage or cache carries
// over from one screen to the next.
async function shoot(base, work, [width, height], screen, file, locale) {
  const context = await chromium.launchPersistentContext(mkdtempSync(join(work, 'profile-')), {
    ...CHROMIUM,
    locale,
    timezoneId: 'America/Sao_Paulo',
    viewport: { width, height },
  });
  try {
    // Every screen starts from a first run: no stored preferences.
    await context.addInitScript(() => {
      localStorage.clear();
      sessionStorage.clear();
    });
    await standInHost(screen.cfg).install(context);
    const page = await context.newPage();
    page.setDefaultTimeout(10000);
    const errors = [];
    await routeService(page, screen.cfg, base, errors);
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => {
      if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) errors.push(m.text());
    });
    await page.goto(base);
    await screen.drive(page);
    // Let images decode and the faces load before the shot.
    const faces = await page.evaluate(() =>
      document.fonts.ready.then(() => [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family)),
    );
    if (!faces.includes('Sora')) errors.push(`the body face did not load (loaded: ${faces.join(', ') || 'none'})`);
    await page.waitForTimeout(150);
    await page.mouse.move(0, height - 1);
    await page.screenshot({ path: file, animations: 'disabled' });
    if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
  } finally {
    await context.close().catch(() => {});
  }
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const work = mkdtempSync(join(tmpdir(), 'ov-shots-'));
  const dist = join(work, 'dist');
  buildPage(dist);
  const server = await serveDir(dist, { documentForUnknown: true, policy: contentPolicy(SERVICE) });
  const base = `http://127.0.0.1:${server.address().port}/`;
  mkdirSync(opts.out, { recursive: true });

  let failures = 0;
  try {
    for (const size of opts.sizes) {
      for (const screen of SCREENS) {
        if (opts.only && !opts.only.has(screen.name)) continue;
        const suffix = opts.locale === 'pt-BR' ? '' : `-${opts.locale}`;
        const file = join(opts.out, `${size[0]}x${size[1]}-${screen.name}${suffix}.png`);
        let lastError = null;
        // A second try absorbs a browser that went away under us.
        for (let attempt = 0; attempt < 2; attempt++) {
          try {
            await shoot(base, work, size, screen, file, opts.locale);
            lastError = null;
            break;
          } catch (err) {
            lastError = err;
          }
        }
        if (lastError) {
          failures++;
          console.error(`FAILED ${size[0]}x${size[1]} ${screen.name}: ${lastError.message.split('\n')[0]}`);
        } else {
          console.log(file);
        }
      }
    }
  } finally {
    server.close();
    rmSync(work, { recursive: true, force: true });
  }
  if (failures) process.exitCode = 1;
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
