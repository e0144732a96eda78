// The build's sized copies of the brand pictures, made from a small fixture
// with ImageMagick as in a real build.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { sizedPictures } from '../sized-pictures.js';

let dir;
// A 40 x 40 transparent canvas with an opaque white 20 x 20 square in the middle.
beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), 'ov-sized-'));
  execFileSync('convert', ['-size', '40x40', 'xc:none', '-fill', 'white', '-draw', 'rectangle 10,10 29,29',
    `PNG32:${join(dir, 'square.png')}`]);
});
afterAll(() => rmSync(dir, { recursive: true, force: true }));

const pictures = {
  square: { file: 'square.png', widths: [20, 40], shadow: { x: 0, y: 3, sigma: 1, opacity: 0.5 } },
  plain: { file: 'square.png', widths: [20] },
};

function load(set = pictures) {
  const plugin = sizedPictures({ sourceDir: dir, cacheDir: join(dir, 'cache'), pictures: set });
  const id = plugin.resolveId('virtual:sized-pictures');
  return { id, source: plugin.load(id) };
}

const files = (source) => [...source.matchAll(/from "([^"]+)"/g)].map((m) => m[1]);
// [width, height] and the RGBA of one pixel, 0..255.
const size = (file) => execFileSync('identify', ['-format', '%w %h', file], { encoding: 'utf8' }).split(' ').map(Number);
function pixel(file, x, y) {
  const text = execFileSync('convert', [file, '-format', `%[fx:int(255*p{${x},${y}}.r)],%[fx:int(255*p{${x},${y}}.a)]`, 'info:'],
    { encoding: 'utf8' });
  const [grey, alpha] = text.split(',').map(Number);
  return { grey, alpha };
}

describe('sized copies', () => {
  it('exports a src and a srcset per picture, smallest copy first', async () => {
    const { id, source } = load();
    expect(id.startsWith('\0')).toBe(true);
    const [s20, s40, p20] = files(source);
    expect(source).toContain('export const square = { src: square0, srcset: square0 + \' 20w\' + \', \' + square1 + \' 40w\' };');
    expect(source).toContain('export const plain = { src: plain0, srcset: plain0 + \' 20w\' };');
    expect([size(s20), size(s40), size(p20)]).toEqual([[20, 20], [40, 40], [20, 20]]);
  });

  it('bakes the shadow under the picture, offset and blurred in proportion to the copy', () => {
    const [s20, s40, p20] = files(load().source);
    // 1x: the square is 5..14; its shadow lies 3 below, the same amount above is clear.
    expect(pixel(s20, 10, 10)).toEqual({ grey: 255, alpha: 255 });
    const below = pixel(s20, 10, 16);
    expect(below.grey).toBe(0);
    expect(below.alpha).toBeGreaterThan(40);
    expect(below.alpha).toBeLessThanOrEqual(128);
    expect(pixel(s20, 10, 3).alpha).toBeLessThan(10);
    // 2x: twice the offset; at 6 below the square's edge the shadow is as dark as at 3 below in 1x.
    expect(Math.abs(pixel(s40, 20, 32).alpha - below.alpha)).toBeLessThan(25);
    // Without a shadow nothing is drawn outside the square.
    expect(pixel(p20, 10, 18).alpha).toBe(0);
  });

  it('reuses a copy while the original and the settings stay the same', () => {
    const first = files(load().source);
    const times = first.map((f) => statSync(f).mtimeMs);
    expect(files(load().source)).toEqual(first);
    expect(first.map((f) => statSync(f).mtimeMs)).toEqual(times);
    const darker = { square: { ...pictures.square, shadow: { ...pictures.square.shadow, opacity: 0.9 } } };
    const [again] = files(load(darker).source);
    expect(again).not.toBe(first[0]);
    expect(readFileSync(again).equals(readFileSync(first[0]))).toBe(false);
  });

  it('fails with the picture and the reason when the original cannot be read as a picture', () => {
    execFileSync('sh', ['-c', `printf 'not a png' > ${join(dir, 'broken.png')}`]);
    expect(() => load({ broken: { file: 'broken.png', widths: [8] } })).toThrow(/sized copy of broken\.png at 8 px failed: .+/);
  });
});
