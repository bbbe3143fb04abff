// What to back up: the whole user folder or single folders of it, extra folders from any drive,
// Find a folder, and an estimate of the backup's size beside them.

import { invoke } from '../core/bridge.js';
import { h, add, head, icon, toast, linkButton } from '../core/dom.js';
import { size, num, gone } from '../core/words.js';
import { S, settings } from '../core/state.js';
import { systemWords } from '../core/system_words.js';
import {
  wizardFoot,
  registerScreen,
  renderShell,
  saveSettings,
  whenScreenChanges,
} from '../core/frame.js';
import { onJobEnd } from '../core/jobs.js';
import { backupPath, readDestAgain, under } from '../core/places.js';
import { shortPath, shownLabel, shownPath } from '../core/paths.js';

// This screen's state: the search text, its answer and whether a search is under way. `sizes`
// maps a path to its folder_size reply, to null while it is measured, and to NOT_KNOWN when the
// call failed: it is not asked for again until the sizes are measured anew (each time the screen
// is opened, and after each job).
export const F = { find: '', findRes: null, findBusy: false, sizes: {} };
const NOT_KNOWN = false;

// Ticked for the user the first time "Let me pick folders" is chosen.
const USUAL = ['desktop', 'documents', 'pictures', 'music', 'videos', 'downloads', 'favorites', 'contacts'];

const SIZE_WORKERS = 3;
const FIND_WAIT_MS = 350;

let listing = false; // a user_folders call is under way
let sizeRound = 0; // counts the times the sizes were dropped, so a late answer is not kept
let findTimer = 0;
let findSeq = 0;

const sameText = (a, b) => a.toLowerCase() === b.toLowerCase();

function redrawIfShown() {
  if (S.screen === 'files' && !S.gate) renderShell();
}

// Reads the folder list when it is missing and measures every folder not measured yet, by three
// workers sharing one work list, so that at most three sizes are asked for at a time.
async function loadFolders() {
  if (S.folders == null && !listing) {
    listing = true;
    try {
      S.folders = await invoke('user_folders');
    } catch {
      // The next drawing of the screen asks again.
    } finally {
      listing = false;
    }
  }
  const work = unmeasured();
  for (const p of work) F.sizes[p] = null;
  const round = sizeRound;
  let next = 0;
  const worker = async () => {
    while (next < work.length && round === sizeRound) {
      const path = work[next++];
      let measured;
      try {
        measured = await invoke('folder_size', { path });
      } catch {
        // One folder whose size cannot be had does not hold up the others.
        measured = NOT_KNOWN;
      }
      if (round !== sizeRound) return;
      F.sizes[path] = measured;
      redrawIfShown();
    }
  };
  await Promise.all(Array.from({ length: SIZE_WORKERS }, worker));
}

// The folders listed and added, each once, that have no size yet.
function unmeasured() {
  const paths = [...(S.folders ?? []).map((f) => f.path), ...settings().extra];
  return [...new Set(paths)].filter((p) => !(p in F.sizes));
}

// Folders grow and the place fills up while the page lives: what the estimate rests on is read
// again, the old sizes dropped so that none of them is added to new ones.
function measureAgain() {
  sizeRound += 1;
  for (const path of Object.keys(F.sizes)) delete F.sizes[path];
}

function sizeText(path, withFiles) {
  const measured = F.sizes[path];
  if (measured === NOT_KNOWN) return 'Size not known';
  if (!measured) return 'Measuring...';
  return withFiles ? `${size(measured.bytes)} · ${num(measured.files)} files` : size(measured.bytes);
}

const isOn = (folder, s) => s.mode === 'all' || s.picked.includes(folder.name);

function changed() {
  saveSettings();
  renderShell();
}

function setMode(mode) {
  const s = settings();
  s.mode = mode;
  if (mode === 'pick' && s.picked.length === 0 && S.folders) {
    s.picked = S.folders.filter((f) => USUAL.includes(f.name.toLowerCase())).map((f) => f.name);
  }
  changed();
}

function togglePicked(name) {
  const s = settings();
  if (s.mode === 'all') return;
  if (s.picked.includes(name)) s.picked = s.picked.filter((n) => n !== name);
  else s.picked.push(name);
  changed();
}

