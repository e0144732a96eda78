import { defineConfig } from 'vite';
import { readFileSync, existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { join } from 'node:path';
import { sizedPictures } from './sized-pictures.js';
import { projectVersion } from './project-version.js';

// The host's CMake build passes its settings through the environment, so the
// page and the program never carry two copies of them.
const serviceOrigin = process.env.OSTREVIN_SERVICE_ORIGIN || 'https://localhost:8443';
const clientVersion = projectVersion();

const brandDir = fileURLToPath(new URL('./assets/brand/', import.meta.url));
const BRAND_FILES = ['logo.png', 'hero-bg.png', 'favicon.png'];

// The document's icons point at ./assets/brand/*.png and the host serves those
// paths by name, so they must reach dist/ under their own names: Vite would
// otherwise hash them like any other asset. The script itself draws sized
// copies of the logo and the hero (sized-pictures.js), not these files.
function brandFiles() {
  return {
    name: 'ostrevin-brand-files',
    transformIndexHtml: {
      order: 'pre',
      handler(html) {
        return html.replace(/<link\b(?=[^>]*\shref="\.\/assets\/brand\/)/g, '<link vite-ignore');
      },
    },
    generateBundle() {
      if (!existsSync(brandDir)) return;
      for (const name of BRAND_FILES) {
        if (!existsSync(join(brandDir, name))) continue;
        this.emitFile({ type: 'asset', fileName: `assets/brand/${name}`, source: readFileSync(join(brandDir, name)) });
      }
    },
  };
}

// The page's faces are OFL fonts, whose licence must travel with them: each
// package's licence goes into the build beside the font files.
const FONT_PACKAGES = ['sora', 'orbitron'];

function fontLicences() {
  return {
    name: 'ostrevin-font-licences',
    generateBundle() {
      for (const name of FONT_PACKAGES) {
        const licence = fileURLToPath(new URL(`./node_modules/@fontsource/${name}/LICENSE`, import.meta.url));
        this.emitFile({ type: 'asset', fileName: `assets/fonts/${name}-OFL.txt`, source: readFileSync(licence) });
      }
    },
  };
}

// The shipped document has CRLF line ends, whatever the checkout uses. Runs
// after Vite has injected its script and style tags, so those lines get them
// too; it also drops the blank left where the brand links' marker was removed.
function documentLineEnds() {
  return {
    name: 'ostrevin-document-line-ends',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        return html.replace(/<link\s{2,}/g, '<link ').replace(/\r?\n/g, '\r\n');
      },
    },
  };
}

export default defineConfig({
  base: './',
  define: {
    __SERVICE_ORIGIN__: JSON.stringify(serviceOrigin),
    __CLIENT_VERSION__: JSON.stringify(clientVersion),
  },
  plugins: [
    brandFiles(),
    fontLicences(),
    sizedPictures({
      sourceDir: brandDir,
      cacheDir: fileURLToPath(new URL('./node_modules/.cache/sized-pictures/', import.meta.url)),
    }),
    documentLineEnds(),
  ],
  build: {
    outDir: 'dist',
    assetsInlineLimit: 0,
  },
  test: {
    include: ['src/**/*.test.js', 'tests/**/*.test.js'],
  },
});
