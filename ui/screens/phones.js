// Phones: a stand-in until the phone commands come.

import { add, head } from '../core/dom.js';
import { registerScreen } from '../core/frame.js';
import { PH, phoneNavBadge } from '../parts/phones.js';

function screenPhones(main) {
  add(main, head('Phones'));
}

registerScreen({
  id: 'phones',
  icon: 'phone',
  label: 'Phones',
  draw: screenPhones,
  badge: phoneNavBadge,
  // Only once the back end has answered `phones`.
  visible: () => PH.known,
});
