// Home: the status card, the finished job's note, Find a file, recent files, the last 30 days.

import { invoke } from '../core/bridge.js';
import { h, add, icon, note, linkButton } from '../core/dom.js';
import { size, num, when, isDrive, gone } from '../core/words.js';
import { ymd, shortDate, nextLabel } from '../core/schedule.js';
import { S, settings, jobRunning } from '../core/state.js';
import { refresh, go, renderShell, registerScreen, whenPlaceChanges } from '../core/frame.js';
import { ejectNow, onJobEnd } from '../core/jobs.js';
import { backupPath, openFolder } from '../core/places.js';
import { runningCard, lastResultNote } from '../parts/progress.js';
import { RP, reportCurrent } from '../parts/report.js';
import { scanPanel } from '../parts/scan_panel.js';
import { homeBlocked, fileFindCard, findAgain, fileRow } from '../parts/findfile.js';
import { shownLabel, shownPath } from '../core/paths.js';

// Home's own lists beside the shared S.home: the recent backups and the load errors; each
// loader keeps one call at a time.
// `read` counts homeStale calls: an answer asked for before one tells of a backup that was.
// `homeAgain` is the timer that asks for the recent files again while the back end is still
// reading the backup.
const HM = {
  hist: null,
  histLoading: false,
  homeErr: null,
  homeLoading: false,
  homeAgain: null,
  read: 0,
};

const HERO_WARNINGS = ['drive_missing', 'last_failed', 'files_missed', 'drive_low', 'drive_fill_month'];

function screenOverview(main) {
  const column = h('div', { class: 'home-main' });
  for (const warning of S.ov.warnings) {
    if (!HERO_WARNINGS.includes(warning.kind)) add(column, note('', 'warn', warning.text));
  }
  if (jobRunning()) add(column, runningCard());
  else add(column, [heroCard(), lastResultNote()]);
  if (settings().setup_done) add(column, [fileFindCard(), recentCard(), daysCard()]);
  add(main, h('div', { class: 'home-grid' }, column, h('div', { class: 'home-side' }, scanPanel())));
}

// The head row of the status card: a round icon, the title and its line, and a button.
function heroHead(circle, iconName, title, line, lineClass, button) {
  return h(
    'div',
    { class: 'row hero-head' },
    h('div', { class: circle }, icon(iconName)),
    h(
      'div',
      { class: 'head grow' },
      h('h2', { class: 'hero-title', text: title }),
      h('p', { class: lineClass, text: line }),
    ),
    button,
  );
}

function heroCard() {
  const s = settings();
  const d = S.ov.dest;
  if (!s.setup_done) {
    return h(
      'div',
      { class: 'card hero' },
      heroHead(
        'circle gray',
        'shield',
        'No backups yet',
        'Holvanta Backup copies your Documents, Pictures, Desktop and more from your user ' +
          'account, exactly the way they are, to an external drive or the place you choose. ' +
          'Click Set up a backup at the top right. You pick what to protect, where to keep ' +
          'the copy, and how often it runs. Most people just click Next three times. It ' +
          'takes about a minute.',
      ),
    );
  }
  if (!s.dest) {
    return h(
      'div',
      { class: 'card hero bad' },
      heroHead(
        'circle amber',
        'drive',
        'Pick where to keep your backup',
        'Your backup plan has no place to keep the copy. Pick a drive or a folder, and ' +
          'the next backup goes there.',
        undefined,
        h('button', { class: 'btn primary', text: 'Pick a place', onclick: () => go('dest') }),
      ),
    );
  }
  const missing = !!d && !d.present;
  const last = S.ov.last;
  const lastOk = S.ov.last_ok;
  const failed = !!last && !last.ok;
  // A finished backup that could not copy some files does not protect them.
  const missed = S.ov.warnings.find((w) => w.kind === 'files_missed');
  const bad = missing || failed || !!missed || !lastOk;
  let title = 'No backup has run yet';
  if (missing) title = gone(s.dest).title;
  else if (failed) title = 'The last backup did not finish';
  else if (missed) title = 'Some files are not in the backup';
  else if (lastOk) title = 'Your files are protected';
  let line;
  if (missing) {
    const end = s.freq === 'manual' ? '.' : ', or the missed backup starts on its own.';
    line = `${gone(s.dest).fix}. Then click Back up now at the top${end}`;
  } else if (failed) {
    line = last.message;
  } else if (missed) {
    line = missed.text;
  } else {
    line = `Last backup: ${when(lastOk?.when)}   ·   Next: ${nextLabel(s, lastOk)}`;
  }
  const card = h(
    'div',
    { class: bad ? 'card hero bad' : 'card hero' },
    heroHead(
      bad ? 'circle amber' : 'circle',
      missing ? 'plug' : bad ? 'warn' : 'shield',
      title,
      line,
      'hero-line',
      missing
        ? h('button', { class: 'btn', text: 'Check again', onclick: () => refresh().catch(() => {}) })
        : null,
    ),
  );
  // The newest run itself ended with the eject: a run's time alone cannot tell two runs of one
  // second apart.
  if (last?.ok && last.ejected) {
    add(card, h('p', { class: 'small muted', text: `${shownLabel(s.dest.label)} was ejected. It is safe to unplug.` }));
  }
  add(card, [heroFolder(d), heroSpace(d)]);
  const warning = S.ov.warnings.find((w) => w.kind === 'drive_low' || w.kind === 'drive_fill_month');
  if (warning) add(card, note('', 'warn', warning.text));
  // Only from a report of this place since its newest run: another tells of a backup that was.
  const b = reportCurrent() ? RP.data.backup : null;
  if (!missing && b && b.present && (b.next_files || !b.exists)) {
    let text = b.exists ? 'The next backup copies ' : 'The first backup copies ';
    text += `${num(b.next_files)}${b.next_files === 1 ? ' file' : ' files'} (${size(b.next_bytes)}).`;
    if (b.fetch_files) text += ` ${num(b.fetch_files)} of them are downloaded from the cloud first.`;
    add(card, h('p', { class: 'small muted', text }));
  }
  return card;
}

