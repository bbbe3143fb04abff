// Phones: one card per phone of the live list, with its state, the steps to connect it, the copy
// button (or the copy's progress and result), the automatic-copy switch and its details; under
// the cards, help with phones.

import { invoke } from '../core/bridge.js';
import { add, h, head, icon, linkButton, toast } from '../core/dom.js';
import { SUPPORT_EMAIL, num, size } from '../core/words.js';
import { S, settings, jobRunning } from '../core/state.js';
import { systemWords } from '../core/system_words.js';
import { registerScreen } from '../core/frame.js';
import { clearJob } from '../core/jobs.js';
import { shownPath } from '../core/paths.js';
import { runningCard } from '../parts/progress.js';
import { PH, loadPhones, phoneNavBadge, backUpPhone, isCopyOf, thanksNote } from '../parts/phones.js';
import { BRANDS, checksBox, expander, flip, phoneFix, stepList } from '../parts/phone_steps.js';
import { folderButton, phoneDetails, phonePlace, tabBar } from '../parts/phone_details.js';

// Per state: the card's colour, its badge and the line under the phone's name.
const PHONE_STATE = {
  ready: ['ok', 'Ready', 'Plugged in and sharing its photos with this PC.'],
  needs_ok: [
    'warn',
    'Waiting for your OK',
    'Plugged in, but the phone has not allowed this PC to see its photos yet.',
  ],
  not_sharing: [
    'warn',
    'Only charging',
    'Plugged in, but the phone is only charging. It is not sharing its photos yet.',
  ],
  away: ['none', 'Not plugged in', 'Plug it in to copy its new photos and videos.'],
};

// The first step to try when a copy saw no photos; the system's own words say where to look next.
const EMPTY_PHONE_FIRST = {
  iphone: [
    'Unplug it, unlock it, plug it back in',
    'Keep the iPhone unlocked while you plug it in. If it asks "Trust This Computer?", tap Trust.',
  ],
  android: [
    'Switch it from Charging to File transfer',
    'Swipe down from the top of the phone, tap the USB message, and pick File transfer (or ' +
      '"Transfer files"). Android phones only charge until you do.',
  ],
};

const PHONE_FAQ = [
  [
    'What gets copied?',
    'Android: photos, videos, screenshots, downloads, documents, voice recordings, and WhatsApp ' +
      'photos and videos. iPhone: photos and videos (Apple only shares those with a PC).',
  ],
  [
    'What is not copied?',
    "Text messages, contacts, apps and phone settings. Only Apple's iCloud and Google's own " +
      'backup can save those.',
  ],
  [
    'Does it delete anything?',
    'No. Nothing is ever deleted from the phone, and photos stay in the backup even after you ' +
      'delete them on the phone.',
  ],
  [
    'Where do the photos go?',
    "In your backup folder, in Phones, then the phone's name, as normal photo and video files " +
      'you can open on any computer.',
  ],
  [
    'When does it copy?',
    'Whenever you click Back up this phone now. With "Also copy new photos by itself" on, also when ' +
      'you plug the phone in (at most once every 12 hours) and with every PC backup while it is ' +
      'plugged in. Only new photos are copied each time.',
  ],
  [
    'iPhone with iCloud Photos?',
    'With "Optimize iPhone Storage" on, the iPhone only holds smaller copies. To copy the full ' +
      'photos, on the iPhone open Settings, your name, iCloud, Photos, and pick "Download and Keep Originals" first.',
  ],
];

// The phone copy's own words when the phone showed no photos or its files were out of reach.
const NO_PHOTOS = /did not show any photos|Could not see the files/;

const stateOf = (p) => PHONE_STATE[p.state] ?? PHONE_STATE.away;

function subLine(p) {
  const i = p.info ?? {};
  return [i.model !== p.name ? i.model : '', i.os, i.connector ? `${i.connector} plug` : '']
    .filter(Boolean)
    .join(' · ');
}

function cardHead(p) {
  const [colour, badge, line] = stateOf(p);
  const circle = { ok: 'circle small', warn: 'circle small amber' }[colour] ?? 'circle small gray';
  const sub = subLine(p);
  return h(
    'div',
    { class: 'row' },
    h('div', { class: circle }, icon('phone')),
    h(
      'div',
      { class: 'col grow' },
      h('h2', { text: p.name }),
      sub ? h('div', { class: 'small', text: sub }) : null,
      h('div', { class: 'small muted', text: line }),
    ),
    h('span', { class: `badge big ${colour}`, text: badge }),
  );
}

