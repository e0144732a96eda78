// UI languages: Brazilian Portuguese (default and fallback), English, Japanese.
import { serviceOrigin } from './config.js';

export const LANGS = ['pt-BR', 'en', 'ja'];
const LANG_KEY = 'ov_desktop_lang';
const WEB_SETTINGS_KEY = 'ostrevin_web_v1';

// key: [pt-BR, en, ja]
const UI = {
  'greet.morning': ['Bom dia', 'Good morning', 'おはようございます'],
  'greet.afternoon': ['Boa tarde', 'Good afternoon', 'こんにちは'],
  'greet.evening': ['Boa noite', 'Good evening', 'こんばんは'],
  'launcher.open': ['Abrir Ostrevin', 'Open Ostrevin', 'Ostrevinを開く'],
  'launcher.opening': ['Abrindo…', 'Opening…', '起動中…'],
  'launcher.account': ['Conta', 'Account', 'アカウント'],
  'launcher.settings': ['Config', 'Settings', '設定'],
  'launcher.logout': ['Sair', 'Log out', 'ログアウト'],
  'launcher.tag': ['treino de mira', 'aim training', 'エイム練習'],
  'launcher.routine': ['Gerar Rotina de Treino', 'Generate Training Routine', 'トレーニングルーチンを生成'],
  'launcher.routineLocked': ['Premium', 'Premium', 'Premium'],
  'modal.close': ['Fechar', 'Close', '閉じる'],
  'modal.premiumTitle': ['Recurso Premium', 'Premium feature', 'Premium機能'],
  'modal.premiumBody': [
    'Gerar Rotina de Treino está disponível apenas para assinantes Premium.',
    'Generate Training Routine is available only for Premium subscribers.',
    'トレーニングルーチンの生成は Premium 会員のみ利用できます。',
  ],
  'modal.premiumCta': ['Ver Premium', 'View Premium', 'Premiumを見る'],
  'modal.premiumLater': ['Agora não', 'Not now', 'あとで'],
  'modal.wipTitle': ['Em construção', 'Under construction', '準備中'],
  'modal.wipBody': [
    'A Rotina de Treino ainda está em desenvolvimento. Em breve você poderá gerar treinos personalizados aqui.',
    'Training Routine is still in development. Soon you’ll be able to generate personalized workouts here.',
    'トレーニングルーチンは現在開発中です。まもなくここでパーソナライズされた練習を生成できます。',
  ],
  'modal.wipOk': ['Entendi', 'Got it', '了解'],
  'evo.title': ['Sua evolução', 'Your progress', 'あなたの成長'],
  'evo.sub': ['Progresso detalhado por tarefa', 'Detailed progress by task', 'タスク別の詳細進捗'],
  'evo.pb': ['Recorde', 'Best', 'ベスト'],
  'evo.last': ['Último', 'Last', '最新'],
  'evo.delta': ['Δ', 'Δ', 'Δ'],
  'evo.avg': ['Média', 'Avg', '平均'],
  'evo.trend': ['Tendência', 'Trend', '傾向'],
  'evo.grade': ['Elo', 'Rank', 'ランク'],
  'evo.runs': ['Partidas', 'Runs', '試合数'],
  'evo.recent': ['Últimas partidas', 'Recent runs', '最近の試合'],
  'evo.empty': ['Jogue uma partida para ver o gráfico', 'Play a match to see the chart', '試合後にグラフが表示されます'],
  'evo.loading': ['Carregando…', 'Loading…', '読み込み中…'],
  'evo.pick': ['Escolha uma tarefa', 'Pick a task', 'タスクを選択'],
  'nav.launcher': ['Launcher', 'Launcher', 'Launcher'],
  'nav.account': ['Conta', 'Account', 'アカウント'],
  'nav.settings': ['Config', 'Settings', '設定'],
  'settings.lang': ['Idioma', 'Language', '言語'],
  'settings.title': ['Configurações', 'Settings', '設定'],
  'settings.hint': ['Preferências do cliente desktop.', 'Desktop client preferences.', 'デスクトップの設定。'],
  'profile.title': ['Ostrevin ID', 'Ostrevin ID', 'Ostrevin ID'],
  'profile.hint': [
    'Sua conta no desktop usa a mesma sessão do site.',
    'Your desktop account uses the same site session.',
    'デスクトップはサイトと同じセッションを使います。',
  ],
  // The service out of reach, a request over its time limit, a history that
  // did not load, and why "Open" waits for an update.
  'service.unavailable': [
    'Serviço indisponível. Sua sessão continua salva.',
    'Service unavailable. Your session is still saved.',
    'サービスに接続できません。セッションは保存されています。',
  ],
  'service.timeout': [
    'O serviço não respondeu a tempo. Sua sessão continua salva.',
    'The service did not answer in time. Your session is still saved.',
    'サービスが時間内に応答しませんでした。セッションは保存されています。',
  ],
  'service.retrying': ['Tentando de novo automaticamente…', 'Retrying automatically…', '自動的に再試行しています…'],
  'service.retry': ['Tentar agora', 'Retry now', '今すぐ再試行'],
  'evo.error': ['Não foi possível carregar o histórico.', 'Could not load the history.', '履歴を読み込めませんでした。'],
  'evo.timeout': [
    'O histórico não chegou a tempo.',
    'The history did not arrive in time.',
    '履歴が時間内に届きませんでした。',
  ],
  'evo.retry': ['Tentar de novo', 'Try again', '再試行'],
  'play.updateFirst': [
    'Instale a atualização antes de jogar: use “Atualizar agora” no aviso acima.',
    'Install the update before playing: use “Atualizar agora” in the banner above.',
    'プレイする前にアップデートをインストールしてください：上のバナーの「Atualizar agora」を押してください。',
  ],
  'play.updateRetry': [
    'A atualização falhou e precisa ser instalada antes de jogar: use “Tentar de novo” no aviso acima.',
    'The update failed and must be installed before playing: use “Tentar de novo” in the banner above.',
    'アップデートに失敗しました。プレイする前にインストールが必要です：上のバナーの「Tentar de novo」を押してください。',
  ],
  'play.updating': [
    'Atualização em andamento: o jogo abre depois que o Ostrevin reiniciar.',
    'Update in progress: the game opens once Ostrevin has restarted.',
    'アップデート中です。Ostrevinの再起動後にゲームを開けます。',
  ],
  'ranks.3': ['Ferro 1', 'Iron 1', 'アイアン1'],
  'ranks.4': ['Ferro 2', 'Iron 2', 'アイアン2'],
  'ranks.5': ['Ferro 3', 'Iron 3', 'アイアン3'],
  'ranks.6': ['Bronze 1', 'Bronze 1', 'ブロンズ1'],
  'ranks.7': ['Bronze 2', 'Bronze 2', 'ブロンズ2'],
  'ranks.8': ['Bronze 3', 'Bronze 3', 'ブロンズ3'],
  'ranks.9': ['Prata 1', 'Silver 1', 'シルバー1'],
  'ranks.10': ['Prata 2', 'Silver 2', 'シルバー2'],
  'ranks.11': ['Prata 3', 'Silver 3', 'シルバー3'],
  'ranks.12': ['Ouro 1', 'Gold 1', 'ゴールド1'],
  'ranks.13': ['Ouro 2', 'Gold 2', 'ゴールド2'],
  'ranks.14': ['Ouro 3', 'Gold 3', 'ゴールド3'],
  'ranks.15': ['Platina 1', 'Platinum 1', 'プラチナ1'],
  'ranks.16': ['Platina 2', 'Platinum 2', 'プラチナ2'],
  'ranks.17': ['Platina 3', 'Platinum 3', 'プラチナ3'],
  'ranks.18': ['Diamante 1', 'Diamond 1', 'ダイヤモンド1'],
  'ranks.19': ['Diamante 2', 'Diamond 2', 'ダイヤモンド2'],
  'ranks.20': ['Diamante 3', 'Diamond 3', 'ダイヤモンド3'],
  'ranks.21': ['Ascendente 1', 'Ascendant 1', 'アセンダント1'],
  'ranks.22': ['Ascendente 2', 'Ascendant 2', 'アセンダント2'],
  'ranks.23': ['Ascendente 3', 'Ascendant 3', 'アセンダント3'],
  'ranks.24': ['Imortal 1', 'Immortal 1', 'イモータル1'],
  'ranks.25': ['Imortal 2', 'Immortal 2', 'イモータル2'],
  'ranks.26': ['Imortal 3', 'Immortal 3', 'イモータル3'],
  'ranks.27': ['Radiante', 'Radiant', 'レディアント'],
};

