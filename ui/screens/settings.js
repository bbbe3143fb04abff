// Settings (a stand-in for now): the About facts and the Terms of Use.

import { h, add, head, linkButton } from '../core/dom.js';
import { SUPPORT_EMAIL, size } from '../core/words.js';
import { S } from '../core/state.js';
import { registerScreen } from '../core/frame.js';
import { showTerms } from '../parts/terms.js';

function screenSettings(main) {
  const ov = S.ov;
  const kv = (label, ...value) => [h('div', { class: 'muted', text: label }), h('div', null, value)];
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
        kv('Terms of Use', `Version ${ov.terms_version} (agreed). `, linkButton('Read them', showTerms)),
        kv('Windows', ov.pc.windows),
        kv('Drive C:', `${size(ov.c_free)} free of ${size(ov.c_total)}`),
        kv('Help', `Email Holvanta at ${SUPPORT_EMAIL}`),
      ),
    ),
  ]);
}

registerScreen({ id: 'settings', icon: 'gear', label: 'Settings', draw: screenSettings });
