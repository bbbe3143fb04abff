// Where it is kept: the list of places, picking and naming a new one, and the saved place's
// folder name and switches. Picking only marks a place in the page; "Use this drive" saves it.

import { invoke } from '../core/bridge.js';
import { h, add, icon, note, head, toast, linkButton } from '../core/dom.js';
import { size, kindWord, isDrive, gone, otherDrive, shown } from '../core/words.js';
import { TIMED } from '../core/schedule.js';
import { S, settings } from '../core/state.js';
import { systemWords } from '../core/system_words.js';
import {
  refresh,
  renderShell,
  saveSettings,
  wizardFoot,
  registerScreen,
  whenScreenChanges,
} from '../core/frame.js';
import { onJobEnd } from '../core/jobs.js';
import { defaultFolder, joinPath, openFolder, readDestAgain, under } from '../core/places.js';
import { shownLabel, shownPath } from '../core/paths.js';
import { netForm, openNetForm, closeNetForm } from '../parts/netform.js';

// This screen's state: the drives and cloud folders offered (null until read), whether they are
// being read, and the folder names being typed for a new place and for a rename.
export const D = { drives: null, clouds: null, placesLoading: false, folderName: null, renameTo: null };

const LOCAL_WARN =
  'This folder is on the same drive as your files. If this PC breaks or is stolen, this backup ' +
  'is lost with it. Use it as an extra copy, and keep a USB drive backup too.';

// The cloud apps the screen suggests when they are missing, in the order it names them.
const SUGGESTED_CLOUDS = [
  ['onedrive', 'OneDrive'],
  ['gdrive', 'Google Drive'],
  ['dropbox', 'Dropbox'],
  ['icloud', 'iCloud Drive'],
];

// Shown when a refusal carries no sentence of its own, so the note is never empty.
const SET_FAILED = 'The backup place could not be set up. Try again.';
const RENAME_FAILED = 'The backup folder could not be renamed. Try again.';

const sameRoot = (a, b) => a.toLowerCase() === b.toLowerCase();

function isDriveRoot(p) {
  return /^[A-Za-z]:[\\/]?$/.test(p);
}

function onThisPc(p) {
  if (!p || p.startsWith('\\\\')) return false;
  const home = S.ov.pc.home || 'C:';
  return sameRoot(p.slice(0, 2), home.slice(0, 2));
}

function cloudChoice(c, p) {
  const inside = p != null && !sameRoot(p, c.path);
  let sub = inside ? shownPath(p) : `Saved in your ${c.name} folder; the ${c.app} app uploads it`;
  if (!c.running) sub += ' · the app is not running';
  return { root: p ?? c.path, kind: 'cloud', label: c.name, sub, ic: 'cloud', cloud: c };
}

// The place choice of a folder picked in the folder dialog.
function placeOf(p) {
  const cloud = (D.clouds ?? []).find((c) => under(p, c.path));
  if (cloud) return cloudChoice(cloud, p);
  if (p.startsWith('\\\\')) {
    const parts = p.slice(2).split('\\').filter(Boolean);
    const label = parts.length >= 2 ? `${parts.at(-1)} on ${parts[0]}` : shownPath(p);
    return { root: p, kind: 'network', label, sub: shownPath(p), ic: 'network' };
  }
  const letter = p.slice(0, 2).toUpperCase();
  const drive = (D.drives ?? []).find((d) => d.letter.toUpperCase() === letter);
  const name = p.replace(/[\\/]+$/, '').split(/[\\/]/).pop();
  if (!drive || drive.is_system) {
    const label = shownLabel(isDriveRoot(p) ? `Drive ${letter}` : `${name} on this PC (${letter})`);
    return { root: p, kind: 'folder', label, sub: shownPath(p), ic: 'folder', local: true };
  }
  const where = shownLabel(`${drive.label} (${drive.letter})`);
  if (isDriveRoot(p)) {
    const sub = `${kindWord(drive.kind)} · ${size(drive.free)} free`;
    return { root: drive.root, kind: drive.kind, label: where, sub, ic: 'drive' };
  }
  return { root: p, kind: drive.kind, label: `${name} on ${where}`, sub: shownPath(p), ic: 'folder' };
}