const MODES = {
  gridshot: ['Cabeça Fixa', 'Fixed Head', '固定ヘッド'],
  peek: ['Peek Range', 'Peek Range', 'ピークレンジ'],
  flash: ['Flash Range', 'Flash Range', 'フラッシュレンジ'],
  sixshot: ['Seis Alvos', 'Six Targets', '6ターゲット'],
  tracking: ['Rastreamento', 'Tracking', 'トラッキング'],
  flick: ['Flick', 'Flick', 'フリック'],
  precision: ['Precisão Micro', 'Micro Precision', 'マイクロ精度'],
  strafepeek: ['Strafe Peek', 'Strafe Peek', 'ストレイフピーク'],
  holdangle: ['Holding Angle', 'Holding Angle', 'ホールディングアングル'],
  retake: ['Retake', 'Retake', 'リテイク'],
  defend: ['Defenda o Bomb', 'Defend the Bomb', 'ボム防衛'],
};

function byLanguage(rows) {
  const tables = {};
  LANGS.forEach((lang, i) => {
    const table = Object.create(null);
    for (const [key, texts] of Object.entries(rows)) table[key] = texts[i];
    tables[lang] = table;
  });
  return tables;
}

export const STRINGS = byLanguage(UI);
export const MODE_NAMES = byLanguage(MODES);

