// Measures how long `render` takes to redraw the home screen (40 history
// points, 11 bests) in headless chromium, using a production build of the
// page's own modules: with nothing changed (the target figure) and with the
// chosen mode switched before each redraw. Run from the repository root: node bench/page-render.mjs
import http from 'node:http';
import { readFile, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, extname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const root = fileURLToPath(new URL('..', import.meta.url));
const uiDir = join(root, 'ui');
const require = createRequire(join(uiDir, 'package.json'));
const { build } = await import(require.resolve('vite'));
const { chromium } = require('playwright-core');

const RUNS = Number(process.env.BENCH_RUNS || 300);
const outDir = await mkdtemp(join(tmpdir(), 'ov-bench-'));

// Rank badges come from the service; the bench server stands in for it, so
// the badges load and stay cached the way they do in the program.
const badge = await readFile(join(uiDir, 'assets/brand/favicon.png'));
const page = `<!doctype html><html lang="pt-BR"><head><meta charset="UTF-8"><link rel="stylesheet" href="./style.css"></head>
<body><div id="app"></div><script type="module" src="./bench.js"></script></body></html>`;
const TYPES = { '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };
const server = http.createServer(async (req, res) => {
  const path = new URL(req.url, 'http://x').pathname;
  if (path === '/' || path === '/index.html') return res.writeHead(200, { 'Content-Type': 'text/html' }).end(page);
  if (/^\/assets\/ranks\/\d+\.png$/.test(path)) {
    return res.writeHead(200, { 'Content-Type': 'image/png', 'Cache-Control': 'max-age=3600' }).end(badge);
  }
  try {
    const body = await readFile(join(outDir, path.replace(/\.\.+/g, '')));
    res.writeHead(200, { 'Content-Type': TYPES[extname(path)] || 'application/octet-stream' }).end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const origin = `http://127.0.0.1:${server.address().port}`;

// A normal (not library) build of the bench entry, so the pictures stay
// separate files as in the program instead of inlined data addresses.
process.env.OSTREVIN_SERVICE_ORIGIN = origin;
await build({
  root: uiDir,
  configFile: join(uiDir, 'vite.config.js'),
  logLevel: 'warn',
  build: {
    outDir,
    emptyOutDir: true,
    rollupOptions: {
      input: join(root, 'bench/page-render-entry.js'),
      output: {
        entryFileNames: 'bench.js',
        assetFileNames: (asset) => ((asset.names?.[0] ?? asset.name ?? '').endsWith('.css') ? 'style.css' : 'assets/[name]-[hash][extname]'),
      },
    },
  },
});

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  // The style sheet imports web fonts; nothing outside loopback is reachable
  // here, so fail those look-ups at once instead of waiting on them.
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
});
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const tab = await context.newPage();
  await tab.goto(`${origin}/`);
  await tab.waitForLoadState('networkidle');
  await tab.waitForFunction(() => window.__bench);
  const result = await tab.evaluate((runs) => {
    const { state, render, renderScreen } = window.__bench;
    const modes = ['gridshot', 'peek', 'flash', 'sixshot', 'tracking', 'flick', 'precision', 'strafepeek', 'holdangle', 'retake', 'defend'];
    const start = Date.UTC(2026, 0, 1);
    Object.assign(state, {
      screen: 'home',
      token: 'bench',
      user: { nickname: 'bench_user', premium: false, avatarUrl: '' },
      bests: modes.map((modeId, i) => ({ modeId, score: 1000 + i * 37, rankId: 3 + i * 2 })),
      selectedModeId: 'gridshot',
      history: Array.from({ length: 40 }, (_, i) => ({ at: new Date(start + i * 36e5 * 7).toISOString(), score: 900 + ((i * 53) % 300), rankId: 10 + (i % 8) })),
    });
    const median = (xs) => {
      const s = [...xs].sort((a, b) => a - b);
      return s[Math.floor(s.length / 2)];
    };
    for (let i = 0; i < 30; i++) render();
    const plain = [];
    for (let i = 0; i < runs; i++) {
      const t0 = performance.now();
      render();
      plain.push(performance.now() - t0);
    }
    const markup = [];
    for (let i = 0; i < runs; i++) {
      const t0 = performance.now();
      renderScreen();
      markup.push(performance.now() - t0);
    }
    const withLayout = [];
    for (let i = 0; i < Math.min(runs, 100); i++) {
      const t0 = performance.now();
      render();
      void document.getElementById('app').offsetHeight;
      withLayout.push(performance.now() - t0);
    }
    // A redraw that has something to change: the chosen mode flips between
    // two, which redraws the pills, the chart and the figures.
    const switched = [];
    const switchedLayout = [];
    for (let i = 0; i < runs; i++) {
      state.selectedModeId = i % 2 ? 'gridshot' : 'peek';
      const t0 = performance.now();
      render();
      const t1 = performance.now();
      void document.getElementById('app').offsetHeight;
      switched.push(t1 - t0);
      switchedLayout.push(performance.now() - t0);
    }
    state.selectedModeId = 'gridshot';
    render();
    return {
      medianSwitched: median(switched),
      medianSwitchedLayout: median(switchedLayout),
      median: median(plain),
      p90: [...plain].sort((a, b) => a - b)[Math.floor(plain.length * 0.9)],
      medianWithLayout: median(withLayout),
      medianMarkup: median(markup),
      nodes: document.getElementById('app').querySelectorAll('*').length,
    };
  }, RUNS);
  // Wall-clock figures suffer when the machine is busy; the renderer main
  // thread's own CPU time over a batch of renders does not.
  const cdp = await context.newCDPSession(tab);
  await cdp.send('Performance.enable');
  const threadTime = async () => (await cdp.send('Performance.getMetrics')).metrics.find((x) => x.name === 'ThreadTime')?.value;
  const cpuBefore = await threadTime();
  await tab.evaluate((runs) => {
    for (let i = 0; i < runs; i++) window.__bench.render();
  }, RUNS);
  const cpuAfter = await threadTime();
  const cpuPerRender = cpuBefore === undefined || cpuAfter === undefined ? null : ((cpuAfter - cpuBefore) * 1000) / RUNS;

  console.log(`home render (40 points, 11 bests), ${RUNS} runs in chromium`);
  if (cpuPerRender !== null) console.log(`  mean main-thread CPU per render: ${cpuPerRender.toFixed(3)} ms`);
  console.log(`  median render:            ${result.median.toFixed(3)} ms  (target < 2 ms)`);
  console.log(`  p90 render:               ${result.p90.toFixed(3)} ms`);
  console.log(`  median markup text only:  ${result.medianMarkup.toFixed(3)} ms`);
  console.log(`  median render + layout:   ${result.medianWithLayout.toFixed(3)} ms`);
  console.log(`  median render, mode switched:          ${result.medianSwitched.toFixed(3)} ms`);
  console.log(`  median render + layout, mode switched: ${result.medianSwitchedLayout.toFixed(3)} ms`);
  console.log(`  elements drawn:           ${result.nodes}`);
  // The pictures must really load (a broken badge is fetched again on every
  // render and would cost more than the program pays).
  await tab.waitForTimeout(200);
  const images = await tab.evaluate(() => [...document.querySelectorAll('#app img')].map((img) => [img.src, img.complete && img.naturalWidth > 0]));
  console.log(`  pictures shown:           ${images.filter(([, ok]) => ok).length} of ${images.length}`);
  for (const [src, ok] of images) if (!ok) console.log(`    not shown: ${src}`);
} finally {
  await browser.close();
  server.close();
  await rm(outDir, { recursive: true, force: true });
}
