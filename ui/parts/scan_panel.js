// Home's side panel "What is on this PC": the data report's lines in sections that open and
// close, a one-click fix on the lines that need one, and the phone lines taken from the live
// phone list so that the panel agrees with the Phones screen.

import { invoke } from '../core/bridge.js';
import { h, add, factList, icon, note, toast } from '../core/dom.js';
import { when } from '../core/words.js';
import { S } from '../core/state.js';
import { refresh, go, renderShell } from '../core/frame.js';
import { openFolder } from '../core/places.js';
import { shownPath } from '../core/paths.js';
import { RP, loadReport, reportBehind, reportCurrent } from './report.js';
import { PH, loadPhones } from './phones.js';
import { phoneFacts } from './phone_details.js';

// The sections shown, in order; the report's "email" and "business" lines are never shown.
const REPORT_SECTIONS = [
  { id: 'pc', title: 'Folders on this PC', icon: 'folder' },
  { id: 'cloud', title: 'Cloud folders', icon: 'cloud' },
  { id: 'phones', title: 'Phones', icon: 'phone' },
  { id: 'drives', title: 'Other drives', icon: 'drive' },
  { id: 'note', title: 'Not on this PC', icon: 'info' },
];

const DONE_TEXTS = {
  phone: 'Its photos and videos are copied with the next backup.',
  fetch: 'The next backup copies them too.',
};

const kindIcon = (kind) => (kind === 'ok' ? 'check' : kind === 'warn' ? 'warn' : 'info');

export function scanPanel() {
  if (!RP.data && !RP.busy && !RP.err) loadReport(false, true);
  // Forced: the back end keeps its last report until a run or a settings change, not until the
  // place comes or goes.
  else if (reportBehind()) loadReport(true, true);
  const panel = h(
    'aside',
    { class: 'scan', 'aria-label': 'What is on this PC' },
    h('h2', { class: 'scan-title', text: 'What is on this PC' }),
    h('p', {
      class: 'small muted',
      text: 'Where your files are, and whether each is in the backup. Click a line for details.',
    }),
  );
  // An error hides an older report too: its lines may no longer be true.
  if (RP.err) return add(panel, errorNote());
  // A report of another place, or from before the newest run or before the place came or went,
  // tells nothing of this backup: the panel looks until the current one comes.
  if (!reportCurrent()) {
    return add(
      panel,
      h(
        'div',
        { class: 'row small muted', role: 'status' },
        h('span', { class: 'spin small' }),
        'Looking through this PC. This takes a few seconds...',
      ),
    );
  }
  const lines = shownLines();
  return add(panel, [
    summaryBar(lines),
    REPORT_SECTIONS.map((sec) => sectionBlock(sec, lines.filter((l) => l.section === sec.id))),
    foot(),
  ]);
}

function errorNote() {
  return note(
    'red',
    'warn',
    h(
      'div',
      { class: 'row' },
      h('span', { class: 'grow', text: RP.err }),
      h('button', {
        class: 'btn small',
        text: 'Try again',
        onclick: () => {
          RP.err = '';
          loadReport(true);
        },
      }),
    ),
  );
}

// The report's lines of the sections shown, with the live phone lines in place of its own.
function shownLines() {
  const live = phoneScanLines();
  const ids = REPORT_SECTIONS.map((sec) => sec.id);
  const lines = RP.data.lines.filter(
    (l) => ids.includes(l.section) && !(live && l.section === 'phones'),
  );
  return live ? lines.concat(live) : lines;
}

const countKind = (lines, kind) => lines.filter((l) => l.kind === kind).length;

// What the panel cannot say is all in the backup, from what Home's status card reads too: the
// place out of reach, no finished backup in it yet, a last backup that did not finish or left
// files out, or files the next backup would copy. Null when all found is in it.
const HELD_BACK = {
  unknown: "Can't tell now what is in the backup. The backup place can't be reached.",
  none: 'Nothing is in the backup yet.',
  behind: 'Not everything found is in the backup yet.',
};

function heldBack() {
  const b = RP.data.backup;
  const ov = S.ov;
  const warned = (kind) => !!ov?.warnings.some((w) => w.kind === kind);
  if (b && (!b.present || (ov?.dest && !ov.dest.present))) return HELD_BACK.unknown;
  if (!b || !b.exists || !ov?.last_ok) return HELD_BACK.none;
  if (warned('last_failed') || warned('files_missed') || b.next_files) return HELD_BACK.behind;
  return null;
}

function summaryBar(lines) {
  const warn = countKind(lines, 'warn');
  const held = heldBack();
  let text = held ?? 'Everything found is in the backup.';
  if (warn === 1) text = '1 thing needs a look. It is marked below.';
  else if (warn > 1) text = `${warn} things need a look. They are marked below.`;
  let look = ['ok', 'check'];
  if (warn) look = ['warn', 'warn'];
  else if (held) look = ['info', 'info'];
  return h('div', { class: `scan-sum ${look[0]}`, role: 'status' }, icon(look[1]), h('span', { text }));
}

function sectionBadge(lines) {
  const warn = countKind(lines, 'warn');
  const ok = countKind(lines, 'ok');
  let text = '';
  if (warn === 1) text = '1 needs a look';
  else if (warn > 1) text = `${warn} need a look`;
  else if (ok === lines.length && !heldBack()) text = 'All in the backup';
  else if (ok) text = `${ok} in the backup`;
  if (!text) return null;
  return h('span', { class: warn ? 'count warn' : 'count ok', text });
}

