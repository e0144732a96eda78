// The style sheet is the contract for the theme and the layout breakpoints;
// these checks catch the edits that silently change how every screen looks.
import { describe, expect, it } from 'vitest';
import { existsSync, readFileSync } from 'node:fs';

const css = readFileSync(new URL('../src/style.css', import.meta.url), 'utf8');
const withoutComments = css.replace(/\/\*[\s\S]*?\*\//g, '');

function rootProperties() {
  const block = /:root\s*\{([^}]*)\}/.exec(withoutComments);
  expect(block, ':root block').not.toBeNull();
  const props = {};
  for (const decl of block[1].split(';')) {
    const m = /^\s*(--[\w-]+)\s*:\s*([\s\S]*?)\s*$/.exec(decl);
    if (m) props[m[1]] = m[2].replace(/\s+/g, ' ');
  }
  return props;
}

// The faces ship with the program: the launcher asks no other host for them.
describe('fonts', () => {
  const fontsCss = readFileSync(new URL('../src/fonts.css', import.meta.url), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');
  const faces = [...fontsCss.matchAll(/@font-face\s*\{([^}]*)\}/g)].map(([, body]) => ({
    family: /font-family\s*:\s*['"]?([^'";]+)/.exec(body)?.[1],
    weight: Number(/font-weight\s*:\s*(\d+)/.exec(body)?.[1]),
    src: [...body.matchAll(/url\(\s*['"]?([^'")]+)/g)].map((m) => m[1]),
  }));
  // The weights the rules ask of the brand face and of the body face.
  const weights = { brand: new Set(), body: new Set([400]) };
  for (const [, rule] of withoutComments.matchAll(/\{([^{}]*)\}/g)) {
    const weight = /font-weight\s*:\s*(\d+)/.exec(rule)?.[1];
    if (weight) weights[/var\(--font-brand\)/.test(rule) ? 'brand' : 'body'].add(Number(weight));
  }

  it('the style sheet pulls the faces in before any rule, and no page file names another host', () => {
    expect(/^@import\s+['"]\.\/fonts\.css['"]\s*;/.test(withoutComments.trimStart())).toBe(true);
    const html = readFileSync(new URL('../index.html', import.meta.url), 'utf8');
    for (const [name, text] of Object.entries({ 'index.html': html, 'style.css': withoutComments, 'fonts.css': fontsCss })) {
      expect(text, name).not.toMatch(/(?:https?:)?\/\/[a-z0-9.-]+\.[a-z]{2,}/i);
    }
  });

  it('every face is a WOFF2 file of the installed font packages', () => {
    expect(faces.length).toBeGreaterThan(0);
    for (const face of faces) {
      expect(face.src, face.family).toHaveLength(1);
      expect(face.src[0]).toMatch(/^@fontsource\/[\w-]+\/files\/[\w-]+\.woff2$/);
      expect(existsSync(new URL(`../node_modules/${face.src[0]}`, import.meta.url)), face.src[0]).toBe(true);
    }
  });

  // A weight without its own face is drawn with the next heavier one (or, past
  // the heaviest, synthesised): never more than one step of 50 away.
  it.each([
    ['brand', 'Orbitron'],
    ['body', 'Sora'],
  ])('each weight the %s rules ask for has a face of %s within one step', (kind, family) => {
    const theme = rootProperties();
    expect(theme[kind === 'brand' ? '--font-brand' : '--font'].startsWith(`"${family}"`)).toBe(true);
    const available = faces.filter((f) => f.family === family).map((f) => f.weight);
    for (const wanted of weights[kind]) {
      const drawn = available.filter((w) => w >= wanted).sort((a, b) => a - b)[0];
      expect(drawn - wanted, `${family} ${wanted}`).toBeLessThanOrEqual(50);
    }
  });
});

describe('responsive rules', () => {
  it('come in the order that lets the narrower and shorter windows win', () => {
    const queries = [...withoutComments.matchAll(/@media\s*([^{]+)\{/g)].map((m) => m[1].replace(/\s+/g, ' ').trim());
    expect(queries).toEqual([
      '(max-width: 1100px)',
      '(max-width: 900px)',
      '(min-width: 1800px)',
      '(max-height: 700px)',
      '(max-height: 560px)',
    ]);
  });
});

describe('motion', () => {
  it('animates only the spinner, one turn every 0.8 s without end', () => {
    const animations = [...withoutComments.matchAll(/animation\s*:\s*([^;]+);/g)].map((m) => m[1].trim());
    expect(animations).toEqual(['spinner-turn 0.8s linear infinite']);
  });

  it('transitions only the account tabs and the red submit buttons', () => {
    const rules = [...withoutComments.matchAll(/([^{}]+)\{[^{}]*\btransition\s*:/g)].map((m) => m[1].trim());
    expect(rules).toEqual(['.asplit-tab', '.asplit-submit']);
  });
});

// Colours as [r, g, b, a] from #rgb(a) or #rrggbb(aa), and contrast as WCAG
// measures it, with translucent colours laid over what is behind them.
function rgba(hex) {
  let h = hex.replace('#', '');
  if (h.length <= 4) h = [...h].map((d) => d + d).join('');
  const n = (i) => parseInt(h.slice(i, i + 2), 16);
  return [n(0), n(2), n(4), h.length === 8 ? n(6) / 255 : 1];
}

function over(top, bottom) {
  const [r, g, b, a] = rgba(top);
  const [R, G, B] = Array.isArray(bottom) ? bottom : rgba(bottom);
  return [r * a + R * (1 - a), g * a + G * (1 - a), b * a + B * (1 - a)];
}

function luminance(rgb) {
  const [r, g, b] = rgb.map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

const contrast = (a, b) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

function ruleBody(selector) {
  const escaped = selector.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return new RegExp(`(?:^|})\\s*${escaped}\\s*\\{([^}]*)\\}`).exec(withoutComments)?.[1] ?? '';
}

// What the theme's colours must do, rather than what they are: text stays
// readable (WCAG AA, 4.5:1) on every surface it is drawn on.
describe('theme', () => {
  const theme = rootProperties();
  const solid = (name) => rgba(theme[name]).slice(0, 3);
  const surfaces = { page: solid('--bg0'), 'menu and cards': solid('--bg1') };

  it('defines every property the rules use', () => {
    const used = new Set([...withoutComments.matchAll(/var\(\s*(--[\w-]+)/g)].map((m) => m[1]));
    for (const name of used) expect(theme[name], `${name} is used but not defined`).toBeDefined();
  });

  it.each(['--text', '--muted', '--muted2', '--danger', '--ok'])('%s is readable on every surface', (name) => {
    for (const [surface, colour] of Object.entries(surfaces)) {
      expect(contrast(solid(name), colour), `${name} on ${surface}`).toBeGreaterThanOrEqual(4.5);
    }
  });

  it('the light buttons\' text is readable on them', () => {
    expect(contrast(solid('--ink'), solid('--cta'))).toBeGreaterThanOrEqual(4.5);
  });

  it('borders are faint white lines, the control borders the stronger', () => {
    const [line, line2] = [rgba(theme['--line']), rgba(theme['--line2'])];
    expect(line.slice(0, 3)).toEqual([255, 255, 255]);
    expect(line2.slice(0, 3)).toEqual([255, 255, 255]);
    expect(line[3]).toBeLessThan(line2[3]);
    expect(line2[3]).toBeLessThanOrEqual(0.15);
  });
});

describe('focus rings', () => {
  const theme = rootProperties();
  const colourOf = (value) => {
    const v = /var\((--[\w-]+)\)/.exec(value);
    return v ? theme[v[1]] : value;
  };
  // Every surface a focusable control sits on.
  const bg0 = rgba(theme['--bg0']).slice(0, 3);
  const surfaces = {
    page: bg0,
    'menu and cards': rgba(theme['--bg1']).slice(0, 3),
    dialog: rgba('#121318').slice(0, 3),
    'progress panel': over('#ffffff08', bg0),
    'account tabs': over('#ffffff0a', bg0),
  };

  it('every control gets a theme-coloured ring of at least 3:1 on every surface', () => {
    const body = ruleBody(':focus-visible');
    const m = /outline\s*:\s*(\d+)px\s+solid\s+([^;]+);/.exec(body);
    expect(m, 'outline of :focus-visible').not.toBeNull();
    expect(Number(m[1])).toBeGreaterThanOrEqual(2);
    expect(m[2]).toMatch(/^var\(--/);
    const ring = rgba(colourOf(m[2].trim())).slice(0, 3);
    for (const [name, surface] of Object.entries(surfaces)) expect(contrast(ring, surface), name).toBeGreaterThanOrEqual(3);
  });

  it('an input with keyboard focus gets a border of at least 3:1 against its own fill and the page', () => {
    const m = /border-color\s*:\s*([^;]+);/.exec(ruleBody('.asplit-field input:focus-visible'));
    expect(m, 'border of a focused input').not.toBeNull();
    const border = rgba(colourOf(m[1].trim())).slice(0, 3);
    expect(contrast(border, over('#ffffff0d', bg0))).toBeGreaterThanOrEqual(3);
    expect(contrast(border, bg0)).toBeGreaterThanOrEqual(3);
  });
});