// A drive the back end marks as another one under the saved drive's name says so in place of
// its room: the user would take it for the backup drive.
function driveChoice(d) {
  return {
    root: d.root,
    kind: d.kind,
    label: shownLabel(`${d.label} (${d.letter})`),
    sub: d.other || `${kindWord(d.kind)} · ${size(d.free)} free of ${size(d.total)}`,
    ic: d.kind === 'network' ? 'network' : 'drive',
    other: !!d.other,
  };
}

// The saved place when no listed drive or cloud folder is it, also while it is unplugged.
function savedChoice(dest) {
  let sub = dest.kind === 'network' || dest.kind === 'cloud' ? shownPath(dest.root) : kindWord(dest.kind);
  if (!S.ov.dest?.present) sub += ` · ${gone(dest).short.toLowerCase()}`;
  const ic = ['network', 'cloud', 'folder'].includes(dest.kind) ? dest.kind : 'drive';
  return { root: dest.root, kind: dest.kind, label: shownLabel(dest.label), sub, ic };
}

// Reads the drives and cloud folders, one reading at a time.
async function loadDrives() {
  if (D.placesLoading) return;
  D.placesLoading = true;
  const [drives, clouds] = await Promise.allSettled([invoke('drives'), invoke('cloud_folders')]);
  D.placesLoading = false;
  if (drives.status === 'rejected') return;
  D.drives = drives.value;
  D.clouds = clouds.status === 'fulfilled' ? clouds.value : [];
  if (S.screen === 'dest' && !S.gate) renderShell();
}

async function pickDestFolder(start, title) {
  let path;
  try {
    if (D.drives == null) D.drives = await invoke('drives');
    if (D.clouds == null) D.clouds = await invoke('cloud_folders').catch(() => []);
    path = await invoke('pick_folder', { start: start ?? null, title });
  } catch {
    return;
  }
  if (!path) return;
  S.destPick = placeOf(path);
  S.destMsg = null;
  renderShell();
}

// Reads the overview again after a change of place; without it the screen shows what it had.
function reloadOverview() {
  return refresh().catch(() => renderShell());
}

const failText = (error, fallback) => String(error ?? '') || fallback;

async function useDest(choice) {
  if (!choice) return;
  S.destMsg = { ok: true, text: 'Setting up the backup folder...' };
  renderShell();
  let reply;
  try {
    reply = await invoke('set_destination', {
      root: choice.root,
      kind: choice.kind,
      label: choice.label,
      folder: (D.folderName ?? '').trim(),
    });
  } catch (error) {
    S.destMsg = { ok: false, text: failText(error, SET_FAILED) };
    renderShell();
    return;
  }
  if (reply.ok) {
    S.destMsg = null;
    S.destPick = null;
    D.folderName = null;
    D.renameTo = null;
    if (reply.message) toast(reply.message);
  } else {
    S.destMsg = { ok: false, text: reply.message || SET_FAILED };
  }
  await reloadOverview();
}

async function renameFolder() {
  let reply;
  try {
    reply = await invoke('rename_backup_folder', { name: D.renameTo ?? '' });
  } catch (error) {
    S.destMsg = { ok: false, text: failText(error, RENAME_FAILED) };
    renderShell();
    return;
  }
  if (reply.ok) {
    S.destMsg = null;
    D.renameTo = null;
    if (reply.message) toast(reply.message);
  } else {
    S.destMsg = { ok: false, text: reply.message || RENAME_FAILED };
  }
  await reloadOverview();
}

function smallNote(kind, iconName, ...kids) {
  const el = note(kind, iconName, ...kids);
  el.classList.add('small');
  return el;
}

function placeNotes(choice) {
  if (choice.kind === 'network') {
    return h('p', {
      class: 'small muted',
      text:
        'The NAS or PC has to be turned on when a backup runs. If it is off, the backup waits ' +
        'and runs once it is back.',
    });
  }
  if (choice.kind !== 'cloud') return null;
  const cloud = choice.cloud ?? (D.clouds ?? []).find((c) => under(choice.root, c.path));
  const app = cloud?.app ?? choice.label;
  const name = choice.label;
  return [
    cloud && !cloud.running
      ? smallNote(
          'red',
          'warn',
          `The ${app} app is not running, so nothing gets uploaded. Open ${app} and sign in.`,
        )
      : null,
    smallNote(
      '',
      'cloud',
      `Saved in your ${name} folder; the ${app} app uploads it. It uses your ${name} storage, ` +
        'so check your plan has room. The first upload can take a day or more, so leave this ' +
        'PC on and online. Once uploaded, the copy on this PC is let go to save room.',
    ),
  ];
}