// Flips an open/closed entry and draws the panel again.
function flip(key) {
  RP.open[key] = !RP.open[key];
  renderShell();
}

const chevron = (open) => icon('down', open ? 'chev open' : 'chev');

function sectionBlock(sec, lines) {
  if (!lines.length) return null;
  const key = `sec|${sec.id}`;
  const open = !!RP.open[key];
  return h(
    'section',
    { class: countKind(lines, 'warn') ? 'card scan-sec has-warn' : 'card scan-sec' },
    h(
      'button',
      { class: 'sec-head', 'aria-expanded': String(open), onclick: () => flip(key) },
      icon(sec.icon),
      h('span', { class: 'sec-title', text: sec.title }),
      sectionBadge(lines),
      chevron(open),
    ),
    open ? h('div', { class: 'scan-lines' }, lines.map((l) => scanItem(l, sec.id))) : null,
  );
}

function scanItem(l, sec) {
  const key = `${sec}|${l.title}|${l.path}`;
  const canOpen = !!(l.text || l.facts?.length || l.path);
  const open = canOpen && !!RP.open[key];
  const kids = [
    h('span', { class: `dot ${l.kind}` }, icon(kindIcon(l.kind))),
    h(
      'span',
      { class: 'line-texts' },
      h('b', { class: 'line-title', text: l.title }),
      h('span', { class: 'small muted', text: l.summary }),
    ),
    canOpen ? chevron(open) : null,
  ];
  const head = canOpen
    ? h('button', { class: 'line-head', 'aria-expanded': String(open), onclick: () => flip(key) }, kids)
    : h('div', { class: 'line-head' }, kids);
  const warn = l.kind === 'warn';
  const act = (cls) => h('button', { class: cls, text: l.label, onclick: () => reportAct(l) });
  return h(
    'div',
    { class: warn ? 'scan-line warn' : 'scan-line' },
    head,
    warn && l.action ? h('div', { class: 'line-act' }, act('btn small primary')) : null,
    open ? lineBody(l, warn ? null : l.action && act('btn small')) : null,
  );
}

function lineBody(l, button) {
  const facts = l.facts ?? [];
  return h(
    'div',
    { class: 'line-body' },
    l.text ? h('p', { class: 'small', text: l.text }) : null,
    facts.length ? factList(facts) : null,
    l.path
      ? h(
          'div',
          { class: 'row small muted' },
          h('span', { class: 'path grow', text: shownPath(l.path) }),
          h('button', { class: 'linkbtn', onclick: () => openFolder(l.path) }, h('span', { text: 'Open' })),
        )
      : null,
    button ? h('div', { class: 'line-act' }, button) : null,
  );
}

function foot() {
  return h(
    'div',
    { class: 'row small muted scan-foot' },
    h('span', { class: 'grow', text: `Last looked: ${when(RP.data.made)}` }),
    h(
      'button',
      { class: 'linkbtn', disabled: RP.busy, onclick: () => loadReport(true) },
      h('span', { text: RP.busy ? 'Looking...' : 'Look again' }),
    ),
  );
}

const ACTION_CALLS = {
  add: (l) => ['report_add_folder', { path: l.arg }],
  fetch: () => ['set_cloud_fetch', { on: true }],
  phone: (l) => ['set_phone', { key: l.arg, on: true }],
};

async function reportAct(l) {
  if (l.action === 'phones') {
    go('phones');
    return;
  }
  const call = ACTION_CALLS[l.action];
  if (!call) return;
  try {
    await invoke(...call(l));
  } catch (error) {
    toast(String(error));
    return;
  }
  toast(DONE_TEXTS[l.action] ?? 'Added. It is copied with the next backup.');
  // What to back up reads its folder list again.
  S.folders = null;
  if (l.action === 'phone') loadPhones();
  try {
    await refresh();
  } catch {
    return;
  }
  loadReport(true);
}

// The phone lines from the phone watch's list; null while that list has not been read.
function phoneScanLines() {
  if (PH.list == null) return null;
  if (!PH.list.length) {
    return [
      phoneLine('info', 'No phone plugged in', 'Plug one in with its charging cable', null),
    ];
  }
  return PH.list.map(livePhoneLine);
}

function phoneLine(kind, title, summary, action) {
  return {
    section: 'phones',
    kind,
    title,
    summary,
    text: '',
    facts: [],
    path: '',
    action: action?.[0] ?? '',
    arg: '',
    label: action?.[1] ?? '',
  };
}

function livePhoneLine(p) {
  let line;
  if (p.state === 'ready' && !p.last_ok) {
    line = phoneLine('warn', p.name, 'Plugged in · photos not backed up yet', ['phones', 'Back it up']);
  } else if (p.state === 'ready' && !p.on) {
    line = phoneLine('ok', p.name, `Plugged in · last copied ${when(p.last_ok)}`, null);
  } else if (p.state === 'ready') {
    line = phoneLine('ok', p.name, 'Plugged in · photos backed up', null);
  } else if (p.state === 'away') {
    const copied = p.last_ok ? ` · last copied ${when(p.last_ok)}` : '';
    line = phoneLine('info', p.name, `Not plugged in${copied}`, null);
  } else {
    const summary =
      p.state === 'needs_ok'
        ? 'Plugged in · waiting for your OK on the phone'
        : 'Plugged in · only charging: switch it to File transfer';
    line = phoneLine('warn', p.name, summary, ['phones', 'Show me how']);
  }
  line.facts = phoneFacts(p);
  if (p.last_ok) line.path = p.folder ?? '';
  return line;
}