function heroFolder(d) {
  const s = settings();
  const path = backupPath();
  return h(
    'div',
    { class: 'hero-folder' },
    h('span', { class: 'tile' }, icon('folder')),
    h(
      'div',
      { class: 'grow' },
      h('div', { class: 'label', text: 'Your backup folder' }),
      h('div', { class: 'hero-name', text: path.slice(path.lastIndexOf('\\') + 1) }),
      h('div', { class: 'small muted path', text: `On ${shownLabel(s.dest.label)}:  ${shownPath(path)}` }),
    ),
    h(
      'div',
      { class: 'hero-acts' },
      d?.exists
        ? h('button', { class: 'btn small', onclick: () => openFolder(path) }, icon('folder'), 'Open')
        : null,
      h(
        'div',
        { class: 'col' },
        linkButton('Change', () => go('dest')),
        d?.present && isDrive(s.dest) ? linkButton('Eject', ejectNow) : null,
      ),
    ),
  );
}

function heroSpace(d) {
  if (!d?.present) return null;
  const s = settings();
  // null while the backup's size is not known: still being measured, or the place stopped
  // answering while it was.
  const known = d.used != null;
  const uses = known ? `The backup uses ${size(d.used)}` : "The backup's size is not known right now";
  if (s.dest.kind === 'cloud') {
    const text = known ? `${uses} of your ${shownLabel(s.dest.label)} storage.` : `${uses}.`;
    return h('p', { class: 'small', text });
  }
  if (!d.total) return null;
  // Two fills from the left: the space other files take, then the backup's own. The backup's
  // bar runs to the end of both and the other files' bar is laid over its start. Without the
  // backup's size, all that is taken is one fill.
  const used = known ? d.used : 0;
  const other = Math.max(0, ((d.total - d.free - used) * 100) / d.total);
  const both = known ? other + Math.max(0.5, (used * 100) / d.total) : other;
  const free = `${size(d.free)} free of ${size(d.total)}`;
  return [
    h(
      'div',
      { class: 'drive-bar', role: 'img', 'aria-label': free },
      h('progress', { class: 'bar', max: '100', value: both, 'aria-hidden': 'true' }),
      h('progress', { class: 'bar other', max: '100', value: other, 'aria-hidden': 'true' }),
    ),
    h('p', { class: 'small muted pre', text: `${uses}   ·   ${free}` }),
  ];
}

