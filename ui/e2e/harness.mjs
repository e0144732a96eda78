// Test harness: builds the page, serves ui/dist on loopback, drives Debian's
// chromium through playwright-core, and stands in for the desktop host (two
// injected globals backed by a Node-side handler) and for the service
// (request routing).
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { chromium } from 'playwright-core';
import { CHROMIUM, CORS, Host, contentPolicy, serveDir } from './stand-ins.mjs';

export { Host, pending } from './stand-ins.mjs';

export const UI_DIR = fileURLToPath(new URL('..', import.meta.url));
export const DIST = join(UI_DIR, 'dist');
export const ORIGIN = process.env.OSTREVIN_SERVICE_ORIGIN || 'https://localhost:8443';

export async function buildPage() {
  await build({ root: UI_DIR, logLevel: 'warn', configFile: join(UI_DIR, 'vite.config.js') });
}

export function serveDist() {
  return serveDir(DIST, { policy: contentPolicy(ORIGIN) });
}

// Every refusal of the content policy in a page, kept where the test can read it.
const RECORD_VIOLATIONS = `
  window.__policyViolations = [];
  document.addEventListener('securitypolicyviolation', (e) =>
    window.__policyViolations.push(e.effectiveDirective + ' ' + (e.blockedURI || 'inline') + ' ' + (e.sample || '')));`;

export async function launchBrowser() {
  return chromium.launch(CHROMIUM);
}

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
  await host.install(context);
  await context.addInitScript(RECORD_VIOLATIONS);
  return {
    context,
    host,
    service,
    async open({ clock = false, viewport = null } = {}) {
      const page = await context.newPage();
      if (viewport) await page.setViewportSize(viewport);
      if (clock) await page.clock.install();
      await page.goto(`${baseUrl}/index.html`);
      return page;
    },
    // What the content policy refused in the pages still open.
    async violations() {
      const found = [];
      for (const page of context.pages()) found.push(...(await page.evaluate(() => window.__policyViolations ?? []).catch(() => [])));
      return found;
    },
    close: () => context.close(),
  };
}