export const isLanguage = (value) => LANGS.includes(value);

function lookup(tables, lang, key) {
  const k = String(key);
  const own = isLanguage(lang) ? tables[lang][k] : undefined;
  if (own) return own;
  const fallback = tables['pt-BR'][k];
  if (fallback) return fallback;
  return k;
}

export function translate(lang, key) {
  return lookup(STRINGS, lang, key);
}

export function modeName(lang, modeId) {
  return lookup(MODE_NAMES, lang, modeId);
}

function rankNumber(id) {
  if (id === undefined || id === null || typeof id === 'boolean' || typeof id === 'object') return NaN;
  if (typeof id === 'string' && id.trim() === '') return NaN;
  return Number(id);
}

// Only whole numbers name a rank: 7.5 has neither a name nor a badge.
function inRankRange(n) {
  return Number.isInteger(n) && n >= 3 && n <= 27;
}

export function rankName(lang, id) {
  const n = rankNumber(id);
  if (!inRankRange(n)) return '—';
  return translate(lang, `ranks.${String(n)}`);
}

export function rankIconUrl(id, origin = serviceOrigin) {
  const n = rankNumber(id);
  if (!inRankRange(n)) return '';
  return `${origin}/assets/ranks/${String(n)}.png`;
}

export function greeting(lang, hour = new Date().getHours()) {
  let key = 'greet.evening';
  if (hour >= 5 && hour <= 11) key = 'greet.morning';
  else if (hour >= 12 && hour <= 17) key = 'greet.afternoon';
  return translate(lang, key);
}

function storage() {
  return window.localStorage;
}

export function detectLanguage() {
  try {
    const stored = storage().getItem(LANG_KEY);
    if (isLanguage(stored)) return stored;
  } catch {
    // Unreadable storage: try the next rule.
  }
  try {
    const raw = storage().getItem(WEB_SETTINGS_KEY);
    if (raw !== null) {
      const record = JSON.parse(raw);
      const lang = record?.settings?.lang;
      if (lang !== undefined && lang !== null && isLanguage(String(lang))) return String(lang);
    }
  } catch {
    // A broken web settings record is skipped.
  }
  try {
    const tag = String(navigator.language || '').toLowerCase();
    if (tag.startsWith('ja')) return 'ja';
    if (tag.startsWith('en')) return 'en';
  } catch {
    // No preferred language: the default applies.
  }
  return 'pt-BR';
}

export function saveLanguage(lang) {
  try {
    storage().setItem(LANG_KEY, lang);
  } catch {
    // Write errors are never shown.
  }
  try {
    const raw = storage().getItem(WEB_SETTINGS_KEY);
    const record = raw === null ? {} : JSON.parse(raw);
    if (!record || typeof record !== 'object' || Array.isArray(record)) return;
    const old = record.settings && typeof record.settings === 'object' && !Array.isArray(record.settings) ? record.settings : {};
    record.settings = { ...old, lang };
    storage().setItem(WEB_SETTINGS_KEY, JSON.stringify(record));
  } catch {
    // The record stays as it was.
  }
}

// Messages of the account screens, Portuguese whatever the UI language: the
// service's error codes and the page's own failures. A code not listed here is
// shown as it is.
const MESSAGES = {
  invalid_credentials: 'Login ou senha inválidos.',
  rate_limit: 'Muitas tentativas. Espere um pouco.',
  banned: 'Conta banida.',
  email_taken: 'Email já em uso.',
  nickname_taken: 'Nickname já em uso.',
  invalid_email: 'Email inválido.',
  weak_password: 'Senha fraca (mín. 8).',
  invalid_nickname: 'Nickname inválido.',
  missing_session: 'Servidor não retornou sessão. Atualize a VPS.',
  unauthorized: 'Sessão expirada.',
  request_timeout: 'O serviço não respondeu a tempo. Tente de novo.',
  service_unavailable: 'Serviço indisponível. Verifique sua conexão e tente de novo.',
  session_expired: 'Sua sessão expirou. Entre de novo.',
};

export function errorMessage(error) {
  const code = error instanceof Error ? error.message : String(error);
  return Object.prototype.hasOwnProperty.call(MESSAGES, code) ? MESSAGES[code] : code;
}
