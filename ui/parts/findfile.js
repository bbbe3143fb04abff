// Find a file: the search card and the found files with their older copies.

import { invoke } from '../core/bridge.js';
import { h, add, icon, note, linkButton } from '../core/dom.js';
import { size, num, when, gone } from '../core/words.js';
import { S, settings } from '../core/state.js';
import { renderShell } from '../core/frame.js';
import { startRestore } from '../core/jobs.js';
import { shownPath } from '../core/paths.js';

export const FF = { q: '', res: null, busy: false, err: '', seq: 0, timer: 0, open: {} };

export function homeBlocked() {
  const s = settings();
  if (!s.dest) return 'Pick where the backup is kept first.';
  if (S.ov.dest && !S.ov.dest.present) return `${gone(s.dest).fix} to search your backups.`;
  if (!S.ov.last_ok) return 'Once the first backup has run, you can find any file in it here.';
  return '';
}

export function fileFindCard() {
  const blocked = homeBlocked();
  const t = FF.q.trim();
  const input = h('input', {
    id: 'filefind',
    type: 'search',
    autocomplete: 'off',
    spellcheck: 'false',
    placeholder: 'Type part of a file name, like taxes or resume',
    'aria-label': 'Find a file in your backups',
    value: FF.q,
    disabled: !!blocked,
    oninput: (event) => fileTyped(event.target.value),
    onkeydown: (event) => {
      if (event.key === 'Escape' && event.target.value) {
        event.preventDefault();
        event.target.value = '';
        fileTyped('');
      }
    },
  });
  // The back end answers before it has read the whole backup once, and says so.
  const reading = !!FF.res && FF.res.complete === false;
  let below = null;
  if (blocked) {
    below = h('p', { class: 'small muted', text: blocked });
  } else if (FF.err) {
    below = note('red', 'warn', FF.err);
  } else if (t.length === 1) {
    below = h('p', { class: 'small muted', text: 'Type at least 2 letters.' });
  } else if (t.length >= 2 && (!FF.res || reading || (FF.busy && !FF.res.files.length))) {
    below = h(
      'div',
      { class: 'row small muted', role: 'status' },
      h('span', { class: 'spin small' }),
      reading ? 'Still reading your backups. Your answer follows in a moment.' : 'Looking...',
    );
  } else if (t.length >= 2 && !FF.res.files.length) {
    below = h('p', {
      class: 'small',
      text:
        `No file called "${FF.res.query}" is in your backups. Check the spelling, or type less ` +
        'of the name. You can also look through every folder in Restore.',
    });
  } else if (t.length >= 2) {
    const { files, total } = FF.res;
    below = [
      h('p', {
        class: 'small muted',
        text:
          total > files.length
            ? `Showing the best ${files.length} of ${num(total)} files. ` +
              'Type more of the name to narrow it down.'
            : `${total}${total === 1 ? ' file found.' : ' files found.'}`,
      }),
      h('div', { class: 'file-list' }, files.map(fileRow)),
    ];
  }
  return h(
    'div',
    { class: 'card find-file' },
    h('h2', { class: 'card-title', text: 'Find a file' }),
    h('p', {
      class: 'small muted',
      text:
        'Lost or changed a file by mistake? Find it in your backups and get it back. It comes ' +
        'back into a new folder on your Desktop, so nothing is overwritten.',
    }),
    h('label', { class: 'searchbox big' }, icon('search'), input),
    below,
  );
}

function fileTyped(v) {
  FF.q = v;
  clearTimeout(FF.timer);
  FF.err = '';
  if (v.trim().length < 2) {
    FF.res = null;
    FF.busy = false;
    FF.seq += 1;
    renderShell();
    return;
  }
  FF.busy = true;
  renderShell();
  FF.timer = setTimeout(runFileFind, 250);
}

async function runFileFind() {
  clearTimeout(FF.timer);
  const seq = ++FF.seq;
  const q = FF.q;
  FF.busy = true;
  let res = null;
  let err = '';
  try {
    res = await invoke('find_files', { query: q });
  } catch (error) {
    err = String(error) || 'The search did not work.';
  }
  if (seq !== FF.seq) return;
  FF.res = res && { ...res, query: q.trim() };
  FF.err = err;
  FF.busy = false;
  // Asked again until the back end has read the whole backup.
  if (res && res.complete === false) FF.timer = setTimeout(runFileFind, 1000);
  if (S.screen === 'overview' && !S.gate) renderShell();
}

// After a job the last answer may be out of date: the search is sent again.
export function findAgain() {
  FF.res = null;
  if (FF.q.trim().length >= 2) runFileFind();
}

function versionText(v) {
  const at = v.modified != null ? `Changed ${when(v.modified)}` : `Saved ${when(v.when)}`;
  return `${at} · ${size(v.size)}`;
}

// One found file with its older copies.
export function fileRow(f) {
  const newest = f.versions[0] ?? {};
  const older = f.versions.length - 1;
  const open = !!FF.open[f.path];
  const changed = newest.modified != null ? `Changed ${when(newest.modified)}` : '';
  const meta = [shownPath(f.folder), changed, size(newest.size)].filter(Boolean).join(' · ');
  const notHere = f.in_latest ? null : h('span', { class: 'tag', text: 'Not on this PC any more' });
  const row = h(
    'div',
    { class: 'file-row' },
    h(
      'div',
      { class: 'row' },
      icon('file', 'item-icon'),
      h(
        'div',
        { class: 'grow' },
        h('div', { class: 'file-name' }, h('b', { text: f.name }), notHere),
        h('div', { class: 'small muted path', text: meta }),
      ),
      older > 0
        ? h(
            'button',
            {
              class: 'linkbtn',
              'aria-expanded': String(open),
              onclick: () => {
                FF.open[f.path] = !open;
                renderShell();
              },
            },
            h('span', {
              text: open ? 'Hide older copies' : older === 1 ? '1 older copy' : `${older} older copies`,
            }),
          )
        : null,
      h('button', { class: 'btn small', text: 'Get it back', onclick: () => getBack(newest.path, f) }),
    ),
  );
  if (open && older > 0) {
    add(
      row,
      h(
        'div',
        { class: 'versions' },
        f.versions.slice(1, 30).map((v) =>
          h(
            'div',
            { class: 'row version' },
            h('span', { class: 'grow small', text: versionText(v) }),
            linkButton('Get this copy back', () => getBack(v.path, f)),
          ),
        ),
        f.versions.length > 30
          ? h('p', { class: 'small muted', text: 'Older copies are in Restore.' })
          : null,
      ),
    );
  }
  return row;
}

function getBack(path, f) {
  return startRestore(path, f.name);
}
