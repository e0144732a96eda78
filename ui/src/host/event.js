// Subscription to host events.
import { invoke, transformCallback } from './core.js';

export async function listen(event, handler) {
  const id = transformCallback(handler);
  const eventId = await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: id });
  return async () => {
    window.hostEventRegistry?.unregisterListener(event, eventId);
    await invoke('plugin:event|unlisten', { event, eventId });
  };
}
