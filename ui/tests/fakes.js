// Stand-ins for the desktop host's bridge and for the service's fetch.
import { vi } from 'vitest';

export function installHost(handlers = {}) {
  const calls = [];
  const callbacks = new Map();
  let nextId = 1;
  window.hostBridge = {
    invoke: vi.fn(async (cmd, args = {}) => {
      calls.push({ cmd, args });
      const h = handlers[cmd];
      if (!h) throw `Command ${cmd} not found`;
      return h(args);
    }),
    transformCallback: (fn) => {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback: (id) => callbacks.delete(id),
  };
  window.hostEventRegistry = { unregisterListener: () => {} };
  return { calls, callbacks, cmds: () => calls.map((c) => c.cmd) };
}

export function removeHost() {
  delete window.hostBridge;
  delete window.hostEventRegistry;
}

// routes: { 'METHOD /path': (req) => ({ status, body }) | Promise }, body may be a raw string.
export function installService(routes) {
  const requests = [];
  globalThis.fetch = vi.fn(async (url, init = {}) => {
    const u = new URL(url);
    const req = { url, path: u.pathname + u.search, method: init.method, headers: init.headers, body: init.body, credentials: init.credentials };
    requests.push(req);
    const route = routes[`${init.method} ${u.pathname}`];
    if (!route) throw new TypeError('Load failed');
    const { status = 200, body = {} } = await route(req);
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    return new Response(text, { status });
  });
  return requests;
}
