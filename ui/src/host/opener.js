// The host's URL opener: the user's default handler for the address.
import { invoke } from './core.js';

export function openUrl(url) {
  return invoke('plugin:opener|open_url', { url });
}
