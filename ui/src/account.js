// Account screens: sign-in, registration and the password-recovery request.
// Their texts are Portuguese whatever the UI language.
import { clientVersion } from './config.js';
import { state, render, navigate, escapeHtml, isRecord } from './state.js';
import { callService, saveSession, loadProfile } from './api.js';
import { renderUpdateBanner } from './update.js';
import { iconEye, iconEyeOff } from './icons.js';
import { errorMessage } from './i18n.js';
import { logoImg, brandWord, heroImg } from './brand.js';
import { forgetField } from './preserve.js';

export { errorMessage };

export const RECOVERY_SENT = 'Pedido enviado. Se a conta existir, o fluxo de recuperação segue no Ostrevin.';

// The update banner sits at the top of the form column: across the whole
// window it would push the split layout below the fold.
export function renderAuthShell(inner) {
  return (
    `<section class="screen auth-screen">` +
    `<main class="asplit">` +
    `<div class="asplit-form-col">` +
    renderUpdateBanner() +
    `<button type="button" class="asplit-brand" id="auth-brand">${logoImg(36)}${brandWord()}</button>` +
    inner +
    `<p class="asplit-legal">Ostrevin Desktop · v${escapeHtml(clientVersion)}</p>` +
    `</div>` +
    `<aside class="asplit-panel" aria-hidden="true">` +
    `<span class="asplit-panel-mark">O</span>` +
    heroImg() +
    `</aside>` +
    `</main>` +
    `</section>`
  );
}

export function renderAuthTabs(active) {
  // A real tab list: only the selected tab is a Tab stop, the arrow keys move
  // between the two (focus.js).
  const tab = (screen, text) => {
    const on = active === screen;
    return (
      `<button type="button" class="asplit-tab${on ? ' is-active' : ''}" role="tab" id="tab-${screen}" aria-selected="${on}"` +
      `${on ? ` aria-controls="${screen}-form" tabindex="0"` : ' tabindex="-1"'} data-go="${screen}">${text}</button>`
    );
  };
  return `<div class="asplit-tabs" role="tablist">${tab('login', 'Entrar')}${tab('register', 'Registrar')}</div>`;
}

function field(label, input) {
  return `<label class="asplit-field"><span>${label}</span>${input}</label>`;
}

function passwordField(label, id, attrs) {
  return field(
    label,
    `<div class="password-row"><input ${attrs} id="${id}">` +
      `<button type="button" class="password-toggle" aria-label="Mostrar senha" aria-pressed="false" data-toggle-pass="${id}">${iconEye}${iconEyeOff}</button></div>`,
  );
}

function messageLine(text, ok = false) {
  return `<p class="asplit-msg${ok ? ' ok' : ''}" id="form-error" role="${ok ? 'status' : 'alert'}">${escapeHtml(text)}</p>`;
}

function submitButton(idle, working) {
  return `<button type="submit" class="asplit-submit"${state.busy ? ' disabled' : ''}>${state.busy ? working : idle}</button>`;
}

function box(title, sub, tabs, form, after) {
  return `<div class="asplit-box"><h1 class="asplit-title">${title}</h1><p class="asplit-sub">${sub}</p>${tabs}${form}${after}</div>`;
}

export function renderLogin() {
  const form =
    `<form id="login-form" novalidate role="tabpanel" aria-labelledby="tab-login">` +
    field('Email ou nickname', `<input type="text" name="login" required autocomplete="username" placeholder="Email ou nickname">`) +
    passwordField('Senha', 'login-password', `type="password" name="password" required autocomplete="current-password" placeholder="Digite sua senha"`) +
    `<label class="asplit-check"><input type="checkbox" name="remember"${state.remember ? ' checked' : ''}>Lembrar-me</label>` +
    messageLine(state.formError) +
    submitButton('Entrar', 'Entrando...') +
    `</form>`;
  const after =
    `<button type="button" class="asplit-forgot" data-go="forgot">Esqueceu a senha?</button>` +
    `<p class="asplit-alt">Não tem uma conta? <button type="button" class="asplit-alt-link" data-go="register">Registre-se</button></p>`;
  return renderAuthShell(box('Bem-vindo de volta!', 'Entre para salvar scores no ranking global.', renderAuthTabs('login'), form, after));
}