function destNote() {
  if (!S.destMsg) return null;
  const { ok, text } = S.destMsg;
  return note(ok ? 'green' : 'red', ok ? 'info' : 'warn', text);
}

function nameBox(id, value, more) {
  return h('input', {
    id,
    class: 'input',
    type: 'text',
    'aria-label': 'Name of the backup folder',
    maxlength: 80,
    spellcheck: 'false',
    autocomplete: 'off',
    value,
    ...more,
  });
}

function newPlacePanel(panel, pick) {
  add(panel, h('h2', { text: pick ? `Use ${pick.label}` : 'Pick a drive' }));
  if (pick) {
    if (D.folderName == null) D.folderName = '';
    const willGo = () => shownPath(joinPath(pick.root, D.folderName.trim() || defaultFolder()));
    const path = h('b', { id: 'willgo', class: 'path', text: willGo() });
    const box = nameBox('newfolder', D.folderName, {
      placeholder: defaultFolder(),
      oninput: (event) => {
        D.folderName = event.target.value;
        path.textContent = shown(willGo());
      },
    });
    add(panel, [
      h(
        'label',
        { class: 'field' },
        h('span', { text: 'Name of the backup folder (you can leave it blank)' }),
        box,
      ),
      h(
        'p',
        { class: 'small muted' },
        'Your files will be copied into ',
        path,
        ', exactly as they are on this PC.',
      ),
    ]);
    if (!pick.local && pick.kind !== 'network' && isDriveRoot(pick.root)) {
      add(
        panel,
        linkButton('Put it inside another folder on this drive', () =>
          pickDestFolder(pick.root, `Pick or make a folder on ${pick.label}`),
        ),
      );
    }
    if (pick.local) add(panel, smallNote('red', 'warn', LOCAL_WARN));
    add(panel, placeNotes(pick));
  }
  add(panel, [
    destNote(),
    h('button', {
      class: 'btn primary',
      text: pick && !isDriveRoot(pick.root) ? 'Use this folder' : 'Use this drive',
      disabled: !pick,
      onclick: () => useDest(pick),
    }),
  ]);
}

function switchRow(title, line, key) {
  const on = !!settings()[key];
  return h(
    'div',
    { class: 'switch-row' },
    h(
      'div',
      { class: 'grow' },
      h('div', { class: 'small switch-title', text: title }),
      h('div', { class: 'small muted', text: line }),
    ),
    h('button', {
      class: on ? 'switch on' : 'switch',
      'aria-label': title,
      'aria-pressed': on ? 'true' : 'false',
      onclick: () => {
        settings()[key] = !on;
        saveSettings();
        renderShell();
      },
    }),
  );
}

function watchTitle(kind) {
  if (isDrive({ kind })) return 'Warn me when the backup drive is not plugged in';
  if (kind === 'network') return "Warn me when the network folder can't be reached";
  return 'Warn me when the backup folder is missing';
}

function savedHeading(kind) {
  if (isDrive({ kind })) return 'The backup drive';
  if (kind === 'network') return 'The network folder';
  if (kind === 'cloud') return 'Your cloud storage';
  return 'The backup folder';
}

