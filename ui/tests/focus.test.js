// @vitest-environment jsdom
// Keyboard and screen-reader behaviour of the redrawn screens: where focus
// lands, what the controls tell assistive technology, the dialog's hold on
// focus.
import { describe, it, expect, beforeEach } from 'vitest';
import { state, resetState, render, navigate } from '../src/state.js';
import '../src/router.js';
import { resetFocusTracking } from '../src/focus.js';
import { elementKey } from '../src/preserve.js';
import { removeHost } from './fakes.js';

beforeEach(() => {
  document.body.innerHTML = '<div id="app"></div>';
  resetState({ token: 't', user: { nickname: 'zed', premium: false }, bests: [{ modeId: 'peek', score: 5 }, { modeId: 'flick', score: 3 }] });
  resetFocusTracking();
  localStorage.clear();
  removeHost();
});

const $ = (sel) => document.querySelector(`#app ${sel}`);
const focused = () => document.activeElement;
const key = (el, name, extra = {}) => el.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true, ...extra }));

describe('focus on a new screen', () => {
  it.each([
    ['login', 'input[name="login"]'],
    ['register', 'input[name="nickname"]'],
    ['forgot', 'input[name="login"]'],
    ['home', '#play-btn'],
    ['profile', '.nav-pill[data-go="profile"]'],
    ['settings', '.nav-pill[data-go="settings"]'],
  ])('%s starts on %s', (screen, selector) => {
    navigate(screen);
    expect(focused()).toBe($(selector));
  });

  it('the splash screen takes no focus, and a disabled play button is not forced', () => {
    navigate('splash');
    expect(focused()).toBe(document.body);
    state.opening = true;
    navigate('home');
    expect(focused()).toBe(document.body);
  });

  it('a redraw of the same screen keeps the focused control, also among look-alikes', () => {
    navigate('home');
    $('.evo-pill[data-mode="flick"]').focus();
    render();
    expect(focused()).toBe($('.evo-pill[data-mode="flick"]'));
    navigate('profile');
    const chip = $('.user-chip');
    chip.focus();
    render();
    expect(focused()).toBe($('.user-chip'));
    state.bests = [{ modeId: 'a"]\n[x', score: 1 }];
    navigate('home');
    $('.evo-pill').focus();
    expect(() => render()).not.toThrow();
  });
});

// One rule finds a control again in a new drawing of the same markup, for
// keeping its focus, its value and its caret alike.
describe('keying a control across redraws', () => {
  const markup =
    '<form id="f"><input name="login"><input name="password"><button type="button" data-toggle-pass="password">o</button>' +
    '<button type="submit">go</button></form>' +
    '<form id="g"><input name="login"><button type="submit">go</button></form>' +
    '<button class="evo-pill" data-mode="a">a</button><button class="evo-pill" data-mode="a">a again</button>' +
    '<button data-mode=\'q"\\]\r\n[x\'>odd</button><button id="play">play</button>' +
    '<button class="plain">no key</button><p>text</p>';
  const drawing = () => {
    const root = document.createElement('div');
    root.innerHTML = markup;
    return root;
  };

  it('finds every keyed control at the same place in a new drawing, and keys nothing else', () => {
    const before = drawing();
    const after = drawing();
    const all = (root) => [...root.querySelectorAll('*')];
    all(before).forEach((el, i) => {
      const found = elementKey(before, el);
      if (el.matches('.plain, p')) {
        expect(found, el.outerHTML).toBeNull();
        return;
      }
      expect(found, el.outerHTML).not.toBeNull();
      expect(after.querySelectorAll(found.selector)[found.index], el.outerHTML).toBe(all(after)[i]);
    });
  });
});

describe('sign-in tabs', () => {
  const tabs = () => [...document.querySelectorAll('#app [role="tab"]')].map((t) => [t.id, t.getAttribute('aria-selected'), t.tabIndex]);

  it('are a tab list with one selected tab stop that controls the form', () => {
    navigate('login');
    expect(tabs()).toEqual([
      ['tab-login', 'true', 0],
      ['tab-register', 'false', -1],
    ]);
    expect($('#tab-login').getAttribute('aria-controls')).toBe('login-form');
    expect($('#login-form').getAttribute('aria-labelledby')).toBe('tab-login');
  });

  it.each([
    ['ArrowRight', 'login', 'register'],
    ['ArrowLeft', 'login', 'register'],
    ['End', 'login', 'register'],
    ['Home', 'register', 'login'],
    ['ArrowDown', 'register', 'login'],
  ])('%s from %s selects %s and keeps focus on the tabs', (name, from, to) => {
    navigate(from);
    $(`#tab-${from}`).focus();
    key($(`#tab-${from}`), name);
    expect(state.screen).toBe(to);
    expect(focused()).toBe($(`#tab-${to}`));
    expect($(`#tab-${to}`).getAttribute('aria-selected')).toBe('true');
  });

  it('Home on the first tab changes nothing', () => {
    navigate('login');
    $('#tab-login').focus();
    key($('#tab-login'), 'Home');
    expect(state.screen).toBe('login');
  });
});