function addExtra(path) {
  const s = settings();
  if (!s.extra.includes(path)) s.extra.push(path);
  changed();
  loadFolders();
}

function removeExtra(path, same) {
  const s = settings();
  s.extra = s.extra.filter((p) => !same(p, path));
  changed();
}

const onThisPc = (path) => /^(?:[A-Za-z]:\\|\\\\[^\\]+\\[^\\]+)/.test(path);

async function addFromDialog() {
  let path;
  try {
    path = await invoke('pick_folder', { title: 'Pick a folder on this PC or on one of its drives' });
  } catch (error) {
    toast(String(error));
    return;
  }
  if (!path) return;
  if (!onThisPc(path)) {
    toast('That is not a folder on this PC. To back up a phone, use the Phones page.');
    return;
  }
  if (settings().mode === 'all' && under(path, S.ov.pc.home)) {
    toast('That folder is already in your user folder, so it is backed up.');
    return;
  }
  addExtra(path);
}

function modeChoice(mode, title, line) {
  const on = settings().mode === mode;
  return h(
    'button',
    { class: on ? 'pick on' : 'pick', 'aria-pressed': String(on), onclick: () => setMode(mode) },
    h('span', { class: 'radio' }),
    h('span', { class: 'grow' }, h('div', { class: 't', text: title }), h('div', { class: 's', text: line })),
  );
}

function folderRow(folder, s) {
  const on = isOn(folder, s);
  const cls = ['item', 'row', on ? 'on' : '', s.mode === 'all' ? 'locked' : ''].filter(Boolean);
  return h(
    'button',
    { class: cls.join(' '), 'aria-pressed': String(on), onclick: () => togglePicked(folder.name) },
    h('span', { class: on ? 'box on' : 'box' }, on ? icon('check') : null),
    h(
      'span',
      { class: 'grow' },
      folder.name,
      folder.cloud ? h('span', { class: 'tag', text: `Kept in ${folder.cloud}` }) : null,
    ),
    h('span', { class: 'sz', text: sizeText(folder.path, true) }),
  );
}

function userFolderCard(s) {
  return h(
    'div',
    { class: 'card' },
    h('div', { class: 'label', text: 'In your user folder' }),
    S.folders
      ? h('div', { class: 'list' }, S.folders.map((f) => folderRow(f, s)))
      : h('p', { class: 'muted', text: 'Looking at your folders...' }),
  );
}

function extraCard(s) {
  const rows = s.extra.map((path) =>
    h(
      'div',
      { class: 'item row' },
      icon('folder', 'item-icon'),
      h('span', { class: 'grow path', text: shownPath(path) }),
      h('span', { class: 'sz', text: sizeText(path, false) }),
      linkButton('Remove', () => removeExtra(path, (a, b) => a === b)),
    ),
  );
  return h(
    'div',
    { class: 'card' },
    h('div', { class: 'label', text: systemWords().otherDrivesTitle }),
    h(
      'div',
      { class: 'list scrollbox short' },
      rows.length
        ? rows
        : h('p', {
            class: 'small muted',
            text: systemWords().otherDrivesEmpty,
          }),
    ),
    h(
      'div',
      { class: 'row' },
      h(
        'button',
        { class: 'btn', onclick: addFromDialog },
        icon('folder'),
        `Add a folder from ${systemWords().otherDrives}`,
      ),
    ),
  );
}

// The paths the estimate counts: the chosen top folders and the extra folders, each folder once,
// and none that lies inside another counted one.
function countedPaths(s) {
  const tops = (S.folders ?? []).filter((f) => isOn(f, s)).map((f) => f.path);
  const extras = [];
  s.extra.forEach((p, i) => {
    if (tops.some((t) => under(p, t))) return;
    if (s.extra.some((o, j) => j !== i && !sameText(o, p) && under(p, o))) return;
    if (extras.some((e) => sameText(e, p))) return;
    extras.push(p);
  });
  const all = [...tops, ...extras];
  return all.filter(
    (p, i) => !all.some((o, j) => j !== i && (sameText(o, p) ? j < i : under(p, o))),
  );
}

