// Test harness: builds the page, serves ui/dist on loopback, drives Debian's
// chromium through playwright-core, and stands in for the desktop host (two
// injected globals backed by a Node-side handler) and for the service
// (request routing).
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import { join, extname, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { chromium } from 'playwright-core';

export const UI_DIR = fileURLToPath(new URL('..', import.meta.url));
export const DIST = join(UI_DIR, 'dist');
export const ORIGIN = process.env.OSTREVIN_SERVICE_ORIGIN || 'https://localhost:8443';

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.svg': 'image/svg+xml' };

export async function buildPage() {
  await build({ root: UI_DIR, logLevel: 'warn', configFile: join(UI_DIR, 'vite.config.js') });
}

export function serveDist() {
  const server = http.createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    const file = join(DIST, path === '/' ? 'index.html' : path);
    if (!file.startsWith(DIST)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] || 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// playwright-core gives every launch a fresh temporary user-data-dir and
// every context its own empty storage.
export async function launchBrowser() {
  const args = [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
}

// The page side of the stand-in host: the two globals the real host injects.
const HOST_SCRIPT = () => {
  const callbacks = new Map();
  let next = 1;
  window.__hostCallbacks = callbacks;
  window.hostBridge = {
    invoke(cmd, args = {}) {
      return window.__hostCall(cmd, JSON.parse(JSON.stringify(args))).then((r) => (r.ok ? r.value : Promise.reject(r.error)));
    },
    transformCallback(fn, once = false) {
      const id = next++;
      callbacks.set(id, (msg) => {
        if (once) callbacks.delete(id);
        fn(msg);
      });
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };
  window.hostEventRegistry = { unregisterListener() {} };
};

export const pending = () => new Promise(() => {});

// One simulated machine: a host token store that survives "restarts"
// (new pages in the same browser context), a call log, and command handlers
// that a test may replace.
export class Host {
  constructor() {
    this.calls = [];
    this.tokenStore = null;
    this.listeners = [];
    this.handlers = {
      load_session_token: () => this.tokenStore,
      save_session_token: ({ token }) => {
        this.tokenStore = token;
        return null;
      },
      clear_session_token: () => {
        this.tokenStore = null;
        return null;
      },
      'plugin:event|listen': ({ event, handler }, page) => {
        const eventId = this.listeners.length + 1;
        this.listeners.push({ event, handler, eventId, page });
        return eventId;
      },
      'plugin:updater|check': () => null,
      'plugin:opener|open_url': () => null,
      'plugin:process|restart': () => null,
      open_game_window: () => null,
    };
  }

  cmds() {
    return this.calls.map((c) => c.cmd);
  }

  async handle(page, cmd, args) {
    this.calls.push({ cmd, args });
    const h = this.handlers[cmd];
    try {
      if (!h) throw `Command ${cmd} not found`;
      return { ok: true, value: (await h(args, page)) ?? null };
    } catch (error) {
      return { ok: false, error: error instanceof Error ? error.message : error };
    }
  }

  // Delivers channel messages to the page, deliberately out of order.
  async sendChannel(page, channelText, messages) {
    const id = Number(String(channelText).split(':')[1]);
    const indexed = messages.map((m, index) => (m === 'end' ? { index, end: true } : { index, message: m }));
    const order = indexed.length > 1 ? [indexed[1], indexed[0], ...indexed.slice(2)] : indexed;
    await page.evaluate(({ id, order }) => order.forEach((m) => window.__hostCallbacks.get(id)?.(m)), { id, order });
  }

  async emit(event) {
    for (const l of this.listeners.filter((x) => x.event === event)) {
      await l.page.evaluate(
        ({ handler, event, eventId }) => window.__hostCallbacks.get(handler)?.({ event, payload: null, id: eventId }),
        { handler: l.handler, event, eventId: l.eventId },
      );
    }
  }
}

const CORS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Headers': 'Accept, Content-Type, Authorization, X-Ostrevin-Client, X-Ostrevin-Session',
  'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
};

// The stand-in service: routes keyed "METHOD /path" answer { status, body }
// (body an object, or a raw string sent as it is).
export class Service {
  constructor() {
    this.requests = [];
    this.routes = {};
  }

  async handle(route) {
    const req = route.request();
    const url = new URL(req.url());
    if (req.method() === 'OPTIONS') return route.fulfill({ status: 204, headers: CORS });
    if (url.pathname.startsWith('/assets/ranks/')) {
      this.badge ??= await readFile(join(UI_DIR, 'assets/brand/favicon.png')).catch(() => Buffer.alloc(0));
      return route.fulfill({ status: 200, headers: CORS, contentType: 'image/png', body: this.badge });
    }
    const entry = { method: req.method(), path: url.pathname + url.search, headers: req.headers(), body: req.postData() };
    this.requests.push(entry);
    const handler = this.routes[`${req.method()} ${url.pathname}`];
    if (!handler) return route.fulfill({ status: 404, headers: CORS, contentType: 'application/json', body: '{"ok":false,"error":"not_found"}' });
    const answer = await handler(entry);
    if (answer === 'abort') return route.abort('connectionrefused');
    const { status = 200, body = {} } = answer;
    return route.fulfill({ status, headers: CORS, contentType: 'application/json', body: typeof body === 'string' ? body : JSON.stringify(body) });
  }

  paths() {
    return this.requests.map((r) => `${r.method} ${r.path}`);
  }
}

export async function newMachine(browser, baseUrl) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'pt-BR' });
  const host = new Host();
  const service = new Service();
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(baseUrl)) return route.continue();
    if (url.startsWith(ORIGIN)) return service.handle(route);
    return route.abort('blockedbyclient');
  });
  await context.exposeBinding('__hostCall', ({ page }, cmd, args) => host.handle(page, cmd, args));
  await context.addInitScript(HOST_SCRIPT);
  return {
    context,
    host,
    service,
    async open({ clock = false } = {}) {
      const page = await context.newPage();
      if (clock) await page.clock.install();
      await page.goto(`${baseUrl}/index.html`);
      return page;
    },
    close: () => context.close(),
  };
}
