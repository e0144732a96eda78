// On-demand loaders for the host interfaces: each becomes its own chunk and is
// fetched the first time a screen needs it. A failure to load rejects with an
// Error, which callers treat like a failure of the step that needed it.

export const loadCore = () => import('./host/core.js');
export const loadEvent = () => import('./host/event.js');
export const loadOpener = () => import('./host/opener.js');
export const loadUpdater = () => import('./host/updater.js');
export const loadProcess = () => import('./host/process.js');

export async function hostInvoke(cmd, args = {}) {
  const core = await loadCore();
  return core.invoke(cmd, args);
}

// A web address in the desktop's default browser; where the host cannot be
// reached (a page outside the program), a new browser window.
export async function openExternal(url) {
  try {
    const opener = await loadOpener();
    await opener.openUrl(url);
  } catch {
    window.open(url, '_blank');
  }
}
