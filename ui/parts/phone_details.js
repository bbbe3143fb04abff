// Everything the page knows about one phone, as tabs on its card, and the short facts of its
// last copy that Home's panel shows.

import { factList, h, icon } from '../core/dom.js';
import { MONTHS_LONG, num, size, when } from '../core/words.js';
import { renderShell } from '../core/frame.js';
import { systemWords } from '../core/system_words.js';
import { backupPath, openFolder } from '../core/places.js';
import { shownPath } from '../core/paths.js';
import { PH } from './phones.js';
import { isApple, lookCount, openStore } from './phone_steps.js';

// "2024-03" gives "March 2024"; any other text is shown as it is.
function monthName(m) {
  const match = /^(\d{4})-(\d{2})$/.exec(m ?? '');
  const month = match ? Number(match[2]) : 0;
  if (month < 1 || month > 12) return m ?? '';
  return `${MONTHS_LONG[month - 1]} ${match[1]}`;
}

function range(a, b) {
  if (!a) return '';
  if (a === b) return monthName(a);
  return `${monthName(a)} to ${monthName(b)}`;
}

export function phonePlace(p) {
  if (p.folder) return shownPath(p.folder);
  const root = backupPath();
  if (root) return shownPath(`${root}\\Phones\\${p.name}`);
  return 'your backup folder';
}

// `cur` is one of the tabs' ids.
export function tabBar(tabs, cur, pick) {
  return h(
    'div',
    { class: 'tabs', role: 'tablist' },
    tabs.map(([id, label]) =>
      h('button', {
        class: id === cur ? 'tab on' : 'tab',
        role: 'tab',
        'aria-selected': String(id === cur),
        text: label,
        onclick: () => {
          pick(id);
          renderShell();
        },
      }),
    ),
  );
}

const lastOf = (p) => p.last ?? {};

function modelText(p, i) {
  if (!i.model) return p.name;
  return i.model_code && i.model_code !== i.model ? `${i.model} (${i.model_code})` : i.model;
}

function plugText(i) {
  if (!i.connector) return '';
  if (i.connector === 'Lightning') return `${i.connector} (USB 2 speed)`;
  return `${i.connector} ${i.fast_usb ? '(USB 3 speed with a USB 3 cable)' : '(USB 2 speed)'}`;
}

function storageText(lk, last) {
  const [total, free] =
    lk && lk.storage_total > 0 ? [lk.storage_total, lk.storage_free] : [last.storage_total, last.storage_free];
  if (!(total > 0)) return '';
  // A phone may report more free room than its size; used is then nothing, not below zero.
  return `${size(Math.max(0, total - (free ?? 0)))} used of ${size(total)}`;
}

function photosText(p, lk, last) {
  const count = lookCount(lk);
  if (count > 0) return `${num(count)} (${size(lk.bytes ?? 0)})`;
  if (last.on_phone_files > 0) {
    return `${num(last.media > 0 ? last.media : last.on_phone_files)} (${size(last.on_phone_bytes ?? 0)})`;
  }
  return p.state === 'ready' ? 'Looking...' : '';
}

function phoneTab(p) {
  const i = p.info ?? {};
  const lk = i.look;
  const last = lastOf(p);
  return factList([
    ['Model', modelText(p, i)],
    ['Software', i.os],
    ['Plug', plugText(i)],
    ['Storage', storageText(lk, last)],
    ['Photos and videos', photosText(p, lk, last)],
    ['Taken', lk ? range(lk.oldest, lk.newest) : range(last.oldest, last.newest)],
  ]);
}

function whatTab(p) {
  const [copied, not] = isApple(p)
    ? [
        'Every photo and video kept on the iPhone itself: the Camera Roll with its photos, videos, ' +
          'screenshots and Live Photos. Photos are copied as they are on the phone; nothing on the ' +
          'phone is changed or deleted.',
        'Not copied: messages, contacts, apps, and photos kept only in iCloud (see the iCloud tab).',
      ]
    : [
        'Photos, videos and screenshots (DCIM, Pictures, Movies), Downloads, Documents, voice ' +
          'Recordings, and WhatsApp photos and videos. Nothing on the phone is changed or deleted.',
        "Not copied: text messages, contacts, apps and settings (Google's own backup keeps those).",
      ];
  return [h('p', { class: 'small', text: copied }), h('p', { class: 'small muted', text: not })];
}

function alreadyThere(p) {
  const i = p.info ?? {};
  if (i.on_drive_files > 0) return `${num(i.on_drive_files)} files (${size(i.on_drive_bytes ?? 0)})`;
  if (p.last_ok) return `${num((lastOf(p).files ?? 0) + (lastOf(p).kept ?? 0))} files`;
  return 'Nothing yet';
}

function whereTab(p) {
  return [
    factList([
      ['Saved in', phonePlace(p)],
      ['Already there', alreadyThere(p)],
      ['Last copied', p.last_ok ? when(p.last_ok) : 'Not yet'],
      [
        'Copies by itself',
        p.on ? 'Yes, when plugged in (at most every 12 hours)' : 'No, only when you click the button',
      ],
    ]),
    p.folder ? folderButton(p.folder) : null,
  ];
}

export function folderButton(folder) {
  return h(
    'button',
    { class: 'btn small', onclick: () => openFolder(folder) },
    icon('folder'),
    "Open the phone's folder",
  );
}

function icloudTab(p) {
  const words = systemWords();
  const where = p.info?.icloud_photos;
  if (where) return h('p', { class: 'small', text: words.icloudFound(shownPath(where)) });
  return [
    h('p', {
      class: 'small',
      text:
        'With iCloud Photos and "Optimize iPhone Storage" on, many full-size photos live only in ' +
        'iCloud, not on the iPhone, so they cannot be copied from the phone. To check: on the ' +
        'iPhone open Settings, tap your name, iCloud, Photos.',
    }),
    h('p', { class: 'small', text: words.icloudHowTo }),
    words.icloudButton
      ? h('button', { class: 'btn small', onclick: () => openStore('icloud') }, icon('cloud'), words.icloudButton)
      : null,
  ];
}

export function phoneDetails(p) {
  const tabs = [
    ['phone', 'This phone', phoneTab],
    ['what', 'What is copied', whatTab],
    ['where', 'Where it goes', whereTab],
  ];
  if (isApple(p)) tabs.push(['icloud', 'iCloud', icloudTab]);
  const shown = tabs.find(([id]) => id === PH.tab[p.key]) ?? tabs[0];
  return h(
    'div',
    { class: 'pd-tabs' },
    tabBar(tabs, shown[0], (id) => {
      PH.tab[p.key] = id;
    }),
    h('div', { class: 'pd col', role: 'tabpanel' }, shown[2](p)),
  );
}

export function phoneFacts(p) {
  if (!p.last_ok) return [];
  const last = lastOf(p);
  const facts = [
    ['Photos and videos', num(last.media ?? 0)],
    ['Last copied', when(p.last_ok)],
  ];
  if (last.oldest) facts.push(['Taken', range(last.oldest, last.newest)]);
  if (p.folder) facts.push(['Saved in', shownPath(p.folder)]);
  return facts;
}