describe('states for assistive technology', () => {
  it('menu, mode pills and language buttons say which is current', () => {
    navigate('settings');
    expect([...document.querySelectorAll('#app .nav-pill')].map((b) => b.getAttribute('aria-current'))).toEqual([null, null, 'page']);
    expect([...document.querySelectorAll('#app .lang-btn')].map((b) => b.getAttribute('aria-pressed'))).toEqual(['true', 'false', 'false']);
    expect($('.lang-row').getAttribute('aria-labelledby')).toBe('lang-caption');
    navigate('home');
    expect([...document.querySelectorAll('#app .evo-pill')].map((b) => b.getAttribute('aria-pressed'))).toEqual(['true', 'false']);
  });

  it('the password toggle reports whether the password shows', () => {
    navigate('login');
    const toggle = $('.password-toggle');
    expect(toggle.getAttribute('aria-pressed')).toBe('false');
    toggle.click();
    expect(toggle.getAttribute('aria-pressed')).toBe('true');
    toggle.click();
    expect(toggle.getAttribute('aria-pressed')).toBe('false');
  });

  it.each([
    ['a sign-in error', { screen: 'login', formError: 'x' }, '#form-error', 'alert'],
    ['the recovery confirmation', { screen: 'forgot', formNotice: 'ok' }, '#form-error', 'status'],
    ['a play error', { screen: 'home', playError: 'x' }, '.launcher-card .asplit-msg', 'alert'],
    ['the settings notice', { screen: 'settings', formNotice: 'ok' }, '.content-card .asplit-msg', 'status'],
    ['a failed update check', { screen: 'settings' }, '.content-card .asplit-msg', 'alert'],
    ['the splash status', { screen: 'splash' }, '.brand-tag', 'status'],
  ])('%s is announced', (_, fields, selector, role) => {
    Object.assign(state, fields);
    render();
    expect($(selector).getAttribute('role')).toBe(role);
  });

  it('opening the game is announced without changing the visible line', () => {
    state.screen = 'home';
    state.opening = true;
    render();
    const line = $('.launcher-card .asplit-msg');
    expect(line.getAttribute('role')).toBe('status');
    expect(line.querySelector('.visually-hidden').textContent).toBe('Abrindo…');
  });
});

describe('routine dialog', () => {
  beforeEach(() => navigate('home'));

  it('takes focus, makes the screen behind it inert and gives focus back on close', () => {
    $('#routine-btn').focus();
    $('#routine-btn').click();
    expect(focused()).toBe($('#hub-modal-close'));
    const section = $('.launcher-screen');
    const inert = [...section.children].map((el) => [el.className, el.hasAttribute('inert')]);
    expect(inert).toEqual([
      ['launcher-layout', true],
      ['hub-modal', false],
    ]);
    expect($('#hub-modal-backdrop').tabIndex).toBe(-1);
    $('#hub-modal-close').click();
    expect(state.modal).toBeNull();
    expect(focused()).toBe($('#routine-btn'));
    expect($('[inert]')).toBeNull();
  });

  it('keeps Tab inside, both ways, and no key closes it', () => {
    $('#routine-btn').click();
    const stops = ['#hub-modal-x', '#hub-modal-close', '#hub-modal-premium'].map($);
    stops[2].focus();
    key(stops[2], 'Tab');
    expect(focused()).toBe(stops[0]);
    key(stops[0], 'Tab', { shiftKey: true });
    expect(focused()).toBe(stops[2]);
    stops[1].focus();
    expect(key(stops[1], 'Tab')).toBe(true);
    for (const name of ['Escape', 'Enter', 'Backspace']) key(stops[1], name);
    expect(state.modal).toBe('premium');
  });

  it('a redraw while open keeps focus where it was inside the dialog', () => {
    $('#routine-btn').click();
    $('#hub-modal-x').focus();
    render();
    expect(focused()).toBe($('#hub-modal-x'));
  });
});

describe('first-time home', () => {
  it.each([
    ['no bests and no runs', [], [], true],
    ['bests but no runs of the selected mode', [{ modeId: 'peek', score: 1 }], [], false],
    ['runs but no best yet', [], [{ score: 3 }], false],
  ])('%s', (_, bests, history, firstRun) => {
    Object.assign(state, { screen: 'home', bests, history });
    render();
    expect(Boolean($('.evo-first'))).toBe(firstRun);
    expect(Boolean($('.evo-recent'))).toBe(!firstRun);
    expect($('#evo-chart').textContent).toBe(history.length ? '3' + '—' : 'Jogue uma partida para ver o gráfico');
  });
});
