import { defineConfig } from 'vite';

// The host's CMake build passes its settings through the environment, so the
// page and the program never carry two copies of them.
const serviceOrigin = process.env.OSTREVIN_SERVICE_ORIGIN || 'https://localhost:8443';
const clientVersion = process.env.OSTREVIN_CLIENT_VERSION || '0.1.10';

export default defineConfig({
  base: './',
  define: {
    __SERVICE_ORIGIN__: JSON.stringify(serviceOrigin),
    __CLIENT_VERSION__: JSON.stringify(clientVersion),
  },
  build: {
    outDir: 'dist',
    assetsInlineLimit: 0,
  },
  test: {
    include: ['src/**/*.test.js', 'tests/**/*.test.js'],
  },
});
