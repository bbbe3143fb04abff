// Paths as the user's system shows them. The back end and every command speak Windows path
// text; on a Linux PC the overview's pc.paths maps each root (a drive letter's, a share's) to
// what the file manager shows for it, the same table the back end builds its own texts with.
// On Windows the table is empty and every path shows as it is.

import { S } from './state.js';
import { systemWords } from './system_words.js';

const roots = () => S.ov?.pc?.paths ?? [];

// `shown`, then the pieces of the Windows path text `rest`, "/" between them and never doubled.
function joined(shown, rest) {
  const parts = rest.split('\\').filter(Boolean);
  if (!parts.length) return shown;
  return `${shown}${shown.endsWith('/') ? '' : '/'}${parts.join('/')}`;
}

// The longest root that `p` starts with, letter case aside; "*" stands for any other drive.
function rootOf(p) {
  const key = `${p}\\`.toLowerCase();
  let best = null;
  for (const entry of roots()) {
    if (entry.root === '*') continue;
    if (!key.startsWith(entry.root.toLowerCase())) continue;
    if (!best || entry.root.length > best.root.length) best = entry;
  }
  return best;
}

// The path text `p` as the user's file manager shows it: "/home/ann/Documents" for
// "C:\home\ann\Documents", "smb://nas/Backups/Family" for "\\nas\Backups\Family". A path
// inside the backup ("Documents\letter.txt") gets "/" between its pieces.
export function shownPath(p) {
  if (typeof p !== 'string' || !roots().length) return p;
  const text = p.replace(/\//g, '\\');
  const entry = rootOf(text);
  if (entry) return joined(entry.shown, text.slice(Math.min(entry.root.length, text.length)));
  if (text.startsWith('\\\\') && text.length > 2) return joined('smb://', text.slice(2));
  const other = roots().find((e) => e.root === '*');
  if (/^[A-Za-z]:(?:\\|$)/.test(text) && other) return joined(other.shown, text.slice(2));
  return text.replace(/\\/g, '/');
}

// `p` with the user folder written "~" on a Linux PC ("~/Documents"); elsewhere as shownPath.
export function shortPath(p) {
  const shown = shownPath(p);
  const home = S.ov?.pc?.home;
  if (!roots().length || !home) return shown;
  const base = shownPath(home);
  if (shown === base) return '~';
  return shown.startsWith(`${base}/`) ? `~${shown.slice(base.length)}` : shown;
}

// A drive named by its letter ("E") on a Linux PC: the system drive's word for the disk the
// system runs from, else the folder the drive is mounted on.
function shownDrive(letter) {
  const root = shownPath(`${letter}:\\`);
  return root === '/' ? systemWords().systemDriveLabel : root;
}

// A backup place's name as the user reads it. Names made on Windows carry the drive letter
// ("Backup (E:)", "Drive D:", "E:"); on a Linux PC the mount folder stands in its place.
export function shownLabel(label) {
  if (typeof label !== 'string' || !roots().length) return label;
  const whole = /^(?:Drive )?([A-Za-z]):\\?$/.exec(label);
  if (whole) return shownDrive(whole[1]);
  return label.replace(/\(([A-Za-z]):\)$/, (all, letter) => `(${shownDrive(letter)})`);
}
