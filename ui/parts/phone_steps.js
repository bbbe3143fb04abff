// The steps between plugging a phone in and the PC seeing its photos: the checklist on each
// phone's card, the "Do this now" box with the maker's own words, and the brand guides.

import { invoke } from '../core/bridge.js';
import { h, icon, toast, linkButton } from '../core/dom.js';
import { num, size } from '../core/words.js';
import { jobRunning } from '../core/state.js';
import { systemWords } from '../core/system_words.js';
import { renderShell } from '../core/frame.js';
import { PH } from './phones.js';

const step = (heading, text = '') => [heading, text];

const UNLOCK = step('Unlock the phone', 'Wake it up and unlock it. Phones only share while they are unlocked.');
const SWIPE = step('Swipe down from the top of the screen', 'This opens the notifications.');
const ALLOW = [UNLOCK, step('Tap Allow', 'A message asks "Allow access to phone data?". Tap Allow.')];

function usbPick(msg, pick, extra) {
  return [
    UNLOCK,
    SWIPE,
    step('Tap the USB message', msg),
    step(`Switch it from Charging to "${pick}"`, extra || 'The phone now shares its photos with this PC.'),
  ];
}

const USB_MENU_TIP = 'No message? Open Settings, Connected devices, USB, and pick File transfer.';

function android(name, msg, pick, extra, tips = []) {
  return { name, share: usbPick(msg, pick, extra), allow: ALLOW, tips };
}

export const BRANDS = {
  apple: {
    name: 'iPhone',
    allow: [
      step('Unlock the iPhone', 'Use Face ID, Touch ID or your passcode. The iPhone only asks while it is unlocked.'),
      step('Tap Trust', 'A message pops up on the iPhone: "Trust This Computer?". Tap Trust.'),
      step('Type your passcode', 'The iPhone asks for it once, to be sure it is you.'),
    ],
    tips: [
      'No message on the iPhone? Unplug it, unlock it first, then plug it back in.',
      'Tapped "Don\'t Trust" by mistake? On the iPhone open Settings, General, Transfer or Reset ' +
        'iPhone, Reset, Reset Location & Privacy. Then plug it in again and tap Trust.',
      'Some cheap cables only charge. If nothing helps, try the cable that came with the iPhone.',
    ],
  },
  samsung: android(
    'Samsung Galaxy',
    'It says "Charging this device via USB" or "USB for file transfer".',
    'Transferring files',
    'Samsung also calls it "Transferring files / Android Auto". If it asks "Allow access to phone data?", tap Allow.',
    [
      'Samsung phones ask again each time they are plugged in. Do these steps each time.',
      'Some cheap cables only charge. If "Transferring files" is not offered, try the cable that came with the phone.',
    ],
  ),
  google: android(
    'Google Pixel',
    'It says "Charging this device via USB". Tap it once more to open USB Preferences.',
    'File transfer',
    '',
    [USB_MENU_TIP, 'Pixels go back to charging only each time they are unplugged.'],
  ),
  motorola: android(
    'Motorola',
    'It says "Charging this device via USB". Tap it to open the USB choices.',
    'File transfer',
    '',
    [USB_MENU_TIP],
  ),
  oneplus: android('OnePlus', 'It says "USB charging only" or "Charging via USB".', 'File transfer', '', [
    'OnePlus goes back to charging only each time it is unplugged.',
  ]),
  oppo: android('OPPO or realme', 'It says "Charging via USB".', 'Transfer files'),
  xiaomi: android(
    'Xiaomi, Redmi or POCO',
    'It says "Charging this device via USB".',
    'File Transfer',
    'Older Xiaomi phones call it "Transfer files (MTP)".',
  ),
  vivo: android('vivo', 'It says "USB charging".', 'Transfer files'),
  lg: android('LG', 'It says "USB connection" or "Charging".', 'File transfer'),
  sony: android('Sony Xperia', 'It says "Charging this device via USB".', 'File transfer'),
  huawei: android(
    'Huawei or Honor',
    'It says "Charging only".',
    'Transfer files',
    "If it asks to allow access to the phone's data, tap Yes.",
  ),
  nokia: android('Nokia', 'It says "Charging this device via USB".', 'File transfer', '', [USB_MENU_TIP]),
  android: android(
    'Android phone',
    'It often says "Charging this device via USB" or "USB for file transfer".',
    'File transfer',
    'Some phones call it "Transfer files" or "MTP". If the phone asks "Allow access to phone data?", tap Allow.',
    [
      'Most phones go back to charging only each time they are unplugged. Do these steps again each time.',
      'Some cheap cables only charge. If File transfer is not offered, try the cable that came with the phone.',
    ],
  ),
};