function fitText(bytes) {
  const place = settings().dest;
  const d = S.ov.dest;
  if (!place) return 'Pick a drive in the next step.';
  if (!d || !d.present) return `${gone(place).title}.`;
  if (bytes > d.free) {
    return `Too big for ${shownLabel(place.label)}: it has ${size(d.free)} free. Pick fewer folders or a bigger drive.`;
  }
  return `Fits on ${shownLabel(place.label)} with ${size(d.free - bytes)} to spare.`;
}

function estimatePanel(s) {
  const counted = countedPaths(s);
  const measured = counted.map((p) => F.sizes[p]).filter(Boolean);
  const bytes = measured.reduce((sum, m) => sum + m.bytes, 0);
  const files = measured.reduce((sum, m) => sum + m.files, 0);
  // A size that could not be had adds nothing and is not waited for.
  const measuring = S.folders == null || counted.some((p) => F.sizes[p] == null);
  return h(
    'div',
    { class: 'card side-panel' },
    h('div', { class: 'label', text: 'Estimated backup' }),
    h(
      'div',
      { class: 'row' },
      h('span', { class: 'est', text: measuring && !measured.length ? '...' : size(bytes) }),
      h('span', { class: 'muted', text: `${num(files)} files${measuring ? ' so far' : ''}` }),
    ),
    h('p', { class: 'small fit', text: fitText(bytes) }),
    s.dest ? h('p', { class: 'small path' }, h('b', { text: `Copied into ${shownPath(backupPath())}` })) : null,
    h('p', {
      class: 'small muted',
      text: 'The first backup copies all of it. After that, only new and changed files are copied.',
    }),
    h('div', { class: 'label', text: 'Always skipped' }),
    h(
      'div',
      { class: 'tags' },
      systemWords().alwaysSkipped.map((text) => h('span', { class: 'tag', text })),
    ),
  );
}

// Find a folder: a search of the PC that starts once typing pauses.

function findTyped(text) {
  F.find = text;
  clearTimeout(findTimer);
  findTimer = setTimeout(runFind, FIND_WAIT_MS);
}

async function runFind() {
  const q = F.find.trim();
  const seq = ++findSeq;
  if (q.length < 2) {
    F.findRes = null;
    F.findBusy = false;
    redrawIfShown();
    return;
  }
  F.findBusy = true;
  redrawIfShown();
  let answer;
  try {
    answer = await invoke('find_folders', { query: q });
  } catch {
    answer = { folders: [], finished: true };
  }
  if (seq !== findSeq) return;
  F.findRes = { ...answer, query: q };
  F.findBusy = false;
  redrawIfShown();
}

// What a found folder already is: added, picked, covered (with its text) or new (with the name
// to tick instead of adding a path, for a folder directly in the user folder in mode "pick").
function foundState(folder, s) {
  const home = S.ov.pc.home;
  const inHome = under(folder.path, home);
  const rel = inHome ? folder.path.slice(home.replace(/\\+$/, '').length).replace(/^\\+/, '') : '';
  const top = rel.split('\\')[0];
  const isTop = inHome && rel !== '' && !rel.includes('\\');
  if (s.extra.some((e) => sameText(e, folder.path))) return { kind: 'added' };
  if (s.mode === 'all' && inHome) return { kind: 'covered', text: 'Already backed up' };
  if (s.mode === 'pick' && inHome) {
    const name = s.picked.find((n) => sameText(n, top));
    if (name && isTop) return { kind: 'picked', name };
    if (name) return { kind: 'covered', text: `Backed up with ${name}` };
  }
  const holder = s.extra.find((e) => under(folder.path, e));
  if (holder) return { kind: 'covered', text: `Backed up with ${shownPath(holder)}` };
  return { kind: 'new', top: s.mode === 'pick' && isTop ? top : null };
}

function foundAction(folder, s) {
  const state = foundState(folder, s);
  if (state.kind === 'covered') return h('span', { class: 'sz', text: state.text });
  if (state.kind === 'new') {
    const add = () => {
      if (state.top) {
        s.picked.push(state.top);
        changed();
        loadFolders();
      } else {
        addExtra(folder.path);
      }
    };
    return h('button', { class: 'btn small', text: 'Add', onclick: add });
  }
  const remove =
    state.kind === 'picked'
      ? () => {
          s.picked = s.picked.filter((n) => n !== state.name);
          changed();
        }
      : () => removeExtra(folder.path, sameText);
  return h('span', { class: 'found-act' }, h('span', { class: 'sz', text: 'Added' }), linkButton('Remove', remove));
}

