// The frame every screen lives in: start-up, the header with its chip and action, the side
// menu, the update note, the first-run setup's steps, and redrawing.

import { invoke } from './bridge.js';
import { $, h, add, icon, toast, note } from './dom.js';
import { SUPPORT_EMAIL, gone } from './words.js';
import { S, settings, jobRunning } from './state.js';
import { pollJob, pct, backUpNow, whenJobsDraw } from './jobs.js';
import { SETUP_STEPS } from './setup_steps.js';

// Screen id to { id, icon, label, order, group, draw(main), badge(), visible() }.
const screens = new Map();

// A screen module calls this once when it loads. The menu lists screens by `order`; `group` is
// the heading over the screen's run of entries (none for the first run, an empty one draws a
// plain divider). `draw` appends the screen's content to the `main` element; `badge` gives an
// element for the menu entry; `visible` says whether the entry shows (always, when left out).
export function registerScreen(screen) {
  screens.set(screen.id, screen);
}

// What parts of the page draw inside the frame: the gate over the whole body while the Terms
// of Use wait, and the running job's card and strip.
const views = { gate: null, runCard: null, runStrip: null };

export function setGate(draw) {
  views.gate = draw;
}

export function setRunViews(card, strip) {
  views.runCard = card;
  views.runStrip = strip;
}

// Run once the page has started (after the first job poll), and on every change of screen.
const bootHooks = [];
const screenHooks = [];

export function whenBooted(hook) {
  bootHooks.push(hook);
}

export function whenScreenChanges(hook) {
  screenHooks.push(hook);
}

// Run when the overview shows another backup place or folder than the one before: each drops
// what it read from the backup that was, as after a job.
const placeHooks = [];

export function whenPlaceChanges(hook) {
  placeHooks.push(hook);
}

const placeOf = (ov) => JSON.stringify(ov?.settings?.dest ?? null);

export async function refresh() {
  const before = placeOf(S.ov);
  S.ov = await invoke('overview');
  if (placeOf(S.ov) !== before) for (const hook of placeHooks) hook();
  render();
}

export async function saveSettings() {
  try {
    await invoke('save_settings', { settings: settings() });
  } catch (error) {
    toast(String(error));
  }
}

export async function boot() {
  try {
    S.ov = await invoke('overview');
  } catch (error) {
    $('body').replaceChildren(h('main', { id: 'main' }, note('red', 'warn', `Could not start: ${error}`)));
    return;
  }
  render();
  pollJob();
  for (const hook of bootHooks) hook();
  setInterval(overviewTick, 30000);
}

async function overviewTick() {
  if (jobRunning()) return;
  if (S.gate === 'terms') {
    try {
      const before = S.ov;
      S.ov = await invoke('overview');
      if (S.ov.terms_needed !== before.terms_needed || S.ov.terms_version !== before.terms_version) render();
    } catch {
      // The next tick tries again.
    }
    return;
  }
  if (!S.gate) refresh().catch(() => {});
}

export function render() {
  const ov = S.ov;
  $('ver').textContent = `v${ov.version}`;
  $('pcline').textContent = [ov.pc.windows, ov.pc.cpu, ov.pc.ram].filter(Boolean).join(' · ');
  S.gate = null;
  if (ov.terms_needed) {
    S.gate = 'terms';
    $('chip').className = 'chip hidden';
    renderHeaderAction();
    views.gate();
    return;
  }
  renderChip();
  renderShell();
}

export function go(screen) {
  S.screen = screen;
  for (const hook of screenHooks) hook();
  // During the setup the step bar follows the screen shown; any other screen ends the setup.
  const step = SETUP_STEPS.findIndex((s) => s.screen === screen) + 1;
  if (!step) S.setup = 0;
  else if (S.setup) S.setup = step;
  renderShell();
}

function jobWord() {
  const { job, progress } = S.job;
  if (progress.paused) return 'Paused';
  if (job.kind === 'restore') return 'Restoring';
  if (job.kind === 'phone') return 'Copying phone';
  return 'Backing up';
}

