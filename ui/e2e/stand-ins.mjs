// What the launcher page needs around it outside the program, shared by the
// end-to-end tests and the screenshot tool: a loopback server for a page
// build, the browser's launch options, and a stand-in for the desktop host
// (the two globals the real host injects, backed by Node-side handlers).
// Imports no npm package, so a tool outside ui/ can load it as it is.
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { extname, join, sep } from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

// The content policy the host gives its built-in files (src/content_policy.txt,
// which the host's build compiles in), so that the page is tried under the
// rules it ships with.
const POLICY_TEMPLATE = readFileSync(new URL('../../src/content_policy.txt', import.meta.url), 'utf8').trim();
export function contentPolicy(serviceOrigin) {
  return POLICY_TEMPLATE.replaceAll('{service}', ` ${serviceOrigin}`);
}

// Serves the files below `dir` on 127.0.0.1. Paths that name no file there get
// 404 (403 outside `dir`), or with `documentForUnknown` the document, as the
// host answers them. With `policy`, every answer carries it as its
// Content-Security-Policy.
export function serveDir(dir, { documentForUnknown = false, policy = '' } = {}) {
  const index = join(dir, 'index.html');
  const server = http.createServer(async (req, res) => {
    let file;
    try {
      file = join(dir, decodeURIComponent(new URL(req.url, 'http://x').pathname));
    } catch {
      res.writeHead(400).end();
      return;
    }
    if (file === dir || file === dir + sep) file = index;
    if (!file.startsWith(dir + sep)) {
      if (!documentForUnknown) {
        res.writeHead(403).end();
        return;
      }
      file = index;
    }
    let body;
    try {
      body = await readFile(file);
    } catch {
      if (!documentForUnknown) {
        res.writeHead(404).end();
        return;
      }
      file = index;
      body = await readFile(file).catch(() => null);
      if (!body) {
        res.writeHead(404).end();
        return;
      }
    }
    res
      .writeHead(200, {
        'Content-Type': TYPES[extname(file)] || 'application/octet-stream',
        ...(policy ? { 'Content-Security-Policy': policy } : {}),
      })
      .end(body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Debian's chromium, headless, quiet on the network. playwright-core gives
// every launch a fresh temporary user-data-dir and every context its own
// empty storage.
export const CHROMIUM = {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
};

// What the stand-in service answers cross-origin requests with.
export const CORS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Headers': 'Accept, Content-Type, Authorization, X-Ostrevin-Client, X-Ostrevin-Session',
  'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
};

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

// An answer that never comes, as from a host busy for good.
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

  // Puts the stand-in into every page of a browser context.
  async install(context) {
    await context.exposeBinding('__hostCall', ({ page }, cmd, args) => this.handle(page, cmd, args));
    await context.addInitScript(HOST_SCRIPT);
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

  // Delivers channel messages to the page (a channel travels as its text
  // form, "__CHANNEL__:<id>"), numbered from `firstIndex`. Two or more go
  // deliberately out of order, as the page must cope with that.
  async sendChannel(page, channelText, messages, { firstIndex = 0 } = {}) {
    const id = Number(String(channelText).split(':')[1]);
    const indexed = messages.map((m, i) => (m === 'end' ? { index: firstIndex + i, end: true } : { index: firstIndex + i, message: m }));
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
