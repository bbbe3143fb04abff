// The Terms of Use: the gate that waits for agreement, and the dialog that shows them.

import { invoke } from '../core/bridge.js';
import { $, h, add, note } from '../core/dom.js';
import { VENDOR_HOST } from '../core/words.js';
import { fromYmd, longDate } from '../core/schedule.js';
import { S } from '../core/state.js';
import { refresh, render, setGate } from '../core/frame.js';

// The last terms_info reply, read again when the program asks for a newer version.
export const T = { terms: null };

async function loadTerms() {
  if (!T.terms || T.terms.terms.version < S.ov.terms_version) T.terms = await invoke('terms_info');
  return T.terms.terms;
}

function termsText(t) {
  return h(
    'div',
    { class: 'terms-text', tabindex: '0', role: 'region', 'aria-label': t.title },
    h('p', {
      class: 'small muted',
      text: `Version ${t.version} · Last updated ${longDate(fromYmd(t.updated)) || t.updated}`,
    }),
    h('p', { text: t.intro }),
    (t.sections ?? []).map((section) => [
      h('h3', { text: section.heading }),
      (section.paras ?? []).map((text) => h('p', { text })),
    ]),
  );
}

export async function showTerms() {
  let t;
  try {
    t = await loadTerms();
  } catch {
    return;
  }
  const overlay = h('div', { class: 'overlay' });
  add(
    overlay,
    h(
      'div',
      { class: 'card dialog wide', role: 'dialog', 'aria-modal': 'true', 'aria-label': t.title },
      h('h2', { text: t.title }),
      termsText(t),
      h(
        'div',
        { class: 'row' },
        h('span', { class: 'small muted', text: `Also at ${VENDOR_HOST}/terms.html` }),
        h('div', { class: 'spacer' }),
        h('button', { class: 'btn primary', text: 'Close', onclick: () => overlay.remove() }),
      ),
    ),
  );
  document.body.append(overlay);
}

async function renderTermsGate() {
  let t;
  try {
    t = await loadTerms();
  } catch (error) {
    if (S.gate !== 'terms') return;
    $('body').replaceChildren(
      h(
        'div',
        { class: 'gate' },
        h(
          'div',
          { class: 'card gate-card' },
          note('red', 'warn', `Could not read the Terms of Use: ${error}`),
          h(
            'div',
            { class: 'row' },
            h('div', { class: 'spacer' }),
            h('button', { class: 'btn primary', text: 'Try again', onclick: render }),
          ),
        ),
      ),
    );
    return;
  }
  if (S.gate !== 'terms') return;
  $('body').replaceChildren(
    h(
      'div',
      { class: 'gate' },
      h(
        'div',
        { class: 'card gate-card' },
        h(
          'div',
          { class: 'head' },
          h('h1', {
            text:
              T.terms.accepted > 0 ? 'Our Terms of Use have changed' : 'Please read the Terms of Use',
          }),
          h('p', {
            class: 'muted',
            text:
              'To keep using Holvanta Backup, you need to agree to them. ' +
              'Your backups are not affected.',
          }),
        ),
        termsText(t),
        h(
          'div',
          { class: 'row' },
          h('button', { class: 'btn', text: 'I do not agree', onclick: declineTerms }),
          h('div', { class: 'spacer' }),
          h('button', { class: 'btn primary big', text: 'I agree', onclick: () => agreeTerms(t.version) }),
        ),
      ),
    ),
  );
}

async function agreeTerms(version) {
  try {
    await invoke('accept_terms', { version });
  } catch {
    return;
  }
  T.terms = null;
  refresh().catch(() => {});
}

async function declineTerms() {
  try {
    await invoke('decline_terms');
  } catch {
    return;
  }
  T.terms = null;
  refresh().catch(() => {});
}

setGate(renderTermsGate);
