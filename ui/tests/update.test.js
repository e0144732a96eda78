// @vitest-environment jsdom
import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { state, resetState } from '../src/state.js';
import { withTimeout, progressText, checkForUpdate, installUpdate, renderUpdateBanner, onRetryUpdateClick } from '../src/update.js';
import { installHost, removeHost } from './fakes.js';

beforeEach(() => {
  resetState();
  removeHost();
});
afterEach(() => vi.useRealTimers());

describe('withTimeout', () => {
  it('passes a result that comes in time and cancels the timer', async () => {
    vi.useFakeTimers();
    const p = withTimeout(Promise.resolve(5), 100);
    await expect(p).resolves.toBe(5);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('passes a failure as it is', async () => {
    await expect(withTimeout(Promise.reject('host says no'), 100)).rejects.toBe('host says no');
  });

  it('a result just in time wins', async () => {
    vi.useFakeTimers();
    let settle;
    const p = withTimeout(new Promise((r) => (settle = r)), 1000);
    vi.advanceTimersByTime(999);
    settle(1);
    await expect(p).resolves.toBe(1);
  });

  it('fails with an Error carrying the message when time runs out', async () => {
    vi.useFakeTimers();
    const caught = withTimeout(new Promise(() => {}), 1000, 'update_timeout').catch((e) => e);
    vi.advanceTimersByTime(1000);
    const err = await caught;
    expect(err).toBeInstanceOf(Error);
    expect(err.message).toBe('update_timeout');
  });
});

describe('progress', () => {
  it.each([
    [333, 1000, 'Baixando atualização… 33%'],
    [666, 1000, 'Baixando atualização… 67%'],
    [1000, 1000, 'Baixando atualização… 99%'],
    [5, 1000, 'Baixando atualização… 1%'],
    [4, 1000, 'Baixando atualização… 0%'],
    [500, 0, 'Baixando atualização…'],
  ])('%i of %i', (received, total, text) => expect(progressText(received, total)).toBe(text));
});

// Finds the update and installs it; the progress texts shown meanwhile.
async function progressOfInstall() {
  await checkForUpdate({ silent: true });
  const seen = [];
  const { setRenderer } = await import('../src/state.js');
  setRenderer(() => seen.push(state.updateStatus.progress));
  expect(await installUpdate()).toBe(true);
  setRenderer(() => {});
  return seen;
}

function updaterHost({ check, install, restart = () => null }) {
  const host = installHost({
    'plugin:updater|check': check,
    'plugin:updater|download_and_install': (args) => install(args, host),
    'plugin:process|restart': restart,
  });
  return host;
}

// Sends channel messages through the registered callback, out of order, as a host may.
function send(host, channelText, messages) {
  const id = Number(channelText.split(':')[1]);
  const cb = host.callbacks.get(id);
  const indexed = messages.map((m, index) => (m === 'end' ? { index, end: true } : { index, message: m }));
  for (const m of indexed.reverse()) cb(m);
}

describe('check and install', () => {
  it('a silent check that finds nothing shows nothing', async () => {
    updaterHost({ check: () => null });
    await checkForUpdate({ silent: true, timeoutMs: 1000 });
    expect(state.updateStatus).toEqual({ checking: false, available: false, version: '', progress: '', error: '' });
    expect(state.formNotice).toBe('');
  });

  it('a manual check that finds nothing says so', async () => {
    updaterHost({ check: () => null });
    await checkForUpdate();
    expect(state.formNotice).toBe('Você já está na versão mais recente.');
  });

  it('a manual check that never answers reports the time-out; a silent one does not', async () => {
    vi.useFakeTimers();
    updaterHost({ check: () => new Promise(() => {}) });
    const manual = checkForUpdate({ timeoutMs: 12000 });
    await vi.advanceTimersByTimeAsync(12000);
    await manual;
    expect(state.updateStatus.error).toBe('Não deu pra checar atualização agora. Tente de novo.');
    expect(state.updateStatus.checking).toBe(false);
    resetState();
    const silent = checkForUpdate({ silent: true, timeoutMs: 10000 });
    await vi.advanceTimersByTimeAsync(10000);
    await silent;
    expect(state.updateStatus.error).toBe('');
  });

  it('a failed check forgets an earlier update and shows the host text', async () => {
    let fail = false;
    updaterHost({ check: () => (fail ? Promise.reject('Could not fetch a valid release JSON') : { rid: 1, version: '0.2.0' }) });
    await checkForUpdate();
    expect(state.updateStatus).toMatchObject({ available: true, version: '0.2.0' });
    fail = true;
    await checkForUpdate();
    expect(state.updateStatus).toMatchObject({ available: false, version: '0.2.0', error: 'Could not fetch a valid release JSON' });
    expect(state.pendingUpdate).toBeNull();
    expect(renderUpdateBanner()).toContain('id="retry-update"');
  });

  it('does not start while checking or installing', async () => {
    const host = updaterHost({ check: () => null });
    state.updateStatus.progress = 'Baixando atualização…';
    await checkForUpdate();
    state.updateStatus.progress = '';
    state.updateStatus.checking = true;
    await checkForUpdate();
    expect(host.calls).toHaveLength(0);
  });

  it('installs with progress in index order, then restarts', async () => {
    const host = updaterHost({
      check: () => ({ rid: 7, version: '0.2.0' }),
      install: ({ rid, onEvent }, h) => {
        expect(rid).toBe(7);
        expect(onEvent).toMatch(/^__CHANNEL__:\d+$/);
        send(h, onEvent, [
          { event: 'Started', data: { contentLength: 1000 } },
          { event: 'Progress', data: { chunkLength: 333 } },
          { event: 'Progress', data: { chunkLength: 333 } },
          { event: 'Progress', data: { chunkLength: 334 } },
          { event: 'Finished' },
          'end',
        ]);
        return null;
      },
    });
    expect(await progressOfInstall()).toEqual([
      'Baixando atualização…',
      'Baixando atualização…',
      'Baixando atualização… 33%',
      'Baixando atualização… 67%',
      'Baixando atualização… 99%',
      'Instalando e reiniciando…',
    ]);
    expect(host.cmds()).toEqual(['plugin:updater|check', 'plugin:updater|download_and_install', 'plugin:process|restart']);
    expect(host.callbacks.size).toBe(0);
  });

  it.each([
    ['host failure text', () => Promise.reject('The update was not installed: the password prompt was dismissed.'),
      'Falha ao atualizar. Tente de novo ou baixe no site. The update was not installed: the password prompt was dismissed.'],
    ['host failure without a text', () => Promise.reject(''), 'Falha ao atualizar. Tente de novo ou baixe no site.'],
    ['page error', () => Promise.reject(new Error('boom')), 'Falha ao atualizar: boom'],
  ])('an installation %s keeps the update known', async (_, install, text) => {
    updaterHost({ check: () => ({ rid: 1, version: '0.2.0' }), install });
    await checkForUpdate({ silent: true });
    expect(await installUpdate()).toBe(false);
    expect(state.updateStatus).toMatchObject({ progress: '', error: text, available: true });
    expect(state.pendingUpdate).not.toBeNull();
  });

  it('a refused restart counts as a failed installation', async () => {
    updaterHost({ check: () => ({ rid: 1, version: '1' }), install: () => null, restart: () => Promise.reject('nope') });
    await checkForUpdate({ silent: true });
    expect(await installUpdate()).toBe(false);
    expect(state.updateStatus.error).toBe('Falha ao atualizar. Tente de novo ou baixe no site. nope');
  });

  it('a missing host makes the check fail within the page', async () => {
    await checkForUpdate();
    expect(state.updateStatus.error).toBe('host bridge unavailable');
  });

  it('retry clears the error and checks again', async () => {
    updaterHost({ check: () => null });
    state.updateStatus.error = 'x';
    onRetryUpdateClick();
    await vi.waitFor(() => expect(state.formNotice).toBe('Você já está na versão mais recente.'));
    expect(state.updateStatus.error).toBe('');
  });
});

describe('banner', () => {
  it.each([
    [{ progress: 'P <b>' }, '<div class="update-banner is-progress" role="status">P &lt;b&gt;</div>'],
    [{ error: 'E & "x"' }, '<div class="update-banner err" role="alert">E &amp; &quot;x&quot;<button type="button" class="asplit-submit" id="retry-update">Tentar de novo</button></div>'],
    [{ available: true, version: '<1>' }, '<div class="update-banner" role="status">Nova versão &lt;1&gt; pronta.<button type="button" class="asplit-submit" id="install-update">Atualizar agora</button></div>'],
    [{}, ''],
  ])('%j', (status, markup) => {
    Object.assign(state.updateStatus, status);
    expect(renderUpdateBanner()).toBe(markup);
  });
});

describe('malformed host answers', () => {
  it.each([['a text', 'yes'], ['a list', [1]], ['a number', 5]])('a check answering %s fails instead of offering an update', async (_, answer) => {
    updaterHost({ check: () => answer });
    await checkForUpdate();
    expect(state.updateStatus).toMatchObject({ available: false, error: 'malformed update answer' });
    expect(state.pendingUpdate).toBeNull();
  });

  it('download events of unknown shape are ignored', async () => {
    updaterHost({
      check: () => ({ rid: 2, version: '1' }),
      install: ({ onEvent }, h) => {
        send(h, onEvent, [null, 'x', { event: 'Progress', data: { chunkLength: 'lots' } }, { event: 'Other' }, { event: 'Finished' }, 'end']);
        return null;
      },
    });
    expect(await progressOfInstall()).toEqual(['Baixando atualização…', 'Baixando atualização…', 'Instalando e reiniciando…']);
  });
});
