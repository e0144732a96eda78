// The production build is what the host embeds and serves by exact path, so
// check the built document and style sheet rather than their sources.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { build } from 'vite';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const uiDir = fileURLToPath(new URL('..', import.meta.url));
let outDir;
let html;
let css;
let script;

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), 'ov-doc-'));
  await build({
    root: uiDir,
    configFile: join(uiDir, 'vite.config.js'),
    logLevel: 'silent',
    build: { outDir, emptyOutDir: true },
  });
  html = readFileSync(join(outDir, 'index.html'), 'latin1');
  const sheet = readdirSync(join(outDir, 'assets')).find((f) => f.endsWith('.css'));
  css = readFileSync(join(outDir, 'assets', sheet), 'utf8');
  const entry = readdirSync(join(outDir, 'assets')).find((f) => /^index-.*\.js$/.test(f));
  script = readFileSync(join(outDir, 'assets', entry), 'utf8');
}, 60000);

afterAll(() => {
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

describe('built document', () => {
  it('ends every line with CRLF', () => {
    expect(html.endsWith('\r\n')).toBe(true);
    expect(html.replace(/\r\n/g, '')).not.toMatch(/[\r\n]/);
  });

  it('carries the head the launcher relies on', () => {
    const expected = [
      '<html lang="pt-BR">',
      '<meta charset="UTF-8" />',
      '<meta name="viewport" content="width=device-width, initial-scale=1.0" />',
      '<meta name="color-scheme" content="dark" />',
      '<title>Ostrevin</title>',
      '<link rel="icon" type="image/png" sizes="64x64" href="./assets/brand/favicon.png" />',
      '<link rel="icon" type="image/png" sizes="32x32" href="./assets/brand/favicon.png" />',
      '<link rel="shortcut icon" href="./assets/brand/favicon.png" />',
      '<link rel="apple-touch-icon" href="./assets/brand/logo.png" />',
      '<div id="app"></div>',
    ];
    for (const piece of expected) expect(html).toContain(piece);
    expect(html).toMatch(/<script type="module" crossorigin src="\.\/assets\/index-[\w-]+\.js"><\/script>/);
    expect(html).toMatch(/<link rel="stylesheet" crossorigin href="\.\/assets\/index-[\w-]+\.css">/);
    expect(html).not.toMatch(/<link\s{2,}|vite-ignore/);
  });

  // The content policy refuses inline scripts and styles and every other host.
  it('has no inline script or style and names no other host', () => {
    expect(html).not.toMatch(/<script(?![^>]*\ssrc=)[^>]*>/);
    expect(html).not.toMatch(/<style|\sstyle=|\son\w+=/i);
    expect(html).not.toMatch(/(?:https?:)?\/\/[a-z0-9.-]+\.[a-z]{2,}/i);
  });

  it('keeps the brand pictures under their own names', () => {
    expect(readdirSync(join(outDir, 'assets', 'brand')).sort()).toEqual(['favicon.png', 'hero-bg.png', 'logo.png']);
    expect(pngSize(join(outDir, 'assets', 'brand', 'hero-bg.png'))).toEqual([1214, 1295]);
    expect(pngSize(join(outDir, 'assets', 'brand', 'logo.png'))).toEqual([1024, 1024]);
  });

  // The script names only the sized copies, each of which must be in the
  // build at the width its srcset entry claims (1x and 2x of the drawn size).
  it.each([
    ['logo', [[72, 72], [144, 144]]],
    ['hero-bg', [[520, 555], [1040, 1109]]],
  ])('ships the %s in copies at the sizes the page draws it', (name, sizes) => {
    const named = [...script.matchAll(new RegExp(`${name}-(\\d+)-[\\w-]+\\.png`, 'g'))].map((m) => m[0]);
    expect(new Set(named).size).toBe(sizes.length);
    for (const file of new Set(named)) {
      const [width, height] = pngSize(join(outDir, 'assets', file));
      expect(sizes).toContainEqual([width, height]);
      expect(file.startsWith(`${name}-${width}-`)).toBe(true);
    }
    expect(script).not.toMatch(new RegExp(`["\`/]${name}-[\\w-]{8}\\.png`));
  });
});

// Width and height from a PNG's header chunk.
function pngSize(file) {
  const bytes = readFileSync(file);
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

describe('built style sheet', () => {
  it('takes every font from a WOFF2 file of the build, with its licence, nothing from another host', () => {
    expect(css).not.toMatch(/@import/);
    const urls = [...css.matchAll(/url\(\s*["']?([^"')]+)/g)].map((m) => m[1]);
    expect(urls.length).toBeGreaterThan(0);
    for (const url of urls) {
      expect(url).toMatch(/^\.\/[\w-]+\.woff2$/);
      expect(existsSync(join(outDir, 'assets', url))).toBe(true);
    }
    for (const name of ['sora', 'orbitron']) {
      expect(readFileSync(join(outDir, 'assets', 'fonts', `${name}-OFL.txt`), 'utf8')).toContain('SIL Open Font License');
    }
    const families = new Set([...css.matchAll(/@font-face\{[^}]*font-family:\s*["']?(\w+)/g)].map((m) => m[1]));
    expect([...families].sort()).toEqual(['Orbitron', 'Sora']);
  });

  it('keeps every theme property its rules use', () => {
    const root = /:root\{([^}]*)\}/.exec(css)?.[1] ?? '';
    const defined = new Set([...root.matchAll(/(--[\w-]+):/g)].map((m) => m[1]));
    const used = new Set([...css.matchAll(/var\((--[\w-]+)/g)].map((m) => m[1]));
    expect(used.size).toBeGreaterThan(0);
    for (const name of used) expect(defined.has(name), name).toBe(true);
  });
});
