// Markup pieces shared by several screens.
import logoUrl from '../assets/brand/logo.png';
import heroUrl from '../assets/brand/hero-bg.png';
import { escapeHtml } from './state.js';

export { heroUrl };

export function brandWord() {
  return '<span class="brand-word"><span class="brand-ost">OST</span><span class="brand-revin">REVIN</span></span>';
}

export function logoImg(size, className = '') {
  const cls = className ? ` class="${className}"` : '';
  return `<img${cls} src="${escapeHtml(logoUrl)}" alt="Ostrevin" width="${size}" height="${size}">`;
}
