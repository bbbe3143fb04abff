// A stand-in until the screen's full form comes: it keeps the frame and the setup steps usable.

import { h, add, head } from '../core/dom.js';
import { kindWord } from '../core/words.js';
import { S, settings } from '../core/state.js';
import { go, wizardFoot, registerScreen } from '../core/frame.js';
import { backupPath } from '../core/places.js';

function screenDest(main) {
  const s = settings();
  add(main, [
    head('Where it is kept'),
    h(
      'div',
      { class: 'card' },
      s.dest
        ? h(
            'p',
            null,
            `${kindWord(s.dest.kind)} ${s.dest.label}: `,
            h('b', { class: 'path', text: backupPath() }),
          )
        : h('p', { class: 'muted', text: 'No place is picked for the backup yet.' }),
    ),
  ]);
  if (S.setup) {
    wizardFoot(main, !!s.dest, 'Next: when it runs', () => {
      S.setup = 3;
      go('schedule');
    });
  }
}

registerScreen({ id: 'dest', icon: 'drive', label: 'Where it is kept', draw: screenDest });
