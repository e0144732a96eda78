import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

// The program's version is CMake's project version. CMake's page build passes
// it in OSTREVIN_CLIENT_VERSION; a build outside CMake (the unit tests, the
// development server, the page's own end-to-end run) reads the same line.
export function projectVersion() {
  if (process.env.OSTREVIN_CLIENT_VERSION) return process.env.OSTREVIN_CLIENT_VERSION;
  const cmake = readFileSync(fileURLToPath(new URL('../CMakeLists.txt', import.meta.url)), 'utf8');
  const found = /^project\(\s*\S+\s+VERSION\s+([0-9][0-9A-Za-z.+-]*)/m.exec(cmake);
  if (!found) throw new Error('CMakeLists.txt names no project version');
  return found[1];
}