function detailsColumn(p) {
  const fix = p.state === 'away' ? null : phoneFix(p);
  if (!fix) return [h('div', { class: 'label', text: 'Details' }), phoneDetails(p)];
  const id = `details|${p.key}`;
  const open = !!PH.open[id];
  return [
    fix,
    expander(open ? "Hide the phone's details" : "Show the phone's details", open, () => flip(id)),
    open ? phoneDetails(p) : null,
  ];
}

function copyBlock(p) {
  const hasPlace = !!settings().dest;
  const canStart = p.state === 'ready' && hasPlace && !jobRunning();
  let text;
  if (!hasPlace) text = 'First pick where the backup is kept (Where it is kept, in the menu).';
  else if (p.state !== 'ready') text = 'Do the step above first. The button wakes up when the phone allows this PC.';
  else if (jobRunning()) text = 'Another backup is running. This button wakes up when it is done.';
  else {
    text =
      `Copies the photos and videos on this phone into ${phonePlace(p)}. Only new ones are ` +
      'copied, and nothing on the phone is changed. You can pause it.';
  }
  return h(
    'div',
    { class: 'phone-go' },
    h(
      'button',
      { class: 'btn primary big', disabled: !canStart, onclick: () => backUpPhone(p) },
      icon('phone'),
      'Back up this phone now',
    ),
    h('div', { class: canStart ? 'small muted' : 'small', text }),
  );
}

async function setAutoCopy(p) {
  try {
    await invoke('set_phone', { key: p.key, on: !p.on });
  } catch (error) {
    toast(String(error));
  }
  await loadPhones();
}

function switchRow(p) {
  return h(
    'div',
    { class: 'switch-row' },
    h(
      'div',
      { class: 'col grow' },
      h('b', { text: 'Also copy new photos by itself when it is plugged in' }),
      h('div', {
        class: 'small muted',
        text: p.on
          ? 'On. When this phone is plugged in, its new photos and videos are copied by themselves ' +
            '(at most once every 12 hours), and with every PC backup.'
          : 'Off. Photos are only copied when you click Back up this phone now.',
      }),
    ),
    h('button', {
      class: p.on ? 'switch on' : 'switch',
      'aria-label': `Copy new photos from ${p.name} by itself when it is plugged in`,
      'aria-pressed': String(!!p.on),
      onclick: () => setAutoCopy(p),
    }),
  );
}

function failNote(p, error) {
  const kind = p.kind === 'iphone' ? 'iphone' : 'android';
  const steps = [EMPTY_PHONE_FIRST[kind], ...systemWords().emptyPhoneLook[kind]];
  return h(
    'div',
    { class: 'note red phone-fail', role: 'alert' },
    icon('warn'),
    h(
      'div',
      { class: 'col grow' },
      h('div', { text: error }),
      NO_PHOTOS.test(error) ? [h('b', { text: 'What to try' }), stepList(steps)] : null,
      h('div', { class: 'small', text: `Still not working? Email Holvanta at ${SUPPORT_EMAIL}.` }),
    ),
    linkButton('OK', clearJob),
  );
}

function doneNote(p, result) {
  const run = result.phone ?? {};
  const folder = run.folder || result.folder;
  const files = run.files ?? 0;
  const kept = run.kept ?? 0;
  let line = 'Nothing new since the last copy.';
  if (files > 0) {
    line = `${num(files)} photos and videos copied this time (${size(run.bytes ?? 0)}).`;
    if (kept > 0) line += ` ${num(kept)} were already there from before.`;
  }
  return h(
    'div',
    { class: 'note green phone-done', role: 'status' },
    icon('check'),
    h(
      'div',
      { class: 'col grow' },
      h('b', { text: `Done. ${p.name} is backed up.` }),
      h('div', { text: line }),
      h('div', { text: `All ${num(files + kept)} of its photos and videos are in this folder:` }),
      h('b', { class: 'path', text: shownPath(folder) }),
      h('div', null, folderButton(folder)),
    ),
    linkButton('OK', clearJob),
  );
}

function phoneResultNote(p) {
  const { job } = S.job;
  if (job.error) return failNote(p, job.error);
  return doneNote(p, job.result);
}

