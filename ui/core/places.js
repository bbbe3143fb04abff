// The backup place as the page names it: the backup folder's path, opening a folder.

import { invoke } from './bridge.js';
import { toast } from './dom.js';
import { pad2 } from './schedule.js';
import { S, settings } from './state.js';

export function defaultFolder() {
  const now = new Date();
  return `Holvanta Backup ${pad2(now.getMonth() + 1)}-${pad2(now.getDate())}-${now.getFullYear()}`;
}

export function joinPath(root, name) {
  return `${root.replace(/[\\/]+$/, '')}\\${name}`;
}

export function backupPath() {
  const s = settings();
  if (!s.dest) return '';
  if (S.ov.dest?.folder) return S.ov.dest.folder;
  return joinPath(s.dest.root, s.dest.folder || defaultFolder());
}

// Reads the backup place's status (present, free space, its folder) again. Only that part of
// the overview is taken: the settings in it are the ones the plan screens edit in place.
export async function readDestAgain() {
  const { dest } = await invoke('overview');
  S.ov.dest = dest;
}

export function openFolder(path) {
  invoke('open_folder', { path }).catch((error) => toast(String(error)));
}

// True when `p` is `root` or lies inside it; only backslashes separate here.
export function under(p, root) {
  return `${p.toLowerCase()}\\`.startsWith(`${root.toLowerCase().replace(/\\+$/, '')}\\`);
}