export function renderRegister() {
  const form =
    `<form id="register-form" novalidate role="tabpanel" aria-labelledby="tab-register">` +
    field('Nickname', `<input type="text" name="nickname" required minlength="3" maxlength="16" pattern="[A-Za-z0-9_]{3,16}" autocomplete="username" placeholder="seu_nick">`) +
    field('Email', `<input type="email" name="email" required autocomplete="email" placeholder="Digite seu email">`) +
    passwordField('Senha', 'reg-password', `type="password" name="password" required minlength="8" autocomplete="new-password" placeholder="Mínimo 8 caracteres"`) +
    messageLine(state.formError) +
    submitButton('Criar conta', 'Criando...') +
    `</form>`;
  const after = `<p class="asplit-alt">Já tem conta? <button type="button" class="asplit-alt-link" data-go="login">Entrar</button></p>`;
  return renderAuthShell(box('Crie sua conta', 'Nickname único, ranking global e Premium.', renderAuthTabs('register'), form, after));
}

export function renderForgot() {
  const notice = state.formNotice;
  const form =
    `<form id="forgot-form" novalidate>` +
    field('Email ou nickname', `<input type="text" name="login" required autocomplete="username" placeholder="Email ou nickname">`) +
    messageLine(notice || state.formError, notice !== '') +
    submitButton('Pedir recuperação', 'Enviando...') +
    `</form>`;
  const after = `<button type="button" class="asplit-forgot" data-go="login">Voltar ao login</button>`;
  return renderAuthShell(
    box('Recuperar senha', 'Informe seu email ou nickname. O pedido vai pro suporte no Discord.', '', form, after),
  );
}

export function togglePassword(button) {
  const input = document.getElementById(button.getAttribute('data-toggle-pass'));
  if (!input) return;
  if (input.type === 'password') {
    input.type = 'text';
    button.classList.add('is-open');
  } else {
    input.type = 'password';
    button.classList.remove('is-open');
  }
  button.setAttribute('aria-pressed', String(input.type === 'text'));
}

function formText(form, name) {
  const el = form.elements.namedItem(name);
  return el && typeof el.value === 'string' ? el.value : '';
}

async function startSession(path, body, alwaysRemember = false, formId = '') {
  state.busy = true;
  state.formError = '';
  render();
  let reply;
  try {
    reply = await callService(path, { body, auth: false });
    const token = typeof reply.sessionToken === 'string' ? reply.sessionToken : '';
    if (!token) throw new Error('missing_session');
  } catch (err) {
    state.formError = errorMessage(err);
    state.busy = false;
    // The user retypes the password only; everything else stays as typed.
    if (formId === 'login-form') forgetField(formId, 'password');
    render();
    return;
  }
  // A new account's session is always remembered.
  if (alwaysRemember) state.remember = true;
  await saveSession(reply.sessionToken);
  state.user = isRecord(reply.user) ? reply.user : null;
  state.busy = false;
  try {
    await loadProfile();
  } catch {
    // The home screen opens with the user from the sign-in reply.
  }
  // Unless the service refused the new session straight away (signed out).
  if (!state.token) return;
  navigate('home');
}

export function onLoginSubmit(event, form = event.currentTarget) {
  event.preventDefault();
  const box = form.elements.namedItem('remember');
  state.remember = Boolean(box && box.checked);
  return startSession('/api/auth/login', { login: formText(form, 'login'), password: formText(form, 'password') }, false, 'login-form');
}

export function onRegisterSubmit(event, form = event.currentTarget) {
  event.preventDefault();
  const body = { nickname: formText(form, 'nickname'), email: formText(form, 'email'), password: formText(form, 'password') };
  return startSession('/api/auth/register', body, true);
}

export async function onForgotSubmit(event, form = event.currentTarget) {
  event.preventDefault();
  const login = formText(form, 'login');
  state.busy = true;
  state.formError = '';
  state.formNotice = '';
  render();
  try {
    await callService('/api/auth/forgot', { body: { login }, auth: false });
    state.formNotice = RECOVERY_SENT;
  } catch (err) {
    state.formError = errorMessage(err);
  }
  state.busy = false;
  render();
}