function recentCard() {
  if (homeBlocked()) return null;
  const title = (text) => h('h2', { class: 'card-title', text });
  if (!S.home && !HM.homeErr) {
    if (!HM.homeAgain) loadHome();
    return h(
      'div',
      { class: 'card' },
      title('Recently saved'),
      h(
        'div',
        { class: 'row small muted', role: 'status' },
        h('span', { class: 'spin small' }),
        'Reading your backups...',
      ),
    );
  }
  if (HM.homeErr) {
    return h(
      'div',
      { class: 'card' },
      title('Recently saved'),
      note(
        'red',
        'warn',
        h(
          'div',
          { class: 'row' },
          h('span', { class: 'grow', text: HM.homeErr }),
          h('button', {
            class: 'btn small',
            text: 'Try again',
            onclick: () => {
              HM.homeErr = '';
              loadHome();
              renderShell();
            },
          }),
        ),
      ),
    );
  }
  const r = S.home;
  const first = r.backups < 2;
  let text;
  if (first) {
    text = `Your first backup holds ${num(r.files)} files. These are the ones you changed most recently.`;
  } else if (r.recent_total) {
    text =
      `New and changed files the last backup (${when(r.latest)}) picked up: ` +
      `${num(r.recent_total)}${r.recent_total === 1 ? ' file.' : ' files.'}`;
    if (r.recent_total > r.recent.length) text += ' The newest are below.';
  } else {
    text = `Nothing was new or changed in the last backup (${when(r.latest)}). Every file was already saved.`;
  }
  return h(
    'div',
    { class: 'card' },
    title(first ? 'Newest files in your backup' : 'Recently saved'),
    h('p', { class: 'small muted', text }),
    r.recent.length ? h('div', { class: 'file-list' }, r.recent.map(fileRow)) : null,
  );
}

async function loadHome() {
  if (HM.homeLoading) return;
  HM.homeLoading = true;
  const read = HM.read;
  let home = null;
  let err = '';
  try {
    home = await invoke('home_files');
  } catch (error) {
    err = String(error) || 'Your backups could not be read.';
  }
  HM.homeLoading = false;
  if (read === HM.read) {
    if (home && home.complete === false) {
      // The back end answers before it has read the whole backup once, and says so: it is asked
      // again in a moment, while Home shows.
      HM.homeAgain = setTimeout(() => {
        HM.homeAgain = null;
        if (S.screen === 'overview') loadHome();
      }, 1000);
      return;
    }
    S.home = home;
    HM.homeErr = err;
  }
  if (S.screen === 'overview' && !S.gate) renderShell();
}

function daysCard() {
  if (HM.hist == null) loadHist();
  const counts = new Map();
  for (const run of HM.hist ?? []) {
    const key = ymd(new Date(run.when * 1000));
    const day = counts.get(key) ?? { good: 0, bad: 0 };
    if (run.ok) day.good += 1;
    else day.bad += 1;
    counts.set(key, day);
  }
  const now = new Date();
  const squares = [];
  let goodDays = 0;
  for (let i = 29; i >= 0; i--) {
    const day = new Date(now.getFullYear(), now.getMonth(), now.getDate() - i);
    const { good, bad } = counts.get(ymd(day)) ?? { good: 0, bad: 0 };
    if (good) goodDays += 1;
    let tip = 'no backup';
    if (good) tip = `backed up${good > 1 ? ` ${good} times` : ''}${bad ? `, ${bad} did not finish` : ''}`;
    else if (bad) tip = 'the backup did not finish';
    const state = good ? 'ok' : bad ? 'bad' : 'none';
    squares.push(
      h('span', {
        class: i === 0 ? `day ${state} today` : `day ${state}`,
        title: `${shortDate(day)}: ${tip}`,
      }),
    );
  }
  const daysWord = `${goodDays}${goodDays === 1 ? ' day' : ' days'}`;
  return h(
    'div',
    { class: 'card days-card' },
    h(
      'div',
      { class: 'row' },
      h('span', { class: 'label grow', text: 'Last 30 days' }),
      linkButton('History', () => go('history')),
    ),
    HM.hist == null
      ? h('p', { class: 'muted', text: 'Loading...' })
      : h('p', null, h('b', { text: `Backed up on ${daysWord}` })),
    h(
      'div',
      { class: 'days', role: 'img', 'aria-label': `Backed up on ${goodDays} of the last 30 days` },
      squares,
    ),
    h(
      'div',
      { class: 'days-key small muted' },
      h('span', null, h('span', { class: 'day ok' }), 'Backed up'),
      h('span', null, h('span', { class: 'day bad' }), 'Did not finish'),
      h('span', null, h('span', { class: 'day none' }), 'No backup'),
    ),
  );
}

async function loadHist() {
  if (HM.histLoading) return;
  HM.histLoading = true;
  try {
    HM.hist = await invoke('history');
  } catch {
    HM.hist = [];
  }
  HM.histLoading = false;
  if (S.screen === 'overview' && !S.gate) renderShell();
}

function homeStale() {
  HM.read += 1;
  clearTimeout(HM.homeAgain);
  HM.homeAgain = null;
  S.home = null;
  HM.homeErr = '';
  HM.hist = null;
  findAgain();
}

registerScreen({
  id: 'overview',
  order: 10,
  icon: 'home',
  label: 'Home',
  draw: screenOverview,
});

onJobEnd(homeStale);
whenPlaceChanges(homeStale);
