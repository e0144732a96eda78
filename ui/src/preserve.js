// What a redraw of the same screen must not take from the user: the values
// typed into its fields, the focused element and the caret inside it. A redraw
// keeps the elements whose markup it can match, with all of these; for any
// element it has to make anew, they are read from the old one and put on the
// new one that plays the same part.

const TEXT_TYPES = new Set(['text', 'password', 'search', 'url', 'tel']);

// Fields a handler wants empty after the next redraw (the password of a
// failed sign-in), as "form id|field name".
const forgotten = new Set();

// A focus that could not be given back because its element was disabled at
// the time (a submit button while its request runs); it is tried again at
// the next redraw of the same screen.
let pendingFocus = null;

export function forgetField(formId, name) {
  forgotten.add(`${formId}|${name}`);
}

function fieldKey(el) {
  const name = el.getAttribute('name') || el.id;
  if (!name) return '';
  const form = el.form?.id || '';
  return `${form}|${name}`;
}

// An attribute value inside a double-quoted CSS string.
export const quoted = (value) => `"${String(value).replace(/["\\]/g, '\\$&').replace(/\n/g, '\\a ')}"`;

// The attributes that tell a control apart when it has no id, in this order.
const KEY_ATTRIBUTES = ['name', 'data-go', 'data-mode', 'data-lang', 'data-toggle-pass', 'data-retry-history'];

export function select(root, selector) {
  try {
    return [...root.querySelectorAll(selector)];
  } catch {
    // A value from the service that no selector can carry: nothing to find.
    return [];
  }
}

// Where to find the element playing the same part in the next drawing of the
// screen: a selector and the element's place among those it matches, or null
// for an element that nothing tells apart. The one rule for every control
// kept across redraws (its value, focus and caret here, focus in focus.js): by
// id; else by its first key attribute, or as its form's submit button, within
// the form with an id that holds it.
export function elementKey(root, el) {
  let selector = '';
  if (el.id) selector = `[id=${quoted(el.id)}]`;
  else {
    const tag = el.localName;
    const attr = KEY_ATTRIBUTES.find((name) => el.hasAttribute(name));
    if (attr) selector = `${tag}[${attr}=${quoted(el.getAttribute(attr))}]`;
    else if (el.type === 'submit' && el.form) selector = `${tag}[type="submit"]`;
    else return null;
    const form = el.closest('form[id]') || (el.form?.id ? el.form : null);
    if (form) selector = `[id=${quoted(form.id)}] ${selector}`;
  }
  const index = select(root, selector).indexOf(el);
  return index < 0 ? null : { selector, index };
}

function caretOf(el) {
  if (!(el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement)) return null;
  if (el instanceof HTMLInputElement && !TEXT_TYPES.has(el.type)) return null;
  try {
    return { start: el.selectionStart, end: el.selectionEnd, direction: el.selectionDirection || 'none' };
  } catch {
    return null;
  }
}

export function captureView(root) {
  const fields = new Map();
  for (const el of root.querySelectorAll('input, textarea, select')) {
    const key = fieldKey(el);
    if (!key) continue;
    fields.set(key, el.type === 'checkbox' || el.type === 'radio' ? { checked: el.checked } : { value: el.value });
  }
  const active = root.ownerDocument.activeElement;
  let focus = null;
  if (active && active !== root && root.contains(active)) {
    const key = elementKey(root, active);
    if (key) focus = { key, caret: caretOf(active) };
  } else if (pendingFocus) {
    focus = pendingFocus;
  }
  return { fields, focus };
}

// Asked by the redraw before it updates a kept field from the new markup: the
// new markup takes the field's current value (or the emptiness a handler
// asked for), so the element is left as the user has it, caret included.
export function keepTyping(fromEl, toEl) {
  if (!(fromEl instanceof HTMLInputElement || fromEl instanceof HTMLTextAreaElement)) return true;
  const key = fieldKey(fromEl);
  if (!key || fromEl.type !== toEl.type) return true;
  if (fromEl.type === 'checkbox' || fromEl.type === 'radio') toEl.checked = fromEl.checked;
  else toEl.value = forgotten.has(key) ? '' : fromEl.value;
  return true;
}

export function restoreView(root, kept) {
  if (!kept) {
    forgotten.clear();
    pendingFocus = null;
    return;
  }
  for (const el of root.querySelectorAll('input, textarea, select')) {
    const key = fieldKey(el);
    if (!key || !kept.fields.has(key)) continue;
    const old = kept.fields.get(key);
    // Only fields the redraw has made anew need their values back; writing
    // to a kept one would move its caret.
    if (forgotten.has(key)) {
      if ('value' in old && el.value !== '') el.value = '';
      continue;
    }
    if ('checked' in old) {
      if (el.checked !== old.checked) el.checked = old.checked;
    } else if (el.value !== old.value) el.value = old.value;
  }
  forgotten.clear();
  pendingFocus = null;
  if (!kept.focus) return;
  const target = select(root, kept.focus.key.selector)[kept.focus.key.index];
  if (!target || target === target.ownerDocument.activeElement) return;
  if (target.disabled) {
    pendingFocus = kept.focus;
    return;
  }
  target.focus({ preventScroll: true });
  const caret = kept.focus.caret;
  if (caret && caret.start !== null && target.value !== undefined) {
    const length = target.value.length;
    try {
      target.setSelectionRange(Math.min(caret.start, length), Math.min(caret.end, length), caret.direction);
    } catch {
      // Not every field type has a caret to place.
    }
  }
}
