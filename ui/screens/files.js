// A stand-in until the screen's full form comes: it keeps the frame and the setup steps usable.

import { h, add, head } from '../core/dom.js';
import { S, settings } from '../core/state.js';
import { go, wizardFoot, registerScreen } from '../core/frame.js';

function screenFiles(main) {
  const s = settings();
  const chosen = s.mode === 'all' ? [S.ov.pc.home] : [...s.picked, ...s.extra];
  add(main, [
    head('What to back up', 'These folders are copied to the backup.'),
    h(
      'div',
      { class: 'card' },
      chosen.length
        ? h('ul', { class: 'plain-list' }, chosen.map((path) => h('li', { class: 'path', text: path })))
        : h('p', { class: 'muted', text: 'No folder is picked.' }),
    ),
  ]);
  if (S.setup) {
    const chosenAny = s.mode === 'all' || s.picked.length > 0 || s.extra.length > 0;
    wizardFoot(main, chosenAny, 'Next: where to keep it', () => {
      S.setup = 2;
      go('dest');
    });
  }
}

registerScreen({ id: 'files', icon: 'folder', label: 'Files on this PC', draw: screenFiles });