function renderChip() {
  const ov = S.ov;
  const s = settings();
  let state = 'plain';
  let label = 'No backup yet';
  if (jobRunning()) {
    state = 'run';
    label = `${jobWord()} · ${pct()}%`;
  } else if (!s.setup_done) {
    label = 'PC backup not set up';
  } else if (ov.dest && !ov.dest.present) {
    state = 'miss';
    label = gone(s.dest).short;
  } else if (ov.last && !ov.last.ok) {
    state = 'miss';
    label = 'Last backup did not finish';
  } else if (ov.warnings.some((w) => w.kind === 'files_missed')) {
    state = 'miss';
    label = 'Some files not backed up';
  } else if (ov.last_ok) {
    state = 'ok';
    label = 'Protected';
  }
  const chip = $('chip');
  chip.className = `chip ${state}`;
  chip.querySelector('span').textContent = label;
  renderHeaderAction();
}

function renderHeaderAction() {
  const slot = $('hdract');
  if (!slot) return;
  if (S.gate) {
    slot.replaceChildren();
  } else if (jobRunning()) {
    slot.replaceChildren(
      h(
        'button',
        { class: 'btn hdr-btn running', disabled: true },
        S.job.progress.paused ? null : h('span', { class: 'spin tiny' }),
        `${jobWord()} ${pct()}%`,
      ),
    );
  } else if (!settings().setup_done) {
    slot.replaceChildren(
      h('button', {
        class: 'btn primary hdr-btn',
        text: 'Set up a backup',
        onclick: () => {
          S.setup = 1;
          go(SETUP_STEPS[0].screen);
        },
      }),
    );
  } else {
    slot.replaceChildren(
      h(
        'button',
        { class: 'btn primary hdr-btn', onclick: () => backUpNow() },
        icon('shield'),
        'Back up now',
      ),
    );
  }
}

function updateBanner() {
  const u = S.ov.update;
  if (!u) return null;
  let text;
  if (u.state === 'waiting') {
    text =
      `An update (version ${u.version}) is ready. ` +
      'It installs as soon as the current backup or restore finishes.';
  } else if (u.state === 'downloading' || u.state === 'installing') {
    text =
      `Updating Holvanta Backup to version ${u.version}. ` +
      'It closes and opens again on its own in a moment.';
  } else {
    return null;
  }
  return note('green', 'up', text);
}

// The registered screens in menu order, with a heading row wherever the group changes. A
// heading stays while its screens are hidden, as the menu's shape does not move.
function menuRows() {
  const rows = [];
  let group;
  for (const screen of [...screens.values()].sort((a, b) => a.order - b.order)) {
    if (screen.group !== group) rows.push({ group: screen.group ?? '' });
    group = screen.group;
    rows.push({ screen });
  }
  return rows;
}

function sideMenu() {
  return h(
    'nav',
    { class: 'side', 'aria-label': 'Main' },
    menuRows().map((row) => {
      if (row.group != null) {
        return h('div', { class: row.group ? 'nav-group' : 'nav-group empty', text: row.group });
      }
      const screen = row.screen;
      if (screen.visible && !screen.visible()) return null;
      const on = screen.id === S.screen;
      return h(
        'button',
        {
          class: on ? 'navbtn on' : 'navbtn',
          'data-id': screen.id,
          'aria-current': on ? 'page' : null,
          onclick: () => go(screen.id),
        },
        icon(screen.icon),
        h('span', { class: 'navlabel', text: screen.label }),
        screen.badge ? screen.badge() : null,
      );
    }),
    h(
      'div',
      { class: 'help' },
      h('div', { text: 'Need help? Email Holvanta' }),
      h('div', { class: 'help-mail', text: SUPPORT_EMAIL }),
    ),
  );
}