function foundRow(folder, s) {
  return h(
    'div',
    { class: 'item row found' },
    icon('folder', 'item-icon'),
    h(
      'div',
      { class: 'grow' },
      h('div', { text: folder.name }),
      h('div', { class: 'small muted', text: shownPath(folder.path) }),
    ),
    foundAction(folder, s),
  );
}

function findLines(s) {
  const t = F.find.trim();
  const r = F.findRes;
  const line = (text, status = true) =>
    h('p', { class: 'small muted', role: status ? 'status' : null, text });
  if (!t) return line('Looks in your user folder first, then the rest of this PC.', false);
  if (t.length === 1) return line('Type at least 2 letters.', false);
  if (!r || (F.findBusy && !r.folders.length)) return line('Looking through this PC...');
  if (!r.folders.length) {
    const more = r.finished
      ? ' Check the spelling, or type less of the name.'
      : ' The search stops after a few seconds, so some places were not searched. Try the "Add a folder" button below.';
    return line(`No folders called "${r.query}" found.${more}`);
  }
  const n = r.folders.length;
  const count = `${n}${n === 1 ? ' folder found.' : ' folders found.'}`;
  return [
    line(
      F.findBusy
        ? 'Looking through this PC...'
        : count + (r.finished ? '' : ' There may be more. Type more of the name to narrow it down.'),
    ),
    h('div', { class: 'list find-list' }, r.folders.map((f) => foundRow(f, s))),
  ];
}

function findCard(s) {
  const input = h('input', {
    id: 'find',
    class: 'grow',
    type: 'search',
    autocomplete: 'off',
    spellcheck: 'false',
    placeholder: 'Type part of a folder name, like Taxes or Recipes',
    'aria-label': 'Find a folder',
    value: F.find,
    oninput: (event) => findTyped(event.target.value),
    onkeydown: (event) => {
      if (event.key === 'Escape' && event.target.value) {
        event.preventDefault();
        event.target.value = '';
        findTyped('');
      }
    },
  });
  return h(
    'div',
    { class: 'card find-folder' },
    h('div', { class: 'label', text: 'Find a folder' }),
    h('label', { class: 'searchbox' }, icon('search'), input),
    findLines(s),
  );
}

function screenFiles(main) {
  const s = settings();
  const home = S.ov.pc.home;
  // Extra folders can also come with settings read anew, not only from this screen.
  if (S.folders == null || unmeasured().length) {
    loadFolders().then(() => {
      if (S.folders) redrawIfShown();
    });
  }
  add(main, [
    head(
      'What to back up from this PC',
      'Backs up your Documents, Pictures, Desktop and more from your user account, exactly the way ' +
        'they are, to an external drive or the place you choose. Your user folder (' +
        shortPath(home) +
        `) is picked for you. Pick single folders instead, or add folders from ${systemWords().otherDrives}.`,
    ),
    h(
      'div',
      { class: 'split' },
      h(
        'div',
        null,
        h(
          'div',
          { class: 'col' },
          modeChoice('all', 'My whole user folder', `Everything in ${shownPath(home)}, including folders you make later`),
          modeChoice('pick', 'Let me pick folders', 'Tick only the folders you want'),
        ),
        findCard(s),
        userFolderCard(s),
        extraCard(s),
      ),
      estimatePanel(s),
    ),
  ]);
  if (S.setup) {
    const canNext = s.mode === 'all' || s.picked.length > 0 || s.extra.length > 0;
    wizardFoot(main, canNext);
  }
}

registerScreen({
  id: 'files',
  order: 40,
  group: 'Your backup plan',
  icon: 'folder',
  label: 'Files on this PC',
  draw: screenFiles,
});

whenScreenChanges(() => {
  if (S.screen !== 'files') return;
  measureAgain();
  readDestAgain()
    .then(redrawIfShown)
    .catch(() => {});
});

// A job's end reads the place's status again itself; the drawing after it measures anew when
// this screen shows, else the next opening does.
onJobEnd(measureAgain);
