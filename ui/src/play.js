// "Open": start the service's web game in the game window, signed in.
import { serviceOrigin } from './config.js';
import { state, render, navigate } from './state.js';
import { hostInvoke, loadEvent } from './host.js';
import { loadProfile } from './api.js';

// The address carries the session token: that is how the game window signs
// in. It must never be logged.
export function bridgeAddress(token, origin = serviceOrigin) {
  return `${origin}/api/auth/desktop-bridge?token=${encodeURIComponent(token)}&next=%2F%3Fdesktop%3D1`;
}

export async function openGame() {
  if (!state.token) {
    navigate('login');
    return;
  }
  const status = state.updateStatus;
  if (status.available && !status.progress) {
    navigate('home');
    return;
  }
  if (state.opening) return;
  state.opening = true;
  state.playError = '';
  render();
  try {
    await hostInvoke('open_game_window', { bridgeUrl: bridgeAddress(state.token), performanceMode: state.performanceMode });
  } catch (failure) {
    state.playError = failure instanceof Error ? failure.message : String(failure);
    state.opening = false;
    navigate('home');
    return;
  }
  // The launcher window is hidden now; "game-closed" draws it again.
  state.opening = false;
}

export function onGameClosed() {
  state.opening = false;
  state.playError = '';
  navigate('home');
  loadProfile().catch(() => {});
}

export async function listenForGameClosed() {
  try {
    const events = await loadEvent();
    await events.listen('game-closed', () => onGameClosed());
  } catch {
    // Without the subscription the page simply stays where it is.
  }
}
