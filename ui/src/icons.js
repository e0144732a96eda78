// Inline SVG icons shared by the screens and the style sheet (view box 24,
// stroked in the current text colour).

export const iconEye =
  '<svg class="icon-eye" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
  '<path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12Z"/><circle cx="12" cy="12" r="3"/></svg>';

export const iconEyeOff =
  '<svg class="icon-eye-off" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
  '<path d="M3 3l18 18"/><path d="M10.6 10.7a3 3 0 0 0 4.2 4.2"/>' +
  '<path d="M7 7.1C4.7 8.6 3 12 3 12s3.6 7 10 7a12 12 0 0 0 5.3-1.2"/>' +
  '<path d="M12.5 5.1A11 11 0 0 1 13 5c6.4 0 10 7 10 7a18 18 0 0 1-4.2 4.4"/></svg>';

export const iconPadlock =
  '<svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
  '<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V8a4 4 0 0 1 8 0v3"/></svg>';
