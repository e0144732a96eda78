// Copies of the brand pictures at the sizes the page draws them, made at build
// time. The originals are far larger than any window shows them (a 1024-pixel
// logo drawn at 72, a 1214-pixel hero drawn at 520 at most), and the web engine
// decodes and keeps a picture at its own size, not the size it is drawn at.
//
// The page imports `virtual:sized-pictures`, which exports for each picture a
// `src` (the smallest copy) and a `srcset` with width descriptors; the browser
// picks the copy that fits the window and the screen's scale. The copies are
// rendered with ImageMagick into node_modules/.cache (reused while the original
// and the settings stay the same) and then go through Vite like any imported
// asset.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, renameSync } from 'node:fs';
import { basename, join } from 'node:path';

const MODULE_ID = 'virtual:sized-pictures';
const RESOLVED_ID = '\0' + MODULE_ID;

// widths: the largest width the page draws the picture at, in CSS pixels, and
// twice that for screens at scale 2.
// shadow: a drop shadow baked into the copies instead of a CSS filter, given in
// CSS pixels at the first width and scaled with the copy. A filter has the
// engine draw the picture into a buffer of its own and blur a copy of it
// whenever it paints the panel; baked in, the shadow costs nothing beyond the
// picture. sigma is the blur length of the CSS shadow it replaces: the engine
// takes it as the standard deviation, and screenshots of both agree best so.
export const PICTURES = {
  logo: { file: 'logo.png', widths: [72, 144] },
  hero: {
    file: 'hero-bg.png',
    widths: [520, 1040],
    shadow: { x: 0, y: 20, sigma: 40, opacity: 0x73 / 255 },
  },
};

// The ImageMagick arguments that turn the original into a copy `width` wide:
// keeps the aspect ratio, bakes the shadow in under the picture on the same
// canvas, and writes 8-bit RGBA without timestamps, so the same original gives
// the same bytes.
export function convertArguments(source, width, shadow, firstWidth, output) {
  const args = [source, '-filter', 'Lanczos', '-resize', `${width}x`];
  if (shadow) {
    const scale = width / firstWidth;
    const opacity = Math.round(shadow.opacity * 1000) / 10;
    const offset = (v) => (v < 0 ? '' : '+') + Math.round(v * scale);
    args.push(
      '(', '+clone', '-background', 'black',
      '-shadow', `${opacity}x${shadow.sigma * scale}${offset(shadow.x)}${offset(shadow.y)}`, ')',
      '-background', 'none', '-compose', 'DstOver', '-flatten',
    );
  }
  args.push('-strip', '-define', 'png:exclude-chunks=date,time', `PNG32:${output}`);
  return args;
}

function render(sourceDir, cacheDir, picture, width) {
  const source = join(sourceDir, picture.file);
  const bytes = readFileSync(source);
  const key = createHash('sha256')
    .update(bytes)
    .update(JSON.stringify([width, picture.widths[0], picture.shadow ?? null]))
    .digest('hex')
    .slice(0, 16);
  const dir = join(cacheDir, key);
  const output = join(dir, `${basename(picture.file, '.png')}-${width}.png`);
  if (existsSync(output)) return output;
  mkdirSync(dir, { recursive: true });
  const partial = `${output}.${process.pid}.tmp`;
  try {
    execFileSync('convert', convertArguments(source, width, picture.shadow, picture.widths[0], partial), {
      stdio: ['ignore', 'ignore', 'pipe'],
    });
  } catch (error) {
    const reason = error.code === 'ENOENT'
      ? "ImageMagick's convert is missing (tools/dev/install-deps.sh installs it)"
      : String(error.stderr || error.message).trim();
    throw new Error(`sized copy of ${picture.file} at ${width} px failed: ${reason}`);
  }
  renameSync(partial, output);
  return output;
}

// The module text: one asset import per copy, then per picture its `src` and
// `srcset`.
export function moduleSource(files) {
  const lines = [];
  for (const [name, copies] of Object.entries(files)) {
    copies.forEach(({ path }, i) => lines.push(`import ${name}${i} from ${JSON.stringify(path)};`));
    const srcset = copies.map(({ width }, i) => `${name}${i} + ' ${width}w'`).join(" + ', ' + ");
    lines.push(`export const ${name} = { src: ${name}0, srcset: ${srcset} };`);
  }
  return lines.join('\n') + '\n';
}

export function sizedPictures({ sourceDir, cacheDir, pictures = PICTURES }) {
  return {
    name: 'ostrevin-sized-pictures',
    resolveId(id) {
      return id === MODULE_ID ? RESOLVED_ID : null;
    },
    load(id) {
      if (id !== RESOLVED_ID) return null;
      const files = {};
      for (const [name, picture] of Object.entries(pictures)) {
        files[name] = picture.widths.map((width) => ({ width, path: render(sourceDir, cacheDir, picture, width) }));
      }
      return moduleSource(files);
    },
  };
}