function savedPanel(panel, s) {
  const d = S.ov.dest;
  const current = s.dest.folder || (d?.folder ?? '').split('\\').pop() || defaultFolder();
  if (D.renameTo == null) D.renameTo = current;
  const canRename = () => {
    const name = D.renameTo.trim();
    return name !== '' && name !== current;
  };
  const rename = h('button', {
    class: 'btn',
    text: 'Rename',
    disabled: !canRename(),
    onclick: () => renameFolder(),
  });
  const box = nameBox('renamefolder', D.renameTo, {
    oninput: (event) => {
      D.renameTo = event.target.value;
      rename.disabled = !canRename();
    },
    onkeydown: (event) => {
      if (event.key === 'Enter' && canRename()) renameFolder();
    },
  });
  add(panel, [
    h('h2', { text: savedHeading(s.dest.kind) }),
    h(
      'div',
      { class: 'col' },
      h('p', { class: 'small muted', text: 'Your files are copied into' }),
      h('b', { class: 'path', text: shownPath(d?.folder || joinPath(s.dest.root, current)) }),
    ),
    d?.present
      ? h(
          'button',
          { class: 'btn small', onclick: () => openFolder(d.exists ? d.folder : s.dest.root) },
          icon('folder'),
          ' Open the backup folder',
        )
      : null,
    h(
      'label',
      { class: 'field' },
      h('span', { text: 'Name of the backup folder' }),
      h('div', { class: 'row' }, box, rename),
    ),
    destNote(),
    switchRow(
      watchTitle(s.dest.kind),
      'The home screen tells you, and the missed backup runs as soon as it is back.',
      'watch_drive',
    ),
    placeNotes(s.dest),
  ]);
  if (isDrive(s.dest)) {
    add(
      panel,
      switchRow(
        'Safely eject the drive when the backup finishes',
        'Then it is safe to unplug. Ransomware cannot reach a drive that is not connected.',
        'eject_after',
      ),
    );
  }
  if (s.eject_after && TIMED.includes(s.freq)) {
    add(
      panel,
      h('p', { class: 'small muted', text: systemWords().ejectSeenAgain }),
    );
  }
  if (onThisPc(s.dest.root) && s.dest.kind !== 'cloud') {
    add(panel, smallNote('red', 'warn', LOCAL_WARN));
  }
}

function sidePanel(s) {
  const panel = h('div', { class: 'card side-panel' });
  const pick = S.destPick;
  const changing = !!pick && (!s.dest || !sameRoot(pick.root, s.dest.root));
  if (S.net) netForm(panel);
  else if (changing || !s.dest) newPlacePanel(panel, pick);
  else savedPanel(panel, s);
  return panel;
}

function statusNote(s) {
  const d = S.ov.dest;
  const label = h('b', { text: shownLabel(s.dest.label) });
  if (d?.present) {
    return note('green', 'check', 'Backups go to ', label, ` (${size(d.free)} free).`);
  }
  const other = otherDrive(s.dest);
  const why = other ? `. ${other}` : '. It is not plugged in right now.';
  return note('', 'plug', 'Backups go to ', label, why);
}

function placeButton(choice, chosen, onclick) {
  return h(
    'button',
    {
      class: chosen ? 'pick on' : 'pick',
      'aria-pressed': chosen == null ? null : String(chosen),
      onclick,
    },
    icon(choice.ic),
    h(
      'div',
      { class: 'grow' },
      h('div', { class: 't', text: choice.label }),
      h('div', { class: 's', text: choice.sub }),
    ),
    choice.mark ? h('span', { class: 'radio' }) : null,
  );
}

function placeRow(choice, s) {
  const pick = S.destPick;
  const saved = !!s.dest && !choice.other && sameRoot(s.dest.root, choice.root);
  const chosen = !S.net && (pick ? pick.root === choice.root : saved);
  return placeButton({ ...choice, mark: true }, chosen, () => {
    S.destPick = choice;
    closeNetForm();
    S.destMsg = null;
    renderShell();
  });
}

function cloudHint() {
  if (D.clouds == null) return null;
  if (!D.clouds.length) return systemWords().cloudNone;
  const missing = SUGGESTED_CLOUDS.filter(([id]) => !D.clouds.some((c) => c.provider === id)).map(
    ([, name]) => name,
  );
  if (!missing.length) return null;
  const names =
    missing.length === 1 ? missing[0] : `${missing.slice(0, -1).join(', ')} or ${missing.at(-1)}`;
  return systemWords().cloudMissing(names);
}

