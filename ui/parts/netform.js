// The network folder form in the side panel of Where it is kept. The share's password lives
// only in the open form: it is sent with connect_share and wiped when the form closes.

import { invoke } from '../core/bridge.js';
import { h, add, note, linkButton } from '../core/dom.js';
import { S } from '../core/state.js';
import { systemWords } from '../core/system_words.js';
import { renderShell } from '../core/frame.js';
import { shownPath } from '../core/paths.js';

// Shown when a refusal carries no sentence of its own, so the note is never empty.
const CONNECT_FAILED = 'Could not connect to the network folder. Check the address and try again.';

// Opens the form, keeping one that is already open as it is.
export function openNetForm() {
  if (S.net) return;
  S.net = { path: '', user: '', pw: '', remember: true, askLogin: false, msg: null, busy: false };
}

export function closeNetForm() {
  if (S.net) S.net.pw = '';
  S.net = null;
}

function box(id, caption, type, key) {
  const f = S.net;
  return h(
    'label',
    { class: 'field' },
    h('span', { text: caption }),
    h('input', {
      id,
      class: 'input',
      type,
      autocomplete: 'off',
      spellcheck: 'false',
      placeholder: key === 'path' ? systemWords().shareExample : null,
      value: f[key],
      oninput: (event) => {
        f[key] = event.target.value;
      },
      onkeydown: (event) => {
        if (event.key === 'Enter') connectShare();
      },
    }),
  );
}

function loginFields() {
  const f = S.net;
  if (!f.askLogin) {
    return linkButton('It needs a user name and password', () => {
      f.askLogin = true;
      renderShell();
    });
  }
  return [
    box('net-user', 'User name on the NAS or PC', 'text', 'user'),
    box('net-pw', 'Password', 'password', 'pw'),
    h(
      'label',
      { class: 'agree' },
      h('input', {
        type: 'checkbox',
        checked: f.remember,
        onchange: (event) => {
          f.remember = event.target.checked;
        },
      }),
      h('span', { class: 'small', text: systemWords().rememberLogin }),
    ),
  ];
}

function formNote(msg) {
  if (!msg) return null;
  const el = note(msg.ok ? 'green' : 'red', msg.ok ? 'info' : 'warn', msg.text);
  el.classList.add('small');
  el.setAttribute('role', 'status');
  return el;
}

export function netForm(panel) {
  const f = S.net;
  add(panel, [
    h('h2', { text: 'A network folder' }),
    h('p', {
      class: 'small muted',
      text:
        'A shared folder on a NAS, on a router with a drive plugged in, or on another PC in ' +
        'this building.',
    }),
    box('net-path', 'Address', 'text', 'path'),
    h('p', { class: 'small muted', text: systemWords().shareHelp }),
    loginFields(),
    formNote(f.msg),
    h(
      'div',
      { class: 'row' },
      h('button', {
        class: 'btn primary',
        text: f.busy ? 'Connecting...' : 'Connect',
        disabled: f.busy,
        onclick: () => connectShare(),
      }),
      linkButton('Cancel', () => {
        closeNetForm();
        renderShell();
      }),
    ),
  ]);
}

// The reply of connect_share; a call that fails counts as a refusal with its error text.
async function askShare(f) {
  try {
    return await invoke('connect_share', {
      path: f.path,
      user: f.user,
      password: f.pw,
      remember: f.remember,
    });
  } catch (error) {
    return { ok: false, status: 'error', message: String(error ?? ''), path: '', label: '' };
  }
}

async function connectShare() {
  const f = S.net;
  if (!f || f.busy) return;
  if (!f.path.trim()) {
    f.msg = { ok: false, text: `Type the address of the network folder, like ${systemWords().shareExample}.` };
    renderShell();
    return;
  }
  f.busy = true;
  f.msg = { ok: true, text: 'Connecting...' };
  renderShell();
  const reply = await askShare(f);
  f.busy = false;
  // Closed while connecting: the user has moved on.
  if (S.net !== f) return;
  if (reply.ok) {
    closeNetForm();
    const { path, label } = reply;
    S.destPick = { root: path, kind: 'network', label, sub: shownPath(path), ic: 'network' };
    S.destMsg = null;
  } else {
    f.msg = { ok: false, text: reply.message || CONNECT_FAILED };
    if (reply.status === 'need_login' || reply.status === 'wrong_login') f.askLogin = true;
    // The back end reads the address in either form; the box keeps the one the user reads.
    if (reply.path) f.path = shownPath(reply.path);
  }
  renderShell();
}
