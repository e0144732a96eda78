// The web engine as the running host reports it (name and version, GPU or CPU
// painting, whether its web processes are sandboxed): a read-only text the
// host defines before the page's scripts run.
export function engineLine() {
  const line = globalThis.hostEngine;
  return typeof line === 'string' && line !== '' ? line : '—';
}
