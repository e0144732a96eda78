// Page side of the command bridge. The host injects window.hostBridge before
// any page script runs; this module and its siblings are the only code that
// touches it.

function bridge() {
  const b = typeof window !== 'undefined' ? window.hostBridge : undefined;
  if (!b || typeof b.invoke !== 'function') throw new Error('host bridge unavailable');
  return b;
}

// Rejections carry the host's error text unchanged (a string, not an Error):
// callers tell host failures from page failures by that difference.
export function invoke(cmd, args = {}, options) {
  let b;
  try {
    b = bridge();
  } catch (err) {
    return Promise.reject(err);
  }
  return b.invoke(cmd, args, options);
}

export function transformCallback(fn, once = false) {
  return bridge().transformCallback(fn, once);
}

export function unregisterCallback(id) {
  bridge().unregisterCallback(id);
}

// A stream of messages from the host. Messages may arrive out of order; each
// carries its index, and payloads are handed on strictly in index order.
export class Channel {
  #next = 0;
  #early = new Map();
  #ended = false;

  constructor(onmessage = () => {}) {
    this.onmessage = onmessage;
    this.id = transformCallback((raw) => this.#receive(raw));
  }

  #receive(raw) {
    if (this.#ended || raw === null || typeof raw !== 'object') return;
    const index = Number(raw.index);
    if (!Number.isInteger(index) || index < this.#next) return;
    this.#early.set(index, raw);
    while (this.#early.has(this.#next)) {
      const msg = this.#early.get(this.#next);
      this.#early.delete(this.#next);
      this.#next += 1;
      if ('end' in msg) {
        this.#ended = true;
        this.#early.clear();
        try {
          unregisterCallback(this.id);
        } catch {
          // The bridge went away; nothing left to release.
        }
        return;
      }
      this.onmessage(msg.message);
    }
  }

  toString() {
    return `__CHANNEL__:${this.id}`;
  }

  toJSON() {
    return this.toString();
  }
}

// A host-side object named by a number ("rid").
export class Resource {
  constructor(rid) {
    this.rid = rid;
  }

  close() {
    return invoke('plugin:resources|close', { rid: this.rid });
  }
}
