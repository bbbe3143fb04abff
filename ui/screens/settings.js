// Settings: the facts about the program and this PC, the state of the updates, a check for an
// update at once, and the Terms of Use to read again.

import { invoke } from '../core/bridge.js';
import { h, add, head, linkButton, toast } from '../core/dom.js';
import { SUPPORT_EMAIL, VENDOR_HOST, size, when } from '../core/words.js';
import { S } from '../core/state.js';
import { systemWords } from '../core/system_words.js';
import { registerScreen, renderShell } from '../core/frame.js';
import { showTerms } from '../parts/terms.js';

// The states in which a check or an install is already under way.
const BUSY = ['checking', 'downloading', 'waiting', 'installing'];

const updateOf = () => S.ov.update ?? {};

function checkedWhen(seconds) {
  return when(seconds).replace(/^(Today|Yesterday)/, (day) => day.toLowerCase());
}

function updateLine(u) {
  switch (u.state ?? '') {
    case '':
      return `Checks ${VENDOR_HOST} a few times a day`;
    case 'checking':
      return 'Checking now...';
    case 'current':
      return u.checked_at ? `Up to date (checked ${checkedWhen(u.checked_at)})` : 'Up to date';
    case 'downloading':
      return `Downloading version ${u.version}...`;
    case 'waiting':
      return `Version ${u.version} installs when the current backup finishes`;
    case 'installing':
      return `Installing version ${u.version}...`;
    case 'error':
      return `${u.message || 'Could not check for updates'}. It tries again later.`;
    default:
      return '';
  }
}

async function checkNow(button) {
  button.disabled = true;
  button.textContent = 'Checking...';
  try {
    S.ov.update = await invoke('check_updates_now');
  } catch (error) {
    toast(String(error));
  }
  renderShell();
}

function screenSettings(main) {
  const ov = S.ov;
  const kv = (label, ...value) => [h('div', { class: 'muted', text: label }), h('div', null, value)];
  const check = h('button', {
    class: 'btn',
    text: 'Check for updates now',
    disabled: BUSY.includes(updateOf().state),
    onclick: () => checkNow(check),
  });
  add(main, [
    head('Settings'),
    h(
      'div',
      { class: 'card' },
      h('h2', { class: 'card-title', text: 'About' }),
      h(
        'div',
        { class: 'kv' },
        kv('Version', `${ov.version} (test version)`),
        kv('Updates', h('span', { id: 'update-line', text: updateLine(updateOf()) })),
        kv('Terms of Use', `Version ${ov.terms_version} (agreed). `, linkButton('Read them', showTerms)),
        kv(systemWords().systemLabel, ov.pc.windows),
        kv(systemWords().systemDriveLabel, `${size(ov.c_free)} free of ${size(ov.c_total)}`),
        kv('Help', `Email Holvanta at ${SUPPORT_EMAIL}`),
      ),
      h('p', {
        class: 'small muted',
        text: 'Updates install on their own (they are required). A backup that is running always finishes first.',
      }),
      h('div', null, check),
    ),
  ]);
}

registerScreen({
  id: 'settings',
  order: 80,
  group: '',
  icon: 'gear',
  label: 'Settings',
  draw: screenSettings,
});