function brandOf(p) {
  const brand = p.info?.brand;
  if (brand && Object.hasOwn(BRANDS, brand)) return BRANDS[brand];
  return p.kind === 'iphone' ? BRANDS.apple : BRANDS.android;
}

export const isApple = (p) => p.kind === 'iphone' || p.info?.brand === 'apple';

const check = (state, what, detail, fix) => ({ state, what, detail, fix });

const NO_PHOTOS_STEPS = {
  iphone: [
    step('Unlock it and keep the screen on', 'A locked iPhone hides its photos from the PC.'),
    step(
      'Check iCloud',
      'On the iPhone open Settings, tap your name, iCloud, Photos. With "Optimize iPhone Storage" on, ' +
        'most full-size photos live only in iCloud, not on the phone.',
    ),
    step('Look again', 'Unplug the iPhone and plug it back in, unlocked.'),
  ],
  phone: [
    step('Unlock it and keep the screen on'),
    step('Check it is still on File transfer', 'Swipe down and tap the USB message.'),
    step('Look again', 'Unplug the phone and plug it back in.'),
  ],
};

function appleChecks(p, i, B) {
  const words = systemWords();
  const software =
    i.apple_driver || i.apple_service
      ? check('ok', ...words.appleSoftwareOn)
      : check('bad', ...words.appleSoftwareMissing, words.appleSoftwareFix);
  const trust =
    p.state === 'ready'
      ? check('ok', 'The iPhone trusts this PC', 'You tapped Trust on the iPhone.')
      : check('bad', 'The iPhone has not allowed this PC yet', 'Do this on the iPhone:', {
          steps: B.allow,
          tips: B.tips,
        });
  return [software, trust];
}

function androidChecks(p, B) {
  const shares =
    p.state === 'not_sharing'
      ? check(
          'bad',
          'Switch it from Charging to File transfer',
          `Android phones only charge when plugged in, until you switch them. Do this on the phone (${B.name}):`,
          { steps: B.share, tips: B.tips },
        )
      : check('ok', 'Switched to File transfer', 'Not just charging: the phone shares its files with this PC.');
  let allows;
  if (p.state === 'needs_ok') {
    allows = check('bad', 'The phone allows this PC', 'The phone is waiting for your OK:', {
      steps: B.allow,
      tips: B.tips,
    });
  } else if (p.state === 'ready') {
    allows = check('ok', 'The phone allows this PC', 'You allowed it on the phone.');
  } else {
    allows = check('wait', 'The phone allows this PC', 'After the step above.');
  }
  return [shares, allows];
}

// The photos and videos a quick look found: its media count, else its file count; 0 for none.
export function lookCount(lk) {
  if (!lk) return 0;
  if (lk.media > 0) return lk.media;
  return lk.files > 0 ? lk.files : 0;
}

function photoCheck(p, lk, word) {
  const what = 'Photos visible to this PC';
  if (p.state !== 'ready') return check('wait', what, 'After the steps above.');
  if (PH.lookBusy[p.key] || (!lk && !jobRunning())) {
    return check('busy', what, `Looking at the ${word}... (nothing is copied)`);
  }
  if (!lk) return check('wait', what, 'Shows when the copy is done.');
  const count = lookCount(lk);
  if (count > 0) {
    return check('ok', what, `${num(count)} photos and videos (${size(lk.bytes ?? 0)}) on the ${word}.`);
  }
  return check('bad', what, `The ${word} shows this PC no photos.`, {
    steps: NO_PHOTOS_STEPS[word],
    tips: [],
  });
}

