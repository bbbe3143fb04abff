// Paths as the user's system shows them. The back end and every command speak Windows path
// text; on a Linux PC the overview's pc.paths maps each root (a drive letter's, a share's) to
// what the file manager shows for it, the same table the back end builds its own texts with.
// On Windows the table is empty and every path shows as it is.

import { S } from './state.js';
import { systemWords } from './system_words.js';

const roots = () => S.ov?.pc?.paths ?? [];

// `shown` with the Windows pieces of `rest` after it, "/" between, no "/" doubled or left last.
function joined(shown, rest) {
  const parts = rest.split('\\').filter(Boolean);
  const base = shown.replace(/\/+$/, '');
  if (!parts.length) return base || '/';
  return `${base}/${parts.join('/')}`;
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
// "C:\home\ann\Documents", "smb://nas/Backups/Family" for "\\nas\Backups\Family". Text that is
// no drive or share path keeps its pieces, "/" between them.
export function shownPath(p) {
  if (typeof p !== 'string' || !roots().length) return p;
  const entry = rootOf(p);
  if (entry) return joined(entry.shown, p.slice(Math.min(entry.root.length, p.length)));
  const share = /^\\\\([^\\]+)\\([^\\]+)(.*)$/s.exec(p);
  if (share) return joined(`smb://${share[1]}/${share[2]}`, share[3]);
  const drive = /^[A-Za-z]:(.*)$/s.exec(p);
  const other = roots().find((e) => e.root === '*');
  if (drive && other) return joined(other.shown, drive[1]);
  return p.replace(/\\/g, '/');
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
