// Words and numbers: sizes, counts, times and the names of places.

import { shownLabel } from './paths.js';
import { S } from './state.js';

// Names reach the page in the form Windows can hold, which the back end turns back into the real
// name. A character Windows cannot keep in a name (a reserved one, a control character, a final
// dot or blank) comes written as U+F000 + c; so does the last character of a stem Windows keeps
// for a device ("co" + U+F06E + ".txt" for con.txt). Bytes that are no UTF-8 text come as
// U+F100 + the byte; a private-use character the name itself holds, as its UTF-8 bytes that
// way. Shown to the user, each is itself again (a byte that is no text as U+FFFD); the stored
// form is what goes back to the back end.
const STORED_FORM = /[\uF001-\uF020\uF022\uF02A\uF02E\uF03A\uF03C\uF03E\uF03F\uF05C\uF07C]/g;
const STORED_BYTES = /[\uF180-\uF1FF]+/g;
// A device stem where a name starts and its stem ends (at a dot, a final mapped dot, or where
// the name ends in a path or a note).
const DEVICE_STEM =
  /(^|[\\/"])(CO|PR|AU|NU|COM|LPT)([\uF030-\uF039\uF041-\uF05A\uF061-\uF07A])(?=\.|\uF02E?(?:[\\/:"]|$))/gi;
const DEVICES = /^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$/i;
const BYTES = new TextDecoder();

const plain = (c) => String.fromCharCode(c.charCodeAt(0) - 0xf000);

export function shown(text) {
  return String(text)
    .replace(DEVICE_STEM, (all, start, stem, last) =>
      DEVICES.test(stem + plain(last)) ? start + stem + plain(last) : all,
    )
    .replace(STORED_FORM, plain)
    .replace(STORED_BYTES, (run) =>
      BYTES.decode(Uint8Array.from(run, (c) => c.charCodeAt(0) - 0xf100)),
    );
}

export const SUPPORT_EMAIL = 'support@holvanta.com';

export const VENDOR_HOST = 'holvanta.com';

// n / 10^decimals written with that many decimals; n is a whole number.
function decimals(n, places) {
  if (!places) return String(n);
  const unit = 10 ** places;
  return `${Math.floor(n / unit)}.${String(n % unit).padStart(places, '0')}`;
}

// bytes / unit rounded half up to `places` decimals.
function scaled(bytes, unit, places) {
  const step = unit / 10 ** places;
  return decimals(Math.floor((bytes + step / 2) / step), places);
}

export function size(bytes) {
  if (bytes == null) return '...';
  const g = bytes / 1e9;
  if (g >= 1000) return `${scaled(bytes, 1e12, 2)} TB`;
  if (g >= 10) return `${scaled(bytes, 1e9, 0)} GB`;
  if (g >= 1) return `${scaled(bytes, 1e9, 1)} GB`;
  if (bytes >= 1e6) return `${scaled(bytes, 1e6, 0)} MB`;
  return `${Math.max(1, Math.floor((bytes + 500) / 1000))} KB`;
}

export function num(n) {
  return Number(n ?? 0).toLocaleString('en-US', { maximumFractionDigits: 0 });
}

export const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

export const MONTHS_LONG = [
  'January',
  'February',
  'March',
  'April',
  'May',
  'June',
  'July',
  'August',
  'September',
  'October',
  'November',
  'December',
];

export const DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

export const WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];

export const NTH = ['', 'first', 'second', 'third', 'fourth', 'last'];

export function timeOf(date) {
  return date.toLocaleTimeString('en-US', { hour: 'numeric', minute: '2-digit' });
}

const startOfDay = (date) => new Date(date.getFullYear(), date.getMonth(), date.getDate());

// Local calendar days from `date` to `today`; a 23- or 25-hour day counts as one.
export function daysBefore(date, today) {
  return Math.round((startOfDay(today) - startOfDay(date)) / 86400000);
}

export function when(seconds) {
  if (!seconds) return 'never';
  const date = new Date(seconds * 1000);
  const now = new Date();
  const diff = daysBefore(date, now);
  if (diff === 0) return `Today ${timeOf(date)}`;
  if (diff === 1) return `Yesterday ${timeOf(date)}`;
  if (diff === -1) return `Tomorrow ${timeOf(date)}`;
  const year = date.getFullYear() === now.getFullYear() ? '' : `, ${date.getFullYear()}`;
  return `${MONTHS[date.getMonth()]} ${date.getDate()}${year}, ${timeOf(date)}`;
}

export function duration(seconds) {
  const s = Number(seconds) || 0;
  if (s < 60) return `${Math.max(1, Math.round(s))} sec`;
  if (s < 3600) return `${Math.round(s / 60)} min`;
  return `${decimals(Math.round(s / 360), 1)} hours`;
}

export function minutesLabel(minutes) {
  return timeOf(new Date(2000, 0, 1, Math.floor(minutes / 60), minutes % 60));
}

export function ordinal(n) {
  const last2 = n % 100;
  if (last2 >= 11 && last2 <= 13) return `${n}th`;
  return n + ({ 1: 'st', 2: 'nd', 3: 'rd' }[n % 10] ?? 'th');
}

const KIND_WORDS = {
  removable: 'USB drive',
  fixed: 'Drive',
  network: 'Network folder',
  folder: 'Folder',
  cloud: 'Cloud folder',
};

export function kindWord(kind) {
  return KIND_WORDS[kind] ?? 'Drive';
}

export const isDrive = (dest) => !!dest && (dest.kind === 'removable' || dest.kind === 'fixed');

// The overview's sentence on a missing drive when it tells more than that the drive is away:
// another drive under its name is plugged in. Null otherwise.
export function otherDrive(dest) {
  if (!isDrive(dest) && dest.kind !== 'folder') return null;
  const told = S.ov?.warnings?.find((w) => w.kind === 'drive_missing')?.text;
  if (!told || told === `${dest.label} is not plugged in.`) return null;
  return told;
}

// How to tell that the backup place cannot be used.
export function gone(dest) {
  const label = shownLabel(dest.label);
  const other = otherDrive(dest);
  if (other) {
    return {
      title: other.replace(/\.$/, ''),
      short: 'Another drive plugged in',
      fix: 'Plug in the drive that holds the backup',
    };
  }
  switch (dest.kind) {
    case 'network':
      return {
        title: `${label} can't be reached`,
        short: 'Network folder not reachable',
        fix: 'Turn on the NAS or PC, and check that this PC is on the same network',
      };
    case 'cloud':
      return {
        title: `The ${label} folder is missing`,
        short: 'Cloud folder missing',
        fix: `Check that the ${label} app is installed and signed in`,
      };
    case 'folder':
      return {
        title: `${label} can't be found`,
        short: 'Backup folder missing',
        fix: 'Check that the folder was not moved or renamed',
      };
    default:
      return {
        title: `${label} is not plugged in`,
        short: 'Backup drive not plugged in',
        fix: 'Plug the drive in',
      };
  }
}
