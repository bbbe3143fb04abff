// History: every run, newest first.

import { invoke } from '../core/bridge.js';
import { h, add, head } from '../core/dom.js';
import { size, num, when, duration } from '../core/words.js';
import { registerScreen } from '../core/frame.js';
import { phoneLine } from '../parts/progress.js';

function screenHistory(main) {
  add(main, head('History', 'Every backup this PC has run, newest first.'));
  const card = h('div', { class: 'card' }, h('p', { class: 'muted', text: 'Loading...' }));
  add(main, card);
  invoke('history')
    .then((runs) => {
      if (card.isConnected) card.replaceChildren(historyTable(runs));
    })
    .catch(() => {});
}

const NOTES_SHOWN = 50;
const HISTORY_COLUMNS = ['When', 'Result', 'Files saved', 'Added to drive', 'Took'];

function historyTable(runs) {
  if (!runs.length) return h('p', { class: 'muted', text: 'No backups have run yet.' });
  const rows = runs.map((run) => {
    const phone = run.kind === 'phone';
    let saved = '';
    if (run.ok) {
      saved = phone
        ? `${num(run.phones[0]?.files ?? 0)} photos and videos`
        : `${num(run.files_new)} new, ${num(run.files_changed)} changed`;
    }
    const problems = run.problems ?? [];
    // The box lists the first notes; the run keeps its first 1,000 and counts the rest.
    const shown = problems.slice(0, NOTES_SHOWN);
    const more = problems.length - shown.length + (run.more_problems ?? 0);
    return h(
      'tr',
      null,
      h('td', { class: 'nowrap', text: when(run.when) }),
      h(
        'td',
        null,
        h('div', null, h('span', { class: run.ok ? 'okdot' : 'okdot bad' }), run.message),
        problems.length
          ? h(
              'details',
              { class: 'notes' },
              h('summary', { text: 'Notes' }),
              h(
                'div',
                { class: 'notes-box' },
                shown.map((text) => h('div', { text })),
                more ? h('div', { class: 'muted', text: `and ${num(more)} more ${more === 1 ? 'note' : 'notes'}` }) : null,
              ),
            )
          : null,
        phone && run.ok
          ? null
          : (run.phones ?? []).map((p) => h('div', { class: 'small muted' }, phoneLine(p))),
      ),
      h('td', { text: saved }),
      h('td', { text: run.ok ? size(run.bytes_added) : '' }),
      h('td', { text: run.ok ? duration(run.seconds) : '' }),
    );
  });
  return h(
    'div',
    { class: 'hist-box' },
    h(
      'table',
      { class: 'hist' },
      h('thead', null, h('tr', null, HISTORY_COLUMNS.map((text) => h('th', { text })))),
      h('tbody', null, rows),
    ),
  );
}

registerScreen({
  id: 'history',
  order: 70,
  group: '',
  icon: 'history',
  label: 'History',
  draw: screenHistory,
});
