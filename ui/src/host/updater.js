// The host's updater service: a check answers null or the metadata of a
// pending update, which the host keeps under a resource number.
import { invoke, Channel, Resource } from './core.js';

export class Update extends Resource {
  constructor(metadata) {
    super(metadata.rid);
    this.currentVersion = metadata.currentVersion;
    this.version = metadata.version;
    this.date = metadata.date;
    this.body = metadata.body;
    this.rawJson = metadata.rawJson;
  }

  async downloadAndInstall(onEvent) {
    const channel = new Channel(onEvent);
    // The channel travels as its text form so any transport can carry it.
    await invoke('plugin:updater|download_and_install', { rid: this.rid, onEvent: String(channel) });
  }
}

export async function check() {
  const metadata = await invoke('plugin:updater|check', {});
  if (metadata === null || metadata === undefined) return null;
  if (typeof metadata !== 'object' || Array.isArray(metadata)) throw new Error('malformed update answer');
  return new Update(metadata);
}
