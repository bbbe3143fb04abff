// Get files back: the backup's folders to look through, and getting a file or folder back.

import { invoke } from '../core/bridge.js';
import { h, add, icon, note, head, linkButton } from '../core/dom.js';
import { size, when, gone } from '../core/words.js';
import { S, settings, jobRunning } from '../core/state.js';
import { systemWords } from '../core/system_words.js';
import { refresh, go, renderShell, registerScreen, whenPlaceChanges } from '../core/frame.js';
import { startRestore, onJobEnd } from '../core/jobs.js';
import { openFolder } from '../core/places.js';
import { runningCard, lastResultNote } from '../parts/progress.js';

// The folder open (null before the first), what it holds (null while read), the backup root,
// the last error, and the newest request, so a late answer is dropped.
const R = { path: null, entries: null, root: null, browseErr: '', browseSeq: 0 };

function screenRestore(main) {
  add(
    main,
    head(
      'Restore',
      'Your backup is a normal folder with your files in it. Find what you need and click Get ' +
        'it back. It comes back into a new folder on your Desktop, so nothing on this PC is ' +
        'overwritten.',
    ),
  );
  if (jobRunning()) {
    add(main, runningCard());
    return;
  }
  restoreNotes(main);
  const s = settings();
  if (!s.dest) {
    add(main, note('', 'plug', 'Pick where the backup is kept first (Where to keep it).'));
    return;
  }
  if (S.ov.dest && !S.ov.dest.present) {
    const g = gone(s.dest);
    add(
      main,
      note(
        '',
        'plug',
        h(
          'div',
          { class: 'row' },
          h('span', { class: 'grow', text: `${g.title}. ${g.fix} to see your backup.` }),
          h('button', {
            class: 'btn small',
            text: 'Check again',
            onclick: () => {
              R.entries = null;
              R.path = null;
              refresh().catch(() => {});
            },
          }),
        ),
      ),
    );
    return;
  }
  if (R.path === null) openPath('', false);
  add(
    main,
    note(
      '',
      'search',
      h(
        'div',
        { class: 'row' },
        h('span', {
          class: 'grow',
          text: 'Looking for one file? Type its name in Find a file on the Home screen.',
        }),
        h('button', { class: 'btn small', text: 'Find a file', onclick: () => go('overview') }),
      ),
    ),
  );
  if (R.browseErr) {
    add(main, note('red', 'warn', R.browseErr));
    return;
  }
  add(main, folderCard());
}

// Reads one folder of the backup; an answer to anything but the newest request is dropped.
async function openPath(path, redraw = true) {
  const seq = ++R.browseSeq;
  R.path = path;
  R.entries = null;
  R.browseErr = '';
  if (redraw && S.screen === 'restore') renderShell();
  try {
    const answer = await invoke('browse', { path });
    if (seq !== R.browseSeq) return;
    R.root = answer.root;
    R.path = answer.path;
    R.entries = answer.entries;
  } catch (error) {
    if (seq !== R.browseSeq) return;
    R.entries = [];
    R.browseErr = String(error) || 'The folder could not be opened.';
  }
  if (S.screen === 'restore' && !S.gate) renderShell();
}

const MAX_ROWS = 3000;

function folderCard() {
  const root = R.root ?? '';
  const path = R.path || root;
  const rel = root && path.length > root.length ? path.slice(root.length).split('\\').filter(Boolean) : [];
  const rootName = root.split('\\').filter(Boolean).pop() ?? 'Backup';
  const base = root.replace(/\\+$/, '');
  const crumbs = h(
    'div',
    { class: 'crumbs', role: 'navigation', 'aria-label': 'Folder' },
    h('button', { class: 'crumb', text: rootName, onclick: () => openPath(root) }),
    rel.map((part, i) => [
      h('span', { class: 'sep', text: '›' }),
      h('button', {
        class: 'crumb',
        text: part,
        onclick: () => openPath(`${base}\\${rel.slice(0, i + 1).join('\\')}`),
      }),
    ]),
  );
  const actions = h(
    'div',
    { class: 'row' },
    rel.length
      ? h(
          'button',
          { class: 'btn small', onclick: () => openPath(path.slice(0, path.lastIndexOf('\\'))) },
          icon('up'),
          'Up',
        )
      : null,
    h(
      'button',
      { class: 'btn small', onclick: () => openFolder(path) },
      icon('folder'),
      systemWords().openInFileManager,
    ),
    h('button', {
      class: 'btn primary small',
      text: rel.length ? 'Get this whole folder back' : 'Get everything back',
      onclick: () => startRestore(path, rel.length ? rel[rel.length - 1] : rootName),
    }),
  );
  let older = null;
  if (rel.length && rel[0].toLowerCase() === 'older copies') {
    older = h('p', {
      class: 'small muted',
      text:
        rel.length === 1
          ? 'When you change or delete a file on this PC, the copy that was in the backup is ' +
            'kept here, in a folder named for the day it was replaced. Open a date to see what ' +
            'was kept that day.'
          : 'These are earlier copies, kept when the files were changed or deleted on this PC.',
    });
  }
  return h(
    'div',
    { class: 'card' },
    h('div', { class: 'row wrap' }, h('div', { class: 'grow' }, crumbs), actions),
    older,
    folderList(rel.length === 0),
  );
}

function folderList(atRoot) {
  const list = h('div', { class: 'list browse-list' });
  if (R.entries === null) {
    const spinner = h('span', { class: 'spin small' });
    return add(list, h('div', { class: 'row small muted', role: 'status' }, spinner, 'Opening...'));
  }
  if (!R.entries.length) {
    return add(
      list,
      h('p', {
        class: 'muted',
        text: atRoot
          ? 'The backup folder is empty. Click Back up now on the Home screen to make the first backup.'
          : 'This folder is empty.',
      }),
    );
  }
  for (const entry of R.entries.slice(0, MAX_ROWS)) {
    let aside = null;
    if (atRoot && entry.is_dir && entry.name === 'Phones') aside = 'Photos from your phones';
    if (atRoot && entry.is_dir && entry.name === 'Older copies') {
      aside = 'Earlier copies of changed and deleted files';
    }
    add(
      list,
      h(
        'div',
        { class: 'item row' },
        icon(entry.is_dir ? 'folder' : 'file', 'item-icon'),
        h(
          'div',
          { class: 'grow' },
          entry.is_dir
            ? linkButton(entry.name, () => openPath(entry.path))
            : h('span', { class: 'path', text: entry.name }),
          aside ? h('div', { class: 'small muted', text: aside }) : null,
        ),
        h('span', { class: 'sz', text: entry.is_dir ? '' : size(entry.size) }),
        h('span', { class: 'sz', text: !entry.is_dir && entry.modified ? when(entry.modified) : '' }),
        linkButton('Get it back', () => startRestore(entry.path, entry.name)),
      ),
    );
  }
  if (R.entries.length > MAX_ROWS) {
    add(
      list,
      h('p', {
        class: 'small muted',
        text: systemWords().firstRowsNote,
      }),
    );
  }
  return list;
}

function restoreNotes(main) {
  if (S.job?.job.kind === 'restore') add(main, lastResultNote());
}

registerScreen({
  id: 'restore',
  order: 20,
  icon: 'restore',
  label: 'Get files back',
  draw: screenRestore,
});

// A job changes the backup, and another place is another backup: the folder reopens at the
// backup root.
function browseAnew() {
  R.browseSeq++;
  R.entries = null;
  R.path = null;
}
onJobEnd(browseAnew);
whenPlaceChanges(browseAnew);
