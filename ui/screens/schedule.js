// A stand-in until the screen's full form comes: it keeps the frame and the setup steps usable.

import { h, add, head } from '../core/dom.js';
import { nextLabel } from '../core/schedule.js';
import { S, settings } from '../core/state.js';
import { wizardFoot, finishSetup, registerScreen } from '../core/frame.js';

function screenSchedule(main) {
  const s = settings();
  add(main, [
    head('When it runs'),
    h('div', { class: 'card' }, h('p', null, 'Next backup: ', h('b', { text: nextLabel(s, S.ov.last_ok) }))),
  ]);
  if (S.setup) wizardFoot(main, true, 'Finish and back up now', finishSetup);
}

registerScreen({ id: 'schedule', icon: 'clock', label: 'When it runs', draw: screenSchedule });
