// Markup pieces shared by several screens.
import { logo, hero } from 'virtual:sized-pictures';
import { escapeHtml } from './state.js';

// The hero is drawn at most 520 CSS pixels wide, and 55 % of the viewport's
// width below that (.asplit-hero); the browser picks the copy from this.
const HERO_SIZES = '(max-width: 945px) 55vw, 520px';

export function brandWord() {
  return '<span class="brand-word"><span class="brand-ost">OST</span><span class="brand-revin">REVIN</span></span>';
}

export function logoImg(size, className = '') {
  const cls = className ? ` class="${className}"` : '';
  return `<img${cls} src="${escapeHtml(logo.src)}" srcset="${escapeHtml(logo.srcset)}" sizes="${size}px" ` +
    `alt="Ostrevin" width="${size}" height="${size}">`;
}

export function heroImg() {
  return `<img class="asplit-hero" src="${escapeHtml(hero.src)}" srcset="${escapeHtml(hero.srcset)}" ` +
    `sizes="${HERO_SIZES}" alt="">`;
}
