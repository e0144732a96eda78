// Number and date formats shared by the screens. Numbers use the web engine's
// default locale whatever the UI language; dates are day/month and 24-hour.

let numberFormat;

export function formatNumber(value) {
  numberFormat ??= new Intl.NumberFormat(undefined, { maximumFractionDigits: 3 });
  // Negative zero would print as "-0".
  return numberFormat.format(value === 0 ? 0 : value);
}

export function formatSigned(value) {
  return (value >= 0 ? '+' : '') + formatNumber(value);
}

// Nearest integer, halves upwards.
export function roundHalfUp(value) {
  return Math.floor(value + 0.5);
}

const pad2 = (n) => String(n).padStart(2, '0');

function parseDate(value) {
  if (value === undefined || value === null || value === '') return null;
  if (typeof value !== 'string' && typeof value !== 'number') return null;
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
}

export function formatDayMonth(value) {
  const date = parseDate(value);
  return date ? `${pad2(date.getDate())}/${pad2(date.getMonth() + 1)}` : '';
}

export function formatRunTime(value) {
  const date = parseDate(value);
  if (!date) return '—';
  return `${pad2(date.getDate())}/${pad2(date.getMonth() + 1)} ${pad2(date.getHours())}:${pad2(date.getMinutes())}`;
}