function actionColumn(p) {
  const away = p.state === 'away';
  const copy = isCopyOf(p);
  const finished = copy && !jobRunning() && (S.job.job.result || S.job.job.error);
  let go = null;
  if (copy && jobRunning()) go = runningCard();
  else if (!away) go = copyBlock(p);
  return [
    away ? null : [h('div', { class: 'label', text: 'Connection' }), checksBox(p)],
    thanksNote(p),
    go,
    finished ? phoneResultNote(p) : null,
    p.state === 'not_sharing' ? null : switchRow(p),
  ];
}

function phoneCard(p) {
  return h(
    'div',
    { class: `card phone-card ${p.state}` },
    cardHead(p),
    h(
      'div',
      { class: 'phone-cols' },
      h('div', { class: 'col phone-left' }, actionColumn(p)),
      h('div', { class: 'col phone-right' }, detailsColumn(p)),
    ),
  );
}

function emptyCard() {
  return h(
    'div',
    { class: 'card phone-card' },
    h(
      'div',
      { class: 'row' },
      h('div', { class: 'circle small gray' }, icon('phone')),
      h(
        'div',
        { class: 'col grow' },
        h('h2', { text: 'No phone plugged in' }),
        h('div', {
          class: 'small muted',
          text: 'Plug the phone in with its charging cable. It shows up here by itself within a few seconds.',
        }),
      ),
      h('div', { class: 'row small muted' }, h('span', { class: 'spin tiny' }), h('span', { text: 'Watching' })),
    ),
  );
}

function connectSteps(kind) {
  const iphone = kind === 'iphone';
  const guide = iphone ? BRANDS.apple : BRANDS.android;
  const plug = ['Plug it in', 'Connect the phone to this PC with its charging cable.'];
  const steps = [plug, ...(iphone ? guide.allow : guide.share)];
  return [stepList(steps), h('ul', { class: 'tips' }, guide.tips.map((t) => h('li', { text: t })))];
}

function helpTabs() {
  const tabs = [
    ['iphone', 'Connect an iPhone'],
    ['android', 'Connect an Android phone'],
    ['faq', 'Questions'],
  ];
  const first = (PH.list ?? []).find((p) => p.state !== 'away');
  if (first && first.kind !== 'iphone' && !PH.help) tabs.unshift(tabs.splice(1, 1)[0]);
  return tabs;
}

function helpBody() {
  const tabs = helpTabs();
  const cur = tabs.some(([id]) => id === PH.help) ? PH.help : tabs[0][0];
  const pane =
    cur === 'faq'
      ? PHONE_FAQ.map(([q, a]) => [h('b', { text: q }), h('p', { class: 'small', text: a })])
      : connectSteps(cur);
  return h(
    'div',
    { class: 'col help-body' },
    tabBar(tabs, cur, (id) => {
      PH.help = id;
    }),
    h('div', { class: 'col help-pane' }, pane),
    h('div', { class: 'small muted', text: `Still stuck? Email Holvanta at ${SUPPORT_EMAIL}.` }),
  );
}

// A card that folds open and shut; `body` is built only while it is open.
function fold(id, title, body) {
  const open = !!PH.open[id];
  return h(
    'div',
    { class: open ? 'card fold open' : 'card fold' },
    h(
      'button',
      { class: 'sec-head', 'aria-expanded': String(open), onclick: () => flip(id) },
      h('span', { class: 'sec-title', text: title }),
      icon('down', 'chev'),
    ),
    open ? body() : null,
  );
}

function screenPhones(main) {
  if (PH.list === null) loadPhones();
  add(
    main,
    head(
      'Phones',
      'To back up the photos and videos on a phone, plug it into this PC with its charging cable. ' +
        'Android phones only charge at first: switch them to File transfer (this page shows how).',
    ),
  );
  if (PH.list === null) {
    add(
      main,
      h(
        'div',
        { class: 'card' },
        h(
          'div',
          { class: 'row' },
          h('span', { class: 'spin small' }),
          h('span', { class: 'muted', text: 'Looking for phones...' }),
        ),
      ),
    );
    return;
  }
  if (PH.list.length === 0) add(main, emptyCard());
  add(main, PH.list.map(phoneCard));
  add(main, fold('help', 'Help with phones', helpBody));
}

registerScreen({
  id: 'phones',
  order: 30,
  icon: 'phone',
  label: 'Phones',
  draw: screenPhones,
  badge: phoneNavBadge,
});
