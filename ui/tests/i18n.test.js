// @vitest-environment jsdom
import { describe, it, expect, beforeEach, vi } from 'vitest';
import { detectLanguage, saveLanguage, translate, modeName, rankName, rankIconUrl, greeting, STRINGS, MODE_NAMES, LANGS } from '../src/i18n.js';

beforeEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

describe('tables', () => {
  it('every key exists, non-empty, in all three languages', () => {
    for (const tables of [STRINGS, MODE_NAMES]) {
      const keys = Object.keys(tables['pt-BR']);
      for (const lang of LANGS) {
        expect(Object.keys(tables[lang]).sort()).toEqual([...keys].sort());
        for (const k of keys) expect(tables[lang][k]).toBeTruthy();
      }
    }
    // The 40 texts of the screens, 10 for failures and held play, 25 ranks.
    expect(Object.keys(STRINGS['pt-BR'])).toHaveLength(40 + 10 + 25);
    expect(Object.keys(MODE_NAMES.en)).toHaveLength(11);
  });

  it.each([
    ['en', 'evo.title', 'Your progress'],
    ['ja', 'launcher.open', 'Ostrevinを開く'],
    ['xx', 'evo.title', 'Sua evolução'],
    ['en', 'no.such.key', 'no.such.key'],
    ['en', 'toString', 'toString'],
  ])('translate(%s, %s)', (lang, key, out) => expect(translate(lang, key)).toBe(out));

  it.each([
    ['en', 'gridshot', 'Fixed Head'],
    ['pt-BR', 'defend', 'Defenda o Bomb'],
    ['ja', 'newmode', 'newmode'],
  ])('modeName(%s, %s)', (lang, id, out) => expect(modeName(lang, id)).toBe(out));
});

describe('ranks', () => {
  it.each([
    [7, 'Bronze 2', 'https://o.example/assets/ranks/7.png'],
    ['7', 'Bronze 2', 'https://o.example/assets/ranks/7.png'],
    [3, 'Iron 1', 'https://o.example/assets/ranks/3.png'],
    [27, 'Radiant', 'https://o.example/assets/ranks/27.png'],
    [2, '—', ''],
    [28, '—', ''],
    [undefined, '—', ''],
    [null, '—', ''],
    ['', '—', ''],
    ['seven', '—', ''],
    [7.5, '—', ''],
    ['12.25', '—', ''],
    ['7.0', 'Bronze 2', 'https://o.example/assets/ranks/7.png'],
    [Infinity, '—', ''],
  ])('%j', (id, name, url) => {
    expect(rankName('en', id)).toBe(name);
    expect(rankIconUrl(id, 'https://o.example')).toBe(url);
  });
});

describe('greeting', () => {
  it.each([
    [4, 'Good evening'],
    [5, 'Good morning'],
    [11, 'Good morning'],
    [12, 'Good afternoon'],
    [17, 'Good afternoon'],
    [18, 'Good evening'],
    [0, 'Good evening'],
  ])('hour %i', (hour, text) => expect(greeting('en', hour)).toBe(text));
});

describe('detectLanguage', () => {
  const nav = (tag) => vi.spyOn(navigator, 'language', 'get').mockReturnValue(tag);

  it.each([
    ['stored exact code wins', { ov_desktop_lang: 'ja', ostrevin_web_v1: '{"settings":{"lang":"en"}}' }, 'en-US', 'ja'],
    ['inexact stored code is ignored', { ov_desktop_lang: 'EN', ostrevin_web_v1: '{"settings":{"lang":"ja"}}' }, 'en-US', 'ja'],
    ['empty stored code is ignored', { ov_desktop_lang: '' }, 'en-GB', 'en'],
    ['broken web record is skipped', { ostrevin_web_v1: '{nope' }, 'ja-JP', 'ja'],
    ['web record without settings', { ostrevin_web_v1: '[1,2]' }, 'es-ES', 'pt-BR'],
    ['browser en-GB', {}, 'en-GB', 'en'],
    ['browser ja-JP', {}, 'JA-jp', 'ja'],
    ['browser es-ES', {}, 'es-ES', 'pt-BR'],
  ])('%s', (_, stored, tag, out) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    nav(tag);
    expect(detectLanguage()).toBe(out);
  });

  it('survives a storage that throws', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    nav('en-US');
    expect(detectLanguage()).toBe('en');
  });
});

describe('saveLanguage', () => {
  it('writes both keys and keeps the other members of the web record', () => {
    localStorage.setItem('ostrevin_web_v1', JSON.stringify({ theme: 'dark', settings: { volume: 3, lang: 'pt-BR' } }));
    saveLanguage('en');
    expect(localStorage.getItem('ov_desktop_lang')).toBe('en');
    expect(JSON.parse(localStorage.getItem('ostrevin_web_v1'))).toEqual({ theme: 'dark', settings: { volume: 3, lang: 'en' } });
  });

  it('creates the record when absent', () => {
    saveLanguage('ja');
    expect(JSON.parse(localStorage.getItem('ostrevin_web_v1'))).toEqual({ settings: { lang: 'ja' } });
  });

  it.each(['{not json', '"text"', '[1]', 'null'])('leaves an unusable record %j untouched', (raw) => {
    localStorage.setItem('ostrevin_web_v1', raw);
    saveLanguage('en');
    expect(localStorage.getItem('ov_desktop_lang')).toBe('en');
    expect(localStorage.getItem('ostrevin_web_v1')).toBe(raw);
  });
});
