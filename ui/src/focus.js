// Keyboard focus across redraws. A new screen replaces all elements, and a
// redraw may replace the focused one, so focus would otherwise fall back to
// the document body: a screen that has just appeared gets focus on the
// control the user starts with, an open dialog holds focus and keeps the
// screen behind it out of reach, and a closed dialog hands focus back to the
// button that opened it.

import { elementKey, select } from './preserve.js';

// The control each screen starts on. The menu screens start on their own
// entry in the side menu, which also tells a screen reader where it is.
export const START_CONTROL = {
  login: 'input[name="login"]',
  register: 'input[name="nickname"]',
  forgot: 'input[name="login"]',
  home: '#play-btn',
  profile: '.main-nav [aria-current="page"]',
  settings: '.main-nav [aria-current="page"]',
};

const DIALOG = '[role="dialog"][aria-modal="true"]';
// The dialog's safe way out comes first: it never opens anything.
const DIALOG_START = '#hub-modal-close';
const DIALOG_OPENER = '#routine-btn';
const TABBABLE = 'button:not([disabled]):not([tabindex="-1"]), input:not([disabled]):not([tabindex="-1"]), a[href], [tabindex="0"]';

let drawn = { screen: null, modal: null };
let requested = null;

// The next draw focuses this element instead of the screen's start (the tab
// that an arrow key has just chosen).
export function requestFocus(selector) {
  requested = selector;
}

// Forget what was drawn before (tests draw many pages in one document).
export function resetFocusTracking() {
  drawn = { screen: null, modal: null };
  requested = null;
}

// How to find the focused control again in the next drawing of the same
// screen (preserve.js's elementKey), or null when nothing in the page has
// focus or nothing tells the focused element apart.
export function captureFocus(app) {
  const active = app.ownerDocument.activeElement;
  if (!active || active === app || !app.contains(active)) return null;
  return elementKey(app, active);
}

function focusFirst(root, target) {
  if (!target) return false;
  const { selector, index = 0 } = typeof target === 'string' ? { selector: target } : target;
  const el = select(root, selector)[index];
  if (!el || el.disabled) return false;
  // Kept by the redraw: focusing again would only scroll it into view.
  if (el !== el.ownerDocument.activeElement) el.focus();
  return true;
}

// While a modal dialog is drawn, everything beside it in its screen is inert:
// no pointer, no Tab stop, nothing for assistive technology.
function markInert(app) {
  const dialog = app.querySelector(DIALOG);
  if (!dialog || !dialog.parentElement) return null;
  for (const sibling of dialog.parentElement.children) {
    if (sibling !== dialog) sibling.setAttribute('inert', '');
  }
  return dialog;
}

// Called after every draw with what captureFocus said before it. A new
// screen or a dialog opening or closing decides where focus goes; otherwise
// the control that had focus keeps it.
export function settleFocus(app, { screen, modal }, kept = null) {
  const before = drawn;
  drawn = { screen, modal };
  const dialog = markInert(app);
  if (requested) {
    const selector = requested;
    requested = null;
    if (focusFirst(app, selector)) return true;
  }
  if (dialog) {
    if (before.modal && before.screen === screen) return focusFirst(dialog, kept);
    return focusFirst(dialog, DIALOG_START) || focusFirst(dialog, TABBABLE);
  }
  if (before.modal && before.screen === screen) return focusFirst(app, DIALOG_OPENER);
  if (before.screen !== screen) return focusFirst(app, START_CONTROL[screen]);
  return focusFirst(app, kept);
}

function tabbables(container) {
  return [...container.querySelectorAll(TABBABLE)].filter((el) => el.tabIndex >= 0 && !el.closest('[inert]'));
}

// Tab and Shift+Tab go round inside an open dialog.
function trapTab(dialog, event) {
  if (event.key !== 'Tab') return;
  const stops = tabbables(dialog);
  if (stops.length === 0) return;
  const first = stops[0];
  const last = stops[stops.length - 1];
  const active = dialog.ownerDocument.activeElement;
  if (!dialog.contains(active) || (event.shiftKey && active === first) || (!event.shiftKey && active === last)) {
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  }
}

const TAB_KEYS = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

// A tab list moves with the arrow keys (wrapping), Home and End; the chosen
// tab is activated at once, as its screen has nothing to lose.
function moveTab(tab, event) {
  const list = tab.closest('[role="tablist"]');
  if (!list) return;
  const tabs = [...list.querySelectorAll('[role="tab"]')];
  const here = tabs.indexOf(tab);
  let next;
  if (event.key in TAB_KEYS) next = (here + TAB_KEYS[event.key] + tabs.length) % tabs.length;
  else if (event.key === 'Home') next = 0;
  else if (event.key === 'End') next = tabs.length - 1;
  else return;
  event.preventDefault();
  const target = tabs[next];
  if (target === tab) return;
  if (target.id) requestFocus(`#${target.id}`);
  target.focus();
  target.click();
}

// Listened for once on the app element, whatever is drawn in it later.
export function listenForKeys(app) {
  app.addEventListener('keydown', (event) => {
    if (!(event.target instanceof Element)) return;
    const dialog = event.target.closest(DIALOG);
    if (dialog && app.contains(dialog)) trapTab(dialog, event);
    const tab = event.target.closest('[role="tab"]');
    if (tab && app.contains(tab)) moveTab(tab, event);
  });
}
