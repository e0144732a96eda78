// The page's side of self-updating: quiet check at start-up, manual checks
// from the settings screen, installation with progress, and the banner.
import { state, render, escapeHtml } from './state.js';
import { loadUpdater, loadProcess } from './host.js';

export const TEXT = {
  upToDate: 'Você já está na versão mais recente.',
  checkTimeout: 'Não deu pra checar atualização agora. Tente de novo.',
  downloading: 'Baixando atualização…',
  installing: 'Instalando e reiniciando…',
  failedHost: 'Falha ao atualizar. Tente de novo ou baixe no site.',
  failedPagePrefix: 'Falha ao atualizar: ',
};

export function withTimeout(pending, ms, message = 'timeout') {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(message)), ms);
    Promise.resolve(pending).then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (err) => {
        clearTimeout(timer);
        reject(err);
      },
    );
  });
}

export function messageOf(failure) {
  return failure instanceof Error ? failure.message : String(failure);
}

export function progressText(received, total) {
  if (!(total > 0)) return TEXT.downloading;
  const percent = Math.min(99, Math.floor((received * 100) / total + 0.5));
  return `${TEXT.downloading} ${percent}%`;
}

async function askForUpdate() {
  const updater = await loadUpdater();
  return updater.check();
}

export async function checkForUpdate({ silent = false, timeoutMs = 12000 } = {}) {
  const status = state.updateStatus;
  if (status.progress || status.checking) return;
  status.checking = true;
  status.error = '';
  render();
  try {
    const update = await withTimeout(askForUpdate(), timeoutMs, 'update_timeout');
    if (update) {
      state.pendingUpdate = update;
      status.available = true;
      status.version = update.version === undefined || update.version === null ? '' : String(update.version);
    } else {
      state.pendingUpdate = null;
      status.available = false;
      status.version = '';
      if (!silent) state.formNotice = TEXT.upToDate;
    }
  } catch (failure) {
    state.pendingUpdate = null;
    status.available = false;
    const message = messageOf(failure);
    if (!silent) status.error = message === 'update_timeout' ? TEXT.checkTimeout : message;
  }
  status.checking = false;
  render();
}

export async function installUpdate() {
  const status = state.updateStatus;
  const update = state.pendingUpdate;
  if (!update || status.progress) return false;
  status.checking = false;
  status.progress = TEXT.downloading;
  status.error = '';
  render();

  let received = 0;
  let total = 0;
  const onEvent = (event) => {
    const kind = event?.event;
    if (kind === 'Started') {
      const length = Number(event.data?.contentLength);
      total = Number.isFinite(length) && length > 0 ? length : 0;
      status.progress = TEXT.downloading;
    } else if (kind === 'Progress') {
      const chunk = Number(event.data?.chunkLength);
      received += Number.isFinite(chunk) ? chunk : 0;
      status.progress = progressText(received, total);
    } else if (kind === 'Finished') {
      status.progress = TEXT.installing;
    } else {
      return;
    }
    render();
  };

  try {
    await update.downloadAndInstall(onEvent);
    const processService = await loadProcess();
    await processService.relaunch();
    return true;
  } catch (failure) {
    status.progress = '';
    // The host's own reason (a dismissed password prompt, a refused package…) follows the general text.
    const reason = typeof failure === 'string' && failure ? ` ${failure}` : '';
    status.error = failure instanceof Error ? TEXT.failedPagePrefix + failure.message : TEXT.failedHost + reason;
    render();
    return false;
  }
}

async function checkThenInstall() {
  await checkForUpdate({ silent: false, timeoutMs: 12000 });
  if (state.updateStatus.available && state.pendingUpdate) await installUpdate();
}

export function onCheckUpdateClick() {
  state.formNotice = '';
  checkThenInstall();
}

export function onInstallUpdateClick() {
  installUpdate();
}

export function onRetryUpdateClick() {
  state.updateStatus.error = '';
  checkThenInstall();
}

export function renderUpdateBanner() {
  const status = state.updateStatus;
  if (status.progress) {
    return `<div class="update-banner is-progress" role="status">${escapeHtml(status.progress)}</div>`;
  }
  if (status.error) {
    return `<div class="update-banner err" role="alert">${escapeHtml(status.error)}<button type="button" class="asplit-submit" id="retry-update">Tentar de novo</button></div>`;
  }
  if (status.available) {
    return `<div class="update-banner" role="status">Nova versão ${escapeHtml(status.version)} pronta.<button type="button" class="asplit-submit" id="install-update">Atualizar agora</button></div>`;
  }
  return '';
}