// Replaces one menu entry's badge in place, without drawing the screen again.
export function renderBadge(id) {
  const screen = screens.get(id);
  if (!screen?.badge) return;
  document.querySelector(`nav.side button[data-id="${id}"] .navbadge`)?.replaceWith(screen.badge());
}

export function renderShell() {
  const focused = document.activeElement;
  let caret = null;
  if (focused instanceof HTMLInputElement && focused.id) {
    caret = { id: focused.id, start: null, end: null };
    try {
      caret.start = focused.selectionStart;
      caret.end = focused.selectionEnd;
    } catch {
      // An input without a text selection is only focused again.
    }
  }
  const old = $('main');
  const scroll = old && old.dataset.screen === S.screen && S.screen !== 'restore' ? old.scrollTop : 0;
  const main = h('main', { id: 'main', 'data-screen': S.screen });
  $('body').replaceChildren(sideMenu(), main);
  queueMicrotask(() => {
    if (!main.isConnected) return;
    const input = caret && $(caret.id);
    if (input) {
      input.focus({ preventScroll: true });
      if (caret.start != null) {
        try {
          input.setSelectionRange(caret.start, caret.end);
        } catch {
          // Some inputs keep no selection.
        }
      }
    }
    main.scrollTop = scroll;
  });
  add(main, [updateBanner(), S.setup ? stepper() : null]);
  (screens.get(S.screen) ?? screens.get('overview')).draw(main);
  if (jobRunning() && !main.querySelector('#runcard')) main.prepend(views.runStrip());
  renderHeaderAction();
}

function stepper() {
  const bar = h('div', { class: 'steps', role: 'list', 'aria-label': 'Setup steps' });
  SETUP_STEPS.forEach(({ name }, i) => {
    const n = i + 1;
    if (i > 0) add(bar, h('span', { class: 'step-line', 'aria-hidden': 'true' }));
    const state = n < S.setup ? 'done' : n === S.setup ? 'now' : '';
    add(
      bar,
      h(
        'div',
        {
          class: state ? `step ${state}` : 'step',
          role: 'listitem',
          'aria-current': state === 'now' ? 'step' : null,
        },
        h('span', { class: 'disc' }, state === 'done' ? icon('check') : String(n)),
        h('span', { text: name }),
      ),
    );
  });
  return bar;
}

// The setup's foot under the screen of its step: Back to the step before, and on to the next
// step once `canNext`; the last step's button ends the setup and backs up.
export function wizardFoot(main, canNext) {
  const next = SETUP_STEPS[S.setup];
  add(
    main,
    h(
      'div',
      { class: 'row wizard-foot' },
      S.setup > 1
        ? h('button', {
            class: 'btn',
            text: 'Back',
            onclick: () => go(SETUP_STEPS[S.setup - 2].screen),
          })
        : null,
      h('div', { class: 'spacer' }),
      h('button', {
        class: 'btn primary big',
        text: next ? `Next: ${next.name[0].toLowerCase()}${next.name.slice(1)}` : 'Finish and back up now',
        disabled: !canNext,
        onclick: next ? () => go(next.screen) : finishSetup,
      }),
    ),
  );
}

async function finishSetup() {
  const screen = S.screen;
  settings().setup_done = true;
  await saveSettings();
  S.setup = 0;
  try {
    S.ov = await invoke('overview');
  } catch {
    // The page goes on with what it has; the backup's end reads the overview again.
  }
  await backUpNow();
  // A refused start leaves the last step's screen: drawn again without the setup steps, under
  // the toast.
  if (S.screen === screen) renderShell();
}

whenJobsDraw({
  running: updateRunning,
  screen: renderShell,
  page: render,
  overview: () => refresh().catch(() => {}),
});

// While a job runs only the chip and its card or strip are drawn again, in place.
function updateRunning() {
  renderChip();
  const card = $('runcard');
  const strip = $('runstrip');
  if (card) card.replaceWith(views.runCard());
  else if (strip) strip.replaceWith(views.runStrip());
  else if (!S.gate) renderShell();
}