function placeList(s) {
  // A drive that is a cloud app's own shows only among the cloud choices; a drive that merely
  // holds a cloud folder (D:\OneDrive) is still a drive of its own.
  const cloudRoots = new Set(
    (D.clouds ?? [])
      .filter((c) => isDriveRoot(c.path))
      .map((c) => c.path.slice(0, 2).toUpperCase()),
  );
  const drives = (D.drives ?? [])
    .filter((d) => !d.is_system && !cloudRoots.has(d.letter.toUpperCase()))
    .map(driveChoice);
  const clouds = (D.clouds ?? []).map((c) => cloudChoice(c));
  const listed = (root) => [...drives, ...clouds].some((c) => sameRoot(c.root, root));
  const rows = [...drives];
  // The drive marked as another under the saved drive's name stands in the saved drive's row.
  const standIn = drives.some((d) => d.other);
  if (s.dest && !listed(s.dest.root) && !standIn) rows.push(savedChoice(s.dest));
  const pick = S.destPick;
  if (pick && !listed(pick.root) && !rows.some((r) => r.root === pick.root)) rows.push(pick);
  const hint = cloudHint();
  return h(
    'div',
    { class: 'places' },
    h('div', { class: 'label', text: 'Drives and folders' }),
    rows.map((row) => placeRow(row, s)),
    D.drives != null && !rows.length
      ? note('', 'plug', 'No backup drive found. Plug in a USB drive, then click Look again.')
      : null,
    placeButton(
      {
        ic: 'folder',
        label: 'A folder on a drive',
        sub: 'Pick a folder, or make a new one, on a USB drive or another drive',
      },
      null,
      () => pickDestFolder(null, 'Pick or make a folder for the backup'),
    ),
    placeButton(
      {
        ic: 'network',
        label: 'A network folder',
        sub: `A shared folder on a NAS or another PC, like ${systemWords().shareExample}`,
      },
      !!S.net,
      () => {
        openNetForm();
        S.destPick = null;
        S.destMsg = null;
        renderShell();
      },
    ),
    placeButton(
      {
        ic: 'folder',
        label: 'A folder in my files',
        sub: systemWords().folderHint,
      },
      null,
      () => pickDestFolder(S.ov.pc.home, 'Pick or make a folder in your files for the backup'),
    ),
    h('div', { class: 'label cloud-label', text: 'Your cloud storage' }),
    clouds.map((row) => placeRow(row, s)),
    hint ? h('p', { class: 'small muted', text: hint }) : null,
    linkButton('Look again for drives and cloud storage', () => {
      D.drives = null;
      D.clouds = null;
      renderShell();
    }),
  );
}

function keptCard() {
  return h(
    'div',
    { class: 'card' },
    h('h2', { text: 'How the backup is kept' }),
    h(
      'ul',
      { class: 'plain-list small muted' },
      h('li', {
        text:
          'Your files are copied into the backup folder exactly as they are, in the same ' +
          'folders. Open it on any computer and they are just there.',
      }),
      h('li', {
        text: 'Each backup only copies files that are new or changed since the last one.',
      }),
      h(
        'li',
        null,
        'When you change or delete a file on this PC, the copy that was in the backup is moved ' +
          'into the ',
        h('b', { text: 'Older copies' }),
        ' folder inside it, by date. So a mistake, or a virus that scrambles your files, never ' +
          'wipes out the good copy.',
      ),
      h('li', {
        text:
          'If the drive gets full, the oldest older copies are removed first. Your current files ' +
          'are never removed.',
      }),
    ),
  );
}

function screenDest(main) {
  const s = settings();
  if (D.drives == null || D.clouds == null) loadDrives();
  add(main, [
    head(
      'Where to keep the backup',
      'Use a drive that is not inside this PC, so a broken PC does not take the backup with it.',
    ),
    s.dest ? statusNote(s) : null,
    h('div', { class: 'split' }, placeList(s), sidePanel(s)),
    keptCard(),
  ]);
  if (S.setup) wizardFoot(main, !!s.dest);
}

registerScreen({
  id: 'dest',
  order: 50,
  group: 'Your backup plan',
  icon: 'drive',
  label: 'Where it is kept',
  draw: screenDest,
});

// Free space changes with every file written: the drives and the place's status are read again
// each time the screen is opened, and the drives after each job (whose end reads the place's
// status anyway). The old figures show until the new ones are in.
whenScreenChanges(() => {
  if (S.screen !== 'dest') return;
  loadDrives();
  readDestAgain()
    .then(() => {
      if (S.screen === 'dest' && !S.gate) renderShell();
    })
    .catch(() => {});
});

onJobEnd(() => {
  if (S.screen === 'dest') loadDrives();
});
