// The style sheet is the contract for the theme and the layout breakpoints;
// these checks catch the edits that silently change how every screen looks.
import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';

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

describe('theme', () => {
  const theme = {
    '--bg0': '#090b0c',
    '--bg1': '#141518',
    '--text': '#eceef1',
    '--muted': '#8d939c',
    '--muted2': '#a7adb6',
    '--line': '#ffffff0f',
    '--line2': '#ffffff1a',
    '--accent': '#ff4655',
    '--cta': '#f3f4f6',
    '--ink': '#141518',
    '--danger': '#ffb4b0',
    '--ok': '#34d399',
    '--font': '"Sora", "Segoe UI", sans-serif',
    '--font-brand': '"Orbitron", "Sora", sans-serif',
    '--side': '272px',
  };

  it('defines every theme property on the root with its value', () => {
    const props = rootProperties();
    for (const [name, value] of Object.entries(theme)) {
      expect(props[name], name).toBe(value);
    }
  });

  it('uses only theme properties that the root defines', () => {
    const defined = new Set(Object.keys(rootProperties()));
    const used = new Set([...withoutComments.matchAll(/var\(\s*(--[\w-]+)/g)].map((m) => m[1]));
    for (const name of used) expect(defined.has(name), `${name} is used but not defined`).toBe(true);
  });
});

describe('fonts', () => {
  it('imports both web fonts before any rule (a later @import is ignored)', () => {
    const first = /^@import url\(([^)]*)\)\s*;/.exec(withoutComments.trimStart())?.[1] ?? '';
    expect(first).toMatch(/^['"]?https:\/\/[^)]*family=Orbitron:wght@600;700;800/);
    expect(first).toContain('family=Sora:wght@400;500;600;700');
    expect(first).toContain('display=swap');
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
