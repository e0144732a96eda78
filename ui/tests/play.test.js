// @vitest-environment jsdom
import { describe, it, expect, beforeEach } from 'vitest';
import { state, resetState } from '../src/state.js';
import { openGame, onGameClosed, listenForGameClosed } from '../src/play.js';
import { installHost, removeHost, installService } from './fakes.js';
import { serviceOrigin } from '../src/config.js';

beforeEach(() => {
  resetState();
  removeHost();
});

describe('openGame gates', () => {
  it('without a token goes to sign-in and leaves the host alone', async () => {
    const host = installHost({ open_game_window: () => null });
    state.screen = 'home';
    await openGame();
    expect(state.screen).toBe('login');
    expect(host.calls).toHaveLength(0);
  });

  it('with a known update not being installed goes home', async () => {
    const host = installHost({ open_game_window: () => null });
    Object.assign(state, { token: 't', screen: 'settings' });
    state.updateStatus.available = true;
    await openGame();
    expect(state.screen).toBe('home');
    expect(host.calls).toHaveLength(0);
  });

  it('while an update downloads the gate does not apply', async () => {
    const host = installHost({ open_game_window: () => null });
    Object.assign(state, { token: 't' });
    Object.assign(state.updateStatus, { available: true, progress: 'Baixando atualização…' });
    await openGame();
    expect(host.cmds()).toEqual(['open_game_window']);
  });

  it('a second click while opening is ignored; the flag is read at call time', async () => {
    let answer;
    const host = installHost({ open_game_window: () => new Promise((r) => (answer = r)) });
    Object.assign(state, { token: 'a+b/c=', performanceMode: false, playError: 'old' });
    const first = openGame();
    await openGame();
    await new Promise((r) => setTimeout(r, 0));
    expect(host.calls).toHaveLength(1);
    expect(host.calls[0].args).toEqual({
      bridgeUrl: `${serviceOrigin}/api/auth/desktop-bridge?token=a%2Bb%2Fc%3D&next=%2F%3Fdesktop%3D1`,
      performanceMode: false,
    });
    expect(state.playError).toBe('');
    answer(null);
    await first;
    expect(state.opening).toBe(false);
  });

  it.each([
    ['host text', () => Promise.reject('window <failed>'), 'window <failed>'],
    ['no host', null, 'host bridge unavailable'],
  ])('a failure (%s) returns home with its message', async (_, handler, message) => {
    if (handler) installHost({ open_game_window: handler });
    Object.assign(state, { token: 't', screen: 'profile' });
    await openGame();
    expect(state).toMatchObject({ screen: 'home', opening: false, playError: message });
  });
});

describe('game-closed', () => {
  it('returns home, clears the play state and reloads the figures', async () => {
    const reqs = installService({ 'GET /api/auth/me': () => ({ body: { user: { nickname: 'n' }, bests: [] } }) });
    let handlerId;
    const host = installHost({
      'plugin:event|listen': ({ event, handler, target }) => {
        expect(event).toBe('game-closed');
        expect(target).toEqual({ kind: 'Any' });
        handlerId = handler;
        return 1;
      },
    });
    const deliver = () => host.callbacks.get(handlerId)({ event: 'game-closed', payload: null, id: 1 });
    await listenForGameClosed();
    Object.assign(state, { token: 't', screen: 'settings', opening: true, playError: 'x' });
    deliver();
    expect(state).toMatchObject({ screen: 'home', opening: false, playError: '' });
    await new Promise((r) => setTimeout(r, 0));
    expect(reqs.map((r) => r.path)).toEqual(['/api/auth/me']);
  });

  it('a failed subscription is ignored', async () => {
    installHost({});
    await expect(listenForGameClosed()).resolves.toBeUndefined();
  });

  it('onGameClosed ignores a failing reload', async () => {
    installService({ 'GET /api/auth/me': () => ({ status: 500 }) });
    Object.assign(state, { token: 't', user: { nickname: 'keep' } });
    onGameClosed();
    await new Promise((r) => setTimeout(r, 0));
    expect(state.user).toEqual({ nickname: 'keep' });
  });
});