// Always four steps, top to bottom; every step to do carries its fix.
function phoneChecks(p) {
  const i = p.info ?? {};
  const apple = isApple(p);
  const B = brandOf(p);
  const word = apple ? 'iPhone' : 'phone';
  const model = i.model ? ` (${i.model})` : '';
  return [
    check('ok', 'Plugged in by USB', systemWords().phoneSeen(word, model)),
    ...(apple ? appleChecks(p, i, B) : androidChecks(p, B)),
    photoCheck(p, i.look, word),
  ];
}

// Opens or shuts one of the phone screens' folding parts and draws the page again.
export function flip(id) {
  PH.open[id] = !PH.open[id];
  renderShell();
}

// A link that opens or shuts what follows it.
export function expander(text, open, onclick) {
  const link = linkButton(text, onclick);
  link.setAttribute('aria-expanded', String(open));
  return link;
}

function mark(state, n) {
  if (state === 'ok') return h('span', { class: 'dot ok' }, icon('check'));
  if (state === 'bad') return h('span', { class: 'dot warn' }, icon('warn'));
  if (state === 'busy') return h('span', { class: 'spin tiny' });
  return h('span', { class: 'dot info', text: String(n) });
}

export function checksBox(p) {
  const checks = phoneChecks(p);
  const first = checks.findIndex((c) => c.state === 'bad');
  const allDone = checks.every((c) => c.state === 'ok');
  const id = `checks|${p.key}`;
  if (allDone && !PH.open[id]) {
    return h(
      'div',
      { class: 'row checks-ok' },
      h('span', { class: 'dot ok' }, icon('check')),
      h(
        'div',
        { class: 'col grow' },
        h('b', { text: `Connected: all ${checks.length} steps done` }),
        h('span', { class: 'small', text: checks[checks.length - 1].detail }),
      ),
      linkButton('Show the steps', () => flip(id)),
    );
  }
  const list = h(
    'ol',
    { class: 'checks' },
    checks.map((c, n) => {
      // One thing at a time: a later step to do waits for the first.
      const shown = c.state === 'bad' && n > first ? check('wait', c.what, 'After the step above.') : c;
      const now = n === first;
      return h(
        'li',
        { class: now ? `check ${shown.state} now` : `check ${shown.state}` },
        mark(shown.state, n + 1),
        h(
          'div',
          { class: 'col' },
          h('b', { text: shown.what }),
          h('span', { class: 'small', text: now ? 'See "Do this now".' : shown.detail }),
        ),
      );
    }),
  );
  if (!allDone) return list;
  return h(
    'div',
    { class: 'col' },
    list,
    linkButton('Hide the steps', () => flip(id)),
  );
}

export function stepList(steps) {
  return h(
    'ol',
    { class: 'help-steps' },
    steps.map(([heading, text]) =>
      h(
        'li',
        null,
        h('div', { class: 'col' }, h('b', { text: heading }), text ? h('span', { text }) : null),
      ),
    ),
  );
}

// A failure shows its text; the store page opens outside the page.
export function openStore(app) {
  invoke('open_store', { app }).catch((error) => toast(String(error)));
}

export function phoneFix(p) {
  const bad = phoneChecks(p).find((c) => c.state === 'bad' && c.fix);
  if (!bad) return null;
  const { fix } = bad;
  const tipsId = `tips|${p.key}`;
  const tipsOpen = !!PH.open[tipsId];
  const tipsText = tipsOpen ? 'Hide the tips' : 'Still not working? Tips';
  const tipsButton = expander(tipsText, tipsOpen, () => flip(tipsId));
  return h(
    'div',
    { class: 'col check-fix' },
    h('span', { class: 'label', text: 'Do this now' }),
    h('b', { text: bad.what }),
    h('span', { class: 'small', text: bad.detail }),
    fix.steps?.length ? stepList(fix.steps) : null,
    fix.store
      ? h('button', { class: 'btn primary small', text: fix.label, onclick: () => openStore(fix.store) })
      : null,
    h(
      'div',
      { class: 'row small muted' },
      h('span', { class: 'spin tiny' }),
      h('span', { text: 'Watching. This page changes by itself as soon as it is done.' }),
    ),
    fix.tips?.length ? tipsButton : null,
    fix.tips?.length && tipsOpen ? h('ul', { class: 'tips' }, fix.tips.map((t) => h('li', { text: t }))) : null,
  );
}
