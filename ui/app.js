'use strict';

// =============================================================================================
// The command bridge
// =============================================================================================

// Commands the back end runs one at a time in arrival order. Their calls leave the page in the
// order they were made: each is posted only once the one before has been accepted, so a newer
// save_settings never overtakes an older one. Every other command is posted at once.
const SYNC_COMMANDS = new Set([
  'job_status',
  'pause_job',
  'clear_job',
  'start_backup',
  'start_restore',
  'start_phone_backup',
  'drives',
  'user_folders',
  'history',
  'save_settings',
  'terms_info',
  'accept_terms',
  'decline_terms',
  'open_folder',
  'open_store',
]);

// Each call goes out as one POST; its reply comes back on the page's one event stream, matched
// by id, so a slow call never holds up another. A call resolves with the command's JSON value
// or rejects with its plain error text.
const bridge = (() => {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  const channel = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  const pending = new Map();
  let nextId = 1;
  let syncQueue = Promise.resolve();

  const events = new EventSource(`/events?channel=${channel}`);
  events.onmessage = (event) => {
    const reply = JSON.parse(event.data);
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if ('error' in reply) call.reject(reply.error);
    else call.resolve(reply.ok);
  };

  function invoke(name, args = {}) {
    const id = nextId++;
    const reply = new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
    // Never rejects: a call that could not be posted rejects its own reply instead.
    const post = () =>
      fetch('/call', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ channel, id, name, args }),
      })
        .then((response) => {
          if (response.status !== 202) {
            throw new Error(`The program refused the call (${response.status}).`);
          }
        })
        .catch((error) => {
          const call = pending.get(id);
          if (!call) return;
          pending.delete(id);
          call.reject(error.message);
        });
    if (SYNC_COMMANDS.has(name)) syncQueue = syncQueue.then(post);
    else post();
    return reply;
  }

  return { invoke };
})();

window.holvanta = { invoke: bridge.invoke };
const invoke = bridge.invoke;

// A command this build of the back end does not have yet.
function commandMissing(error) {
  return /^Command \S+ not found$/.test(String(error));
}

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const SUPPORT_EMAIL = 'support@holvanta.com';
const VENDOR_HOST = 'holvanta.com';

// =============================================================================================
// Building blocks, words and numbers
// =============================================================================================

const $ = (id) => document.getElementById(id);

// An element with its properties and children. Text always goes in as text; "on..." keys are
// listeners, never attributes.
function h(tag, props, ...kids) {
  const el = document.createElement(tag);
  let value;
  for (const [key, v] of Object.entries(props ?? {})) {
    if (v == null || v === false) continue;
    if (key === 'class') el.className = v;
    else if (key === 'text') el.textContent = v;
    else if (key.startsWith('on')) el.addEventListener(key.slice(2), v);
    else if (key === 'value') value = v;
    else el.setAttribute(key, v === true ? '' : v);
  }
  add(el, kids);
  // After the children, so a select already holds the option to choose.
  if (value !== undefined) el.value = value;
  return el;
}

function add(el, kids) {
  for (const kid of [kids].flat(10)) {
    if (kid == null || kid === false) continue;
    el.append(kid instanceof Node ? kid : String(kid));
  }
  return el;
}

const ICONS = {
  down: 'M6 9l6 6 6-6',
  info: 'M3 12a9 9 0 1 0 18 0a9 9 0 1 0-18 0M12 11v6M12 7.5v.01',
  home: 'M3 11l9-8 9 8M5 9.5V21h5v-6h4v6h5V9.5',
  folder:
    'M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5 1.5h-15' +
    'A1.5 1.5 0 0 1 3 18.5z',
  drive:
    'M3 14h18v5a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1zM3 14l2.6-8.2A1 1 0 0 1 6.6 5h10.8a1 1 0 0 1 1 .8L21 14' +
    'M17 17h.01',
  clock: 'M3 12a9 9 0 1 0 18 0a9 9 0 1 0-18 0M12 7v5l3 2',
  restore: 'M3.5 13a8.5 8.5 0 1 0 2.6-6.1M3 3.5V8h4.5M12 8v4l3 2',
  history: 'M4 6h16M4 12h16M4 18h10',
  gear:
    'M9 12a3 3 0 1 0 6 0a3 3 0 1 0-6 0M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1' +
    'M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1M6.5 12a5.5 5.5 0 1 0 11 0a5.5 5.5 0 1 0-11 0',
  check: 'M5 12.5l4.5 4.5L19 7.5',
  shield: 'M12 3l8 3v6c0 4.5-3.4 8-8 9-4.6-1-8-4.5-8-9V6zM8.5 12l2.5 2.5 4.5-5',
  warn: 'M12 3.5L2.5 20h19zM12 10v4.5M12 17.5v.01',
  plug: 'M9 3v5M15 3v5M6 8h12v3a6 6 0 0 1-12 0zM12 17v4',
  network: 'M3 4h18v12H3zM8 20h8M12 16v4',
  up: 'M12 19V5M6 11l6-6 6 6',
  file: 'M6 3h8l5 5v13H6zM14 3v5h5',
  phone:
    'M8 2.5h8a1.5 1.5 0 0 1 1.5 1.5v16a1.5 1.5 0 0 1-1.5 1.5H8A1.5 1.5 0 0 1 6.5 20V4' +
    'A1.5 1.5 0 0 1 8 2.5zM11 18h2',
  search: 'M4 10.5a6.5 6.5 0 1 0 13 0a6.5 6.5 0 1 0-13 0M15.5 15.5L21 21',
  cloud: 'M7 18a4.5 4.5 0 0 1-.6-9A6 6 0 0 1 18 10.5 3.75 3.75 0 0 1 17.5 18z',
};

const SVG = 'http://www.w3.org/2000/svg';

function icon(name, cls) {
  const svg = document.createElementNS(SVG, 'svg');
  for (const [key, value] of Object.entries({
    viewBox: '0 0 24 24',
    fill: 'none',
    stroke: 'currentColor',
    'stroke-width': '2',
    'stroke-linecap': 'round',
    'stroke-linejoin': 'round',
    'aria-hidden': 'true',
    focusable: 'false',
    class: cls ? `icon ${cls}` : 'icon',
  })) {
    svg.setAttribute(key, value);
  }
  const path = document.createElementNS(SVG, 'path');
  path.setAttribute('d', ICONS[name]);
  svg.append(path);
  return svg;
}

// n / 10^decimals written with that many decimals; n is a whole number.
function decimals(n, places) {
  if (!places) return String(n);
  const unit = 10 ** places;
  return `${Math.floor(n / unit)}.${String(n % unit).padStart(places, '0')}`;
}

// bytes / unit rounded half up to `places` decimals.
function scaled(bytes, unit, places) {
  const step = unit / 10 ** places;
  return decimals(Math.floor((bytes + step / 2) / step), places);
}

function size(bytes) {
  if (bytes == null) return '...';
  const g = bytes / 1e9;
  if (g >= 1000) return `${scaled(bytes, 1e12, 2)} TB`;
  if (g >= 10) return `${scaled(bytes, 1e9, 0)} GB`;
  if (g >= 1) return `${scaled(bytes, 1e9, 1)} GB`;
  if (bytes >= 1e6) return `${scaled(bytes, 1e6, 0)} MB`;
  return `${Math.max(1, Math.floor((bytes + 500) / 1000))} KB`;
}

function num(n) {
  return Number(n ?? 0).toLocaleString('en-US', { maximumFractionDigits: 0 });
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const MONTHS_LONG = [
  'January',
  'February',
  'March',
  'April',
  'May',
  'June',
  'July',
  'August',
  'September',
  'October',
  'November',
  'December',
];
const DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const NTH = ['', 'first', 'second', 'third', 'fourth', 'last'];

function timeOf(date) {
  return date.toLocaleTimeString('en-US', { hour: 'numeric', minute: '2-digit' });
}

const startOfDay = (date) => new Date(date.getFullYear(), date.getMonth(), date.getDate());

// Local calendar days from `date` to `today`; a 23- or 25-hour day counts as one.
function daysBefore(date, today) {
  return Math.round((startOfDay(today) - startOfDay(date)) / 86400000);
}

function when(seconds) {
  if (!seconds) return 'never';
  const date = new Date(seconds * 1000);
  const now = new Date();
  const diff = daysBefore(date, now);
  if (diff === 0) return `Today ${timeOf(date)}`;
  if (diff === 1) return `Yesterday ${timeOf(date)}`;
  if (diff === -1) return `Tomorrow ${timeOf(date)}`;
  const year = date.getFullYear() === now.getFullYear() ? '' : `, ${date.getFullYear()}`;
  return `${MONTHS[date.getMonth()]} ${date.getDate()}${year}, ${timeOf(date)}`;
}

function duration(seconds) {
  const s = Number(seconds) || 0;
  if (s < 60) return `${Math.max(1, Math.round(s))} sec`;
  if (s < 3600) return `${Math.round(s / 60)} min`;
  return `${decimals(Math.round(s / 360), 1)} hours`;
}

function minutesLabel(minutes) {
  return timeOf(new Date(2000, 0, 1, Math.floor(minutes / 60), minutes % 60));
}

function ordinal(n) {
  const last2 = n % 100;
  if (last2 >= 11 && last2 <= 13) return `${n}th`;
  return n + ({ 1: 'st', 2: 'nd', 3: 'rd' }[n % 10] ?? 'th');
}

const KIND_WORDS = {
  removable: 'USB drive',
  fixed: 'Drive',
  network: 'Network folder',
  folder: 'Folder',
  cloud: 'Cloud folder',
};

function kindWord(kind) {
  return KIND_WORDS[kind] ?? 'Drive';
}

const isDrive = (dest) => !!dest && (dest.kind === 'removable' || dest.kind === 'fixed');

// How to tell that the backup place cannot be used.
function gone(dest) {
  const label = dest.label;
  switch (dest.kind) {
    case 'network':
      return {
        title: `${label} can't be reached`,
        short: 'Network folder not reachable',
        fix: 'Turn on the NAS or PC, and check that this PC is on the same network',
      };
    case 'cloud':
      return {
        title: `The ${label} folder is missing`,
        short: 'Cloud folder missing',
        fix: `Check that the ${label} app is installed and signed in`,
      };
    case 'folder':
      return {
        title: `${label} can't be found`,
        short: 'Backup folder missing',
        fix: 'Check that the folder was not moved or renamed',
      };
    default:
      return {
        title: `${label} is not plugged in`,
        short: 'Backup drive not plugged in',
        fix: 'Plug the drive in',
      };
  }
}

// A message over everything until the user clicks OK; several stack, the newest on top.
function toast(text) {
  const overlay = h('div', { class: 'overlay' });
  const ok = h('button', { class: 'btn primary', text: 'OK', onclick: () => overlay.remove() });
  add(
    overlay,
    h(
      'div',
      { class: 'card dialog', role: 'alertdialog', 'aria-modal': 'true' },
      h('p', { text }),
      h('div', { class: 'row' }, h('div', { class: 'spacer' }), ok),
    ),
  );
  document.body.append(overlay);
  ok.focus();
}

function note(kind, iconName, ...kids) {
  const role = kind === 'red' ? 'alert' : 'status';
  const body = h('div', { class: 'grow' }, kids);
  return h('div', { class: kind ? `note ${kind}` : 'note', role }, icon(iconName), body);
}

function head(title, line) {
  const sub = line ? h('p', { class: 'muted', text: line }) : null;
  return h('div', { class: 'head' }, h('h1', { text: title }), sub);
}

const linkButton = (text, onclick) => h('button', { class: 'linkbtn', text, onclick });

// =============================================================================================
// Schedule rules
// =============================================================================================

const HOUR_STEPS = [1, 2, 3, 4, 6, 8, 12];
const TIMED = ['hourly', 'daily', 'weekly', 'monthly', 'dates'];

const pad2 = (n) => String(n).padStart(2, '0');

function ymd(date) {
  return `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
}

function fromYmd(text) {
  const [year, month, day] = String(text).split('-').map(Number);
  return new Date(year, month - 1, day);
}

function lastDay(year, month) {
  return new Date(year, month + 1, 0).getDate();
}

function shortDate(date, withYear) {
  const year = withYear ? `, ${date.getFullYear()}` : '';
  return `${DAYS[date.getDay()]}, ${MONTHS[date.getMonth()]} ${date.getDate()}${year}`;
}

function longDate(date) {
  if (Number.isNaN(date.getTime())) return '';
  return `${MONTHS_LONG[date.getMonth()]} ${date.getDate()}, ${date.getFullYear()}`;
}

function hoursWord(n) {
  return n === 1 ? 'hour' : `${n} hours`;
}

// The hour step and time of day brought into range as the scheduler does, so a hand-edited
// settings file cannot stall the look-ahead.
function scheduleHours(s) {
  return Math.min(24, Math.max(1, Number(s.every_hours) || 0));
}

function scheduleMinute(s) {
  return Math.min(1439, Math.max(0, Number(s.at_min) || 0));
}

function atTime(s, day) {
  const minute = scheduleMinute(s);
  return new Date(day.getFullYear(), day.getMonth(), day.getDate(), Math.floor(minute / 60), minute % 60);
}

function dayMatches(s, day) {
  switch (s.freq) {
    case 'daily':
      return true;
    case 'weekly':
      return (s.days ?? []).includes(day.getDay());
    case 'monthly': {
      const length = lastDay(day.getFullYear(), day.getMonth());
      const date = day.getDate();
      if (s.month_mode === 'nth') {
        if (day.getDay() !== s.month_wday) return false;
        if (s.month_nth >= 5) return date + 7 > length;
        return Math.floor((date - 1) / 7) + 1 === Math.max(1, s.month_nth);
      }
      return date === (s.month_day === 0 ? length : Math.min(s.month_day, length));
    }
    case 'dates':
      return (s.dates ?? []).includes(ymd(day));
    default:
      return false;
  }
}

// The slot minute of the day for "hourly": the minute of `date` rounded down to the step.
function hourlyMinute(s, date) {
  const step = scheduleHours(s) * 60;
  const minute = date.getHours() * 60 + date.getMinutes();
  return minute - (minute % step);
}

function prevSlot(s, now) {
  if (s.freq === 'hourly') {
    return new Date(now.getFullYear(), now.getMonth(), now.getDate(), 0, hourlyMinute(s, now));
  }
  if (!TIMED.includes(s.freq)) return null;
  for (let i = 0; i <= 400; i++) {
    const day = new Date(now.getFullYear(), now.getMonth(), now.getDate() - i);
    if (!dayMatches(s, day)) continue;
    const t = atTime(s, day);
    if (t <= now) return t;
  }
  return null;
}

function nextSlots(s, from, count) {
  const slots = [];
  if (s.freq === 'hourly') {
    const step = scheduleHours(s) * 60;
    const minute = hourlyMinute(s, from);
    for (let k = 1; k <= count; k++) {
      slots.push(new Date(from.getFullYear(), from.getMonth(), from.getDate(), 0, minute + k * step));
    }
    return slots;
  }
  if (!TIMED.includes(s.freq)) return slots;
  for (let i = 0; i <= 1100 && slots.length < count; i++) {
    const day = new Date(from.getFullYear(), from.getMonth(), from.getDate() + i);
    if (!dayMatches(s, day)) continue;
    const t = atTime(s, day);
    if (t > from) slots.push(t);
  }
  return slots;
}

function nextLabel(s, lastOk) {
  if (s.freq === 'plugged') return 'when the drive is plugged in';
  if (s.freq === 'manual') return 'when you click Back up now';
  const now = new Date();
  const prev = prevSlot(s, now);
  if (prev && (!lastOk || lastOk.when * 1000 < prev.getTime())) {
    if (daysBefore(prev, now) === 0) return `now (it is past ${timeOf(prev)})`;
    return `now (the one planned for ${shortDate(prev)} did not run)`;
  }
  const [next] = nextSlots(s, now, 1);
  if (!next) return s.freq === 'dates' ? 'none (pick a date)' : 'not planned';
  return when(Math.floor(next.getTime() / 1000));
}

// =============================================================================================
// Page state and frame
// =============================================================================================

const S = {
  ov: null,
  screen: 'overview',
  setup: 0,
  job: null,
  folders: null,
  sizes: {},
  drives: null,
  destPick: null,
  destMsg: null,
  path: null,
  entries: null,
  gate: null,
  browseSeq: 0,
};

const NAV = [
  { id: 'overview', icon: 'home', label: 'Home', draw: screenOverview },
  { id: 'restore', icon: 'restore', label: 'Get files back', draw: screenRestore },
  { id: 'phones', icon: 'phone', label: 'Phones', draw: screenPhones },
  { id: '-', label: 'Your backup plan' },
  { id: 'files', icon: 'folder', label: 'Files on this PC', draw: screenFiles },
  { id: 'dest', icon: 'drive', label: 'Where it is kept', draw: screenDest },
  { id: 'schedule', icon: 'clock', label: 'When it runs', draw: screenSchedule },
  { id: '-', label: '' },
  { id: 'history', icon: 'history', label: 'History', draw: screenHistory },
  { id: 'settings', icon: 'gear', label: 'Settings', draw: screenSettings },
];

const SETUP_SCREENS = ['files', 'dest', 'schedule'];

let polling = false;
// Set by a start that succeeded: the next poll handles the job's end even when the job was
// over before the page first saw it running.
let justStarted = false;

const settings = () => S.ov.settings;
const jobRunning = () => !!S.job?.job?.running;

async function refresh() {
  S.ov = await invoke('overview');
  render();
}

async function saveSettings() {
  try {
    await invoke('save_settings', { settings: settings() });
  } catch (error) {
    toast(String(error));
  }
}

async function boot() {
  try {
    S.ov = await invoke('overview');
  } catch (error) {
    $('body').replaceChildren(h('main', { id: 'main' }, note('red', 'warn', `Could not start: ${error}`)));
    return;
  }
  render();
  pollJob();
  loadPhones();
  phoneWatch();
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

function render() {
  const ov = S.ov;
  $('ver').textContent = `v${ov.version}`;
  $('pcline').textContent = [ov.pc.windows, ov.pc.cpu, ov.pc.ram].filter(Boolean).join(' · ');
  S.gate = null;
  if (ov.terms_needed) {
    S.gate = 'terms';
    $('chip').className = 'chip hidden';
    renderHeaderAction();
    renderTermsGate();
    return;
  }
  renderChip();
  renderShell();
}

function go(screen) {
  S.screen = screen;
  phoneWatch();
  if (!SETUP_SCREENS.includes(screen)) S.setup = 0;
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
          go('files');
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

function sideMenu() {
  return h(
    'nav',
    { class: 'side', 'aria-label': 'Main' },
    NAV.map((row) => {
      if (row.id === '-') {
        return h('div', { class: row.label ? 'nav-group' : 'nav-group empty', text: row.label });
      }
      if (row.id === 'phones' && !PH.known) return null;
      const on = row.id === S.screen;
      return h(
        'button',
        {
          class: on ? 'navbtn on' : 'navbtn',
          'data-id': row.id,
          'aria-current': on ? 'page' : null,
          onclick: () => go(row.id),
        },
        icon(row.icon),
        h('span', { class: 'navlabel', text: row.label }),
        row.id === 'phones' ? phoneNavBadge() : null,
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

function renderShell() {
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
  (NAV.find((row) => row.id === S.screen)?.draw ?? screenOverview)(main);
  if (jobRunning() && !main.querySelector('#runcard')) main.prepend(runStrip());
  renderHeaderAction();
}

function stepper() {
  const names = ['What to back up', 'Where to keep it', 'When it runs'];
  const bar = h('div', { class: 'steps', role: 'list', 'aria-label': 'Setup steps' });
  names.forEach((name, i) => {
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

function wizardFoot(main, canNext, nextText, onNext) {
  add(
    main,
    h(
      'div',
      { class: 'row wizard-foot' },
      S.setup > 1
        ? h('button', {
            class: 'btn',
            text: 'Back',
            onclick: () => {
              S.setup -= 1;
              go(SETUP_SCREENS[S.setup - 1]);
            },
          })
        : null,
      h('div', { class: 'spacer' }),
      h('button', { class: 'btn primary big', text: nextText, disabled: !canNext, onclick: onNext }),
    ),
  );
}

async function finishSetup() {
  settings().setup_done = true;
  await saveSettings();
  S.setup = 0;
  try {
    S.ov = await invoke('overview');
  } catch {
    // The page goes on with what it has; the backup's end reads the overview again.
  }
  await backUpNow();
}

// Follows the job until it stops, one loop at a time.
async function pollJob() {
  if (polling) return;
  polling = true;
  let followed = false;
  try {
    for (;;) {
      const started = justStarted;
      justStarted = false;
      let reply;
      try {
        reply = await invoke('job_status');
      } catch {
        if (!started && !followed && !jobRunning()) return;
        followed = true;
        await wait(1500);
        continue;
      }
      const was = started || followed || jobRunning();
      S.job = reply;
      if (reply.job.running) {
        followed = true;
        sampleSpeed(reply);
        updateRunning();
        await wait(700);
        continue;
      }
      followed = false;
      if (was) await jobEnded();
      if (!justStarted) return;
    }
  } finally {
    polling = false;
  }
}

async function jobEnded() {
  try {
    S.ov = await invoke('overview');
  } catch {
    // The last overview stays; the 30 s timer reads it again.
  }
  S.entries = null;
  S.path = null;
  homeStale();
  loadReport(true);
  loadPhones();
  render();
}

// =============================================================================================
// Job progress
// =============================================================================================

const RATE = { started: 0, samples: [] };

function pct() {
  const p = S.job?.progress;
  if (!p || !p.total) return 0;
  return Math.min(99, Math.floor((p.done * 100) / p.total));
}

function sampleSpeed(reply) {
  const { job, progress } = reply;
  if (RATE.started !== job.started || progress.paused) {
    RATE.started = job.started;
    RATE.samples = [];
  }
  if (progress.paused) return;
  const now = Date.now();
  RATE.samples.push([now, progress.done]);
  while (RATE.samples.length > 2 && now - RATE.samples[0][0] > 30000) RATE.samples.shift();
}

function speed() {
  const samples = RATE.samples;
  if (samples.length < 2) return 0;
  const [t0, d0] = samples[0];
  const [t1, d1] = samples[samples.length - 1];
  if (t1 - t0 < 5000) return 0;
  return Math.max(0, (d1 - d0) / ((t1 - t0) / 1000));
}

async function pauseJob(on) {
  try {
    await invoke('pause_job', { on });
  } catch (error) {
    toast(String(error));
  }
  try {
    S.job = await invoke('job_status');
  } catch {
    // The poll brings the display up to date.
  }
  RATE.samples = [];
  if (jobRunning()) updateRunning();
}

function updateRunning() {
  renderChip();
  const card = $('runcard');
  const strip = $('runstrip');
  if (card) card.replaceWith(runningCard());
  else if (strip) strip.replaceWith(runStrip());
  else if (!S.gate) renderShell();
}

function progressBar() {
  const paused = S.job.progress.paused;
  return h('progress', { class: paused ? 'bar yellow paused' : 'bar yellow', max: '100', value: pct() });
}

function amountText() {
  const p = S.job.progress;
  if (!(p.total > 0)) return '';
  const fmt = p.bytes ? size : num;
  return `${fmt(p.done)} of ${fmt(p.total)}`;
}

// "about ... left", or nothing while the speed is not known.
function timeLeft() {
  const p = S.job.progress;
  const rate = speed();
  if (p.total > 0 && rate > 0 && p.done < p.total) return `about ${duration((p.total - p.done) / rate)} left`;
  return '';
}

function timeLeftText() {
  const p = S.job.progress;
  if (p.paused) return 'Paused';
  const left = timeLeft();
  if (left) return (p.bytes ? `${size(speed())} a second · ` : '') + left;
  if (p.total > 0 && p.done > 0) return 'Working out the time left...';
  return '';
}

function pauseButton() {
  const { job, progress } = S.job;
  if (!(job.kind === 'backup' || job.kind === 'phone') || !(progress.total > 0)) return null;
  return h('button', {
    class: 'btn small',
    text: progress.paused ? 'Resume' : 'Pause',
    onclick: () => pauseJob(!progress.paused),
  });
}

const phoneOfJob = () => (PH.list ?? []).find((p) => p.key === S.phoneJobKey);

function stuckNote() {
  const { job, progress: p } = S.job;
  const moving = !p.paused && p.moved_at && p.total > 0 && p.done < p.total;
  const quiet = moving ? Math.round((Date.now() - p.moved_at) / 1000) : 0;
  if (job.kind === 'phone' && quiet >= 20) {
    const iphone = phoneOfJob()?.kind === 'iphone';
    return note(
      '',
      'warn',
      h('b', { text: `Nothing has come from the ${iphone ? 'iPhone' : 'phone'} for ${duration(quiet)}.` }),
      h('div', {
        text: iphone
          ? 'iPhones stop sending photos when they lock. Unlock it and keep the screen on, and it ' +
            'carries on by itself. To stop it locking: on the iPhone open Settings, Display & ' +
            'Brightness, Auto-Lock, and pick Never while it copies (set it back afterwards).'
          : 'Unlock the phone and keep the screen on, and check it is still set to File transfer. ' +
            'It carries on by itself.',
      }),
    );
  }
  if (job.kind !== 'phone' && quiet >= 45 && p.current) {
    return note(
      '',
      'info',
      `Still on ${p.current}. A very big file, or one kept only online, can take a while.`,
    );
  }
  return null;
}

function jobNotes() {
  const { job, progress } = S.job;
  const phone = job.kind === 'phone';
  const notes = [];
  if (progress.paused) {
    const end = phone ? '. Keep the phone plugged in.' : '.';
    notes.push(`Paused. Nothing is lost: click Resume to carry on${end}`);
  } else if (phone) {
    notes.push('Keep the phone plugged in and unlocked until this is done. You can keep using your PC.');
  } else {
    notes.push(
      `You can keep using your PC. Closing this window stops the ${
        job.kind === 'restore' ? 'restore.' : 'backup; the next one picks up where it left off.'
      }`,
    );
  }
  if (phone) {
    notes.push('Stopping part way is safe: photos already copied stay copied, and the next copy skips them.');
    const p = phoneOfJob();
    if (p?.kind === 'iphone' && p.info?.connector === 'Lightning') {
      notes.push(
        'This iPhone has a Lightning plug, which copies at USB 2 speed, so a big photo library ' +
          'takes a while. Only the first copy is slow; later copies only take the new photos.',
      );
    }
  }
  return notes;
}

function runningCard() {
  const { job, progress: p } = S.job;
  let title = 'Backing up';
  if (p.paused) title = 'Paused';
  else if (job.kind === 'restore') title = 'Getting your files back';
  else if (job.kind === 'phone') title = job.phase || 'Copying photos';
  else if (job.phase === 'Checking space') title = 'Checking that the backup fits';
  else if (job.phase === 'Ejecting the drive') title = 'Ejecting the drive';
  return h(
    'div',
    { id: 'runcard', class: 'card runcard', 'aria-live': 'polite' },
    h(
      'div',
      { class: 'row' },
      h('h1', { class: 'grow', text: title }),
      h('b', { class: 'pct', text: p.total > 0 ? `${pct()}%` : '' }),
      pauseButton(),
    ),
    progressBar(),
    h(
      'div',
      { class: 'row small muted' },
      h('span', { class: 'grow', text: amountText() }),
      h('span', { text: timeLeftText() }),
    ),
    !p.paused && p.current
      ? h('div', { class: 'small muted path', text: `Now copying: ${p.current}` })
      : null,
    job.kind === 'backup' && job.est_files > 0
      ? h('div', {
          class: 'small muted',
          text:
            `Looking at ${num(job.est_files)} new or changed files (${size(job.est_bytes)}). ` +
            'Files that did not change are skipped.',
        })
      : null,
    stuckNote(),
    jobNotes().map((text) => h('div', { class: 'small muted', text })),
  );
}

function runStrip() {
  const { job, progress: p } = S.job;
  let label = 'Backing up';
  if (p.paused) label = 'Paused';
  else if (job.kind === 'restore') label = 'Getting files back';
  else if (job.kind === 'phone') label = 'Copying phone photos';
  const info = [amountText(), p.paused ? '' : timeLeft()].filter(Boolean).join(' · ');
  const details = { phone: 'phones', restore: 'restore' }[job.kind] ?? 'overview';
  return h(
    'div',
    { id: 'runstrip', class: 'runstrip', role: 'status' },
    p.paused ? null : h('span', { class: 'spin small' }),
    h('b', { class: 'strip-label', text: label }),
    progressBar(),
    h('b', { class: 'pct', text: p.total > 0 ? `${pct()}%` : '' }),
    h('span', { class: 'small muted strip-info', text: info }),
    pauseButton(),
    linkButton('Details', () => go(details)),
  );
}

function phoneLine(run) {
  let rest;
  if (run.problem) rest = run.problem;
  else if (run.files > 0) rest = `${num(run.files)} new photos and videos copied (${size(run.bytes)}).`;
  else rest = 'no new photos or videos.';
  return [h('b', { text: `${run.name}: ` }), rest];
}

async function clearJob() {
  try {
    await invoke('clear_job');
  } catch {
    return;
  }
  S.job = null;
  renderShell();
}

// The finished job's note, until OK dismisses it.
function lastResultNote() {
  if (!S.job || jobRunning() || !S.job.job.kind) return null;
  const { job } = S.job;
  const r = job.result;
  const ok = linkButton('OK', clearJob);
  if (job.error) {
    const text = h('div', { class: 'grow', text: job.error });
    return h('div', { class: 'note red', role: 'alert' }, icon('warn'), text, ok);
  }
  if (!r) return null;
  const green = (...kids) => h('div', { class: 'note green', role: 'status' }, icon('check'), ...kids, ok);
  if (job.kind === 'phone') {
    return green(
      h(
        'div',
        { class: 'grow' },
        phoneLine(r.phone),
        ' They are in ',
        h('b', { text: r.phone.folder || r.folder }),
        '.',
      ),
      linkButton('See the phone', () => go('phones')),
    );
  }
  if (job.kind === 'backup') {
    const count = r.problems?.length ?? 0;
    return green(
      h(
        'div',
        { class: 'col grow' },
        h(
          'div',
          null,
          h('b', { text: 'Backup finished. ' }),
          `${num(r.files_new)} new and ${num(r.files_changed)} changed files copied ` +
            `(${size(r.bytes_added)}) in ${duration(r.seconds)}.`,
        ),
        count
          ? h('div', {
              text:
                (count === 1 ? 'There is 1 note' : `There are ${num(count)} notes`) +
                ' about this backup, like a file that was open in a program and could not be ' +
                'copied. See History for the list.',
            })
          : null,
        (r.phones ?? []).map((p) => h('div', null, phoneLine(p))),
      ),
    );
  }
  if (job.kind === 'restore') {
    const one = r.files === 1;
    return green(
      h(
        'div',
        { class: 'grow' },
        h('b', { text: one ? 'Your file is back. ' : `${num(r.files)} files are back. ` }),
        one ? 'It is in ' : 'They are in ',
        h('span', { class: 'path', text: r.dest }),
      ),
      h('button', { class: 'btn small', text: 'Open the folder', onclick: () => openFolder(r.dest) }),
    );
  }
  return null;
}

// Follows a job that a start of this page has just begun. A job that is already over is drawn
// by the poll once the overview has been read again, so its note never stands beside an old
// status card.
async function followStart() {
  justStarted = true;
  try {
    S.job = await invoke('job_status');
  } catch {
    // pollJob asks again.
  }
  if (jobRunning()) renderShell();
  pollJob();
}

async function backUpNow() {
  try {
    await invoke('start_backup');
  } catch (error) {
    toast(String(error));
    return;
  }
  S.screen = 'overview';
  await followStart();
}

async function ejectNow() {
  let ejected = false;
  try {
    ejected = (await invoke('eject_now')) === true;
  } catch {
    // Counts as not ejected.
  }
  toast(
    ejected
      ? 'The drive was ejected. It is safe to unplug.'
      : 'Windows could not eject the drive. Close any windows showing files on it and try again.',
  );
  refresh().catch(() => {});
}

// =============================================================================================
// Terms of Use
// =============================================================================================

async function loadTerms() {
  if (!S.terms || S.terms.terms.version < S.ov.terms_version) S.terms = await invoke('terms_info');
  return S.terms.terms;
}

function termsText(t) {
  return h(
    'div',
    { class: 'terms-text', tabindex: '0', role: 'region', 'aria-label': t.title },
    h('p', {
      class: 'small muted',
      text: `Version ${t.version} · Last updated ${longDate(fromYmd(t.updated)) || t.updated}`,
    }),
    h('p', { text: t.intro }),
    (t.sections ?? []).map((section) => [
      h('h3', { text: section.heading }),
      (section.paras ?? []).map((text) => h('p', { text })),
    ]),
  );
}

async function showTerms() {
  let t;
  try {
    t = await loadTerms();
  } catch {
    return;
  }
  const overlay = h('div', { class: 'overlay' });
  add(
    overlay,
    h(
      'div',
      { class: 'card dialog wide', role: 'dialog', 'aria-modal': 'true', 'aria-label': t.title },
      h('h2', { text: t.title }),
      termsText(t),
      h(
        'div',
        { class: 'row' },
        h('span', { class: 'small muted', text: `Also at ${VENDOR_HOST}/terms.html` }),
        h('div', { class: 'spacer' }),
        h('button', { class: 'btn primary', text: 'Close', onclick: () => overlay.remove() }),
      ),
    ),
  );
  document.body.append(overlay);
}

async function renderTermsGate() {
  let t;
  try {
    t = await loadTerms();
  } catch (error) {
    if (S.gate !== 'terms') return;
    $('body').replaceChildren(
      h(
        'div',
        { class: 'gate' },
        h(
          'div',
          { class: 'card gate-card' },
          note('red', 'warn', `Could not read the Terms of Use: ${error}`),
          h(
            'div',
            { class: 'row' },
            h('div', { class: 'spacer' }),
            h('button', { class: 'btn primary', text: 'Try again', onclick: render }),
          ),
        ),
      ),
    );
    return;
  }
  if (S.gate !== 'terms') return;
  $('body').replaceChildren(
    h(
      'div',
      { class: 'gate' },
      h(
        'div',
        { class: 'card gate-card' },
        h(
          'div',
          { class: 'head' },
          h('h1', {
            text:
              S.terms.accepted > 0 ? 'Our Terms of Use have changed' : 'Please read the Terms of Use',
          }),
          h('p', {
            class: 'muted',
            text:
              'To keep using Holvanta Backup, you need to agree to them. ' +
              'Your backups are not affected.',
          }),
        ),
        termsText(t),
        h(
          'div',
          { class: 'row' },
          h('button', { class: 'btn', text: 'I do not agree', onclick: declineTerms }),
          h('div', { class: 'spacer' }),
          h('button', { class: 'btn primary big', text: 'I agree', onclick: () => agreeTerms(t.version) }),
        ),
      ),
    ),
  );
}

async function agreeTerms(version) {
  try {
    await invoke('accept_terms', { version });
  } catch {
    return;
  }
  S.terms = null;
  refresh().catch(() => {});
}

async function declineTerms() {
  try {
    await invoke('decline_terms');
  } catch {
    return;
  }
  S.terms = null;
  refresh().catch(() => {});
}

// =============================================================================================
// Phone list (the Phones screen itself comes with the phone commands)
// =============================================================================================

// `known`: the back end answered `phones` at least once; the Phones entry shows only then.
const PH = { list: null, looking: false, timer: 0, known: false, missing: false };

async function loadPhones() {
  if (PH.looking || PH.missing) return;
  PH.looking = true;
  let list;
  const first = !PH.known;
  try {
    list = await invoke('phones');
    PH.known = true;
  } catch (error) {
    PH.looking = false;
    if (commandMissing(error)) PH.missing = true;
    return;
  }
  const changed = JSON.stringify(list) !== JSON.stringify(PH.list);
  PH.list = list;
  PH.looking = false;
  if (!changed || S.gate || !S.ov) return;
  if (first || S.screen === 'phones' || S.screen === 'overview') renderShell();
  else renderNavOnly();
}

function phoneWatch() {
  clearTimeout(PH.timer);
  if (PH.missing) return;
  PH.timer = setTimeout(
    async () => {
      if (!jobRunning() && !S.gate) await loadPhones();
      phoneWatch();
    },
    S.screen === 'phones' ? 3000 : 10000,
  );
}

function phoneNavBadge() {
  const needs = (PH.list ?? []).some(
    (p) => p.state === 'needs_ok' || p.state === 'not_sharing' || (p.state === 'ready' && !p.last_ok),
  );
  return h('span', {
    class: needs ? 'navbadge warn' : 'navbadge',
    title: needs ? 'A phone needs a step from you' : null,
    text: needs ? '!' : null,
  });
}

function renderNavOnly() {
  document.querySelector('nav.side button[data-id="phones"] .navbadge')?.replaceWith(phoneNavBadge());
}

// =============================================================================================
// Data report (Home's side panel comes with the report commands)
// =============================================================================================

const RP = { data: null, busy: false, err: '', missing: false };

async function loadReport(force) {
  if (RP.busy || RP.missing) return;
  RP.busy = true;
  try {
    RP.data = await invoke('data_report', { force });
    RP.err = '';
  } catch (error) {
    RP.busy = false;
    if (commandMissing(error)) RP.missing = true;
    else RP.err = String(error);
    return;
  }
  RP.busy = false;
  if (S.screen === 'overview' && !S.gate) renderShell();
}

function scanPanel() {
  if (!RP.data && !RP.busy && !RP.err) loadReport(false);
  return null;
}

// =============================================================================================
// Home
// =============================================================================================

const HERO_WARNINGS = ['drive_missing', 'last_failed', 'drive_low', 'drive_fill_month'];

function screenOverview(main) {
  const column = h('div', { class: 'home-main' });
  for (const warning of S.ov.warnings) {
    if (!HERO_WARNINGS.includes(warning.kind)) add(column, note('', 'warn', warning.text));
  }
  if (jobRunning()) add(column, runningCard());
  else add(column, [heroCard(), lastResultNote()]);
  if (settings().setup_done) add(column, [fileFindCard(), recentCard(), daysCard()]);
  add(main, h('div', { class: 'home-grid' }, column, h('aside', { class: 'home-side' }, scanPanel())));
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
  const bad = missing || failed || !lastOk;
  let title = 'No backup has run yet';
  if (missing) title = gone(s.dest).title;
  else if (failed) title = 'The last backup did not finish';
  else if (lastOk) title = 'Your files are protected';
  let line;
  if (missing) {
    const end = s.freq === 'manual' ? '.' : ', or the missed backup starts on its own.';
    line = `${gone(s.dest).fix}. Then click Back up now at the top${end}`;
  } else if (failed) {
    line = last.message;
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
  if (last && lastOk && last.when === lastOk.when && lastOk.ejected) {
    add(card, h('p', { class: 'small muted', text: `${s.dest.label} was ejected. It is safe to unplug.` }));
  }
  add(card, [heroFolder(d), heroSpace(d)]);
  const warning = S.ov.warnings.find((w) => w.kind === 'drive_low' || w.kind === 'drive_fill_month');
  if (warning) add(card, note('', 'warn', warning.text));
  const b = RP.data?.backup;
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
      h('div', { class: 'small muted path', text: `On ${s.dest.label}:  ${path}` }),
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
  if (s.dest.kind === 'cloud') {
    const text = `The backup uses ${size(d.used)} of your ${s.dest.label} storage.`;
    return h('p', { class: 'small', text });
  }
  if (!d.total) return null;
  // Two fills from the left: the space other files take, then the backup's own. The backup's
  // bar runs to the end of both and the other files' bar is laid over its start.
  const other = Math.max(0, ((d.total - d.free - d.used) * 100) / d.total);
  const both = other + Math.max(0.5, (d.used * 100) / d.total);
  const free = `${size(d.free)} free of ${size(d.total)}`;
  return [
    h(
      'div',
      { class: 'drive-bar', role: 'img', 'aria-label': free },
      h('progress', { class: 'bar', max: '100', value: both, 'aria-hidden': 'true' }),
      h('progress', { class: 'bar other', max: '100', value: other, 'aria-hidden': 'true' }),
    ),
    h('p', { class: 'small muted pre', text: `The backup uses ${size(d.used)}   ·   ${free}` }),
  ];
}

function recentCard() {
  if (homeBlocked()) return null;
  const title = (text) => h('h2', { class: 'card-title', text });
  if (!S.home && !S.homeErr) {
    loadHome();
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
  if (S.homeErr) {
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
          h('span', { class: 'grow', text: S.homeErr }),
          h('button', {
            class: 'btn small',
            text: 'Try again',
            onclick: () => {
              S.homeErr = '';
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
  if (S.homeLoading) return;
  S.homeLoading = true;
  try {
    S.home = await invoke('home_files');
    S.homeErr = '';
  } catch (error) {
    S.home = null;
    S.homeErr = String(error) || 'Your backups could not be read.';
  }
  S.homeLoading = false;
  if (S.screen === 'overview' && !S.gate) renderShell();
}

function daysCard() {
  if (S.hist == null) loadHist();
  const counts = new Map();
  for (const run of S.hist ?? []) {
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
    S.hist == null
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
  if (S.histLoading) return;
  S.histLoading = true;
  try {
    S.hist = await invoke('history');
  } catch {
    S.hist = [];
  }
  S.histLoading = false;
  if (S.screen === 'overview' && !S.gate) renderShell();
}

function homeStale() {
  S.home = null;
  S.homeErr = '';
  S.hist = null;
  FF.res = null;
  if (FF.q.trim().length >= 2) runFileFind();
}

function defaultFolder() {
  const now = new Date();
  return `Holvanta Backup ${pad2(now.getMonth() + 1)}-${pad2(now.getDate())}-${now.getFullYear()}`;
}

function joinPath(root, name) {
  return `${root.replace(/[\\/]+$/, '')}\\${name}`;
}

function backupPath() {
  const s = settings();
  if (!s.dest) return '';
  if (S.ov.dest?.folder) return S.ov.dest.folder;
  return joinPath(s.dest.root, s.dest.folder || defaultFolder());
}

function openFolder(path) {
  invoke('open_folder', { path }).catch((error) => toast(String(error)));
}

// =============================================================================================
// Find a file
// =============================================================================================

const FF = { q: '', res: null, busy: false, err: '', seq: 0, timer: 0, open: {} };

function homeBlocked() {
  const s = settings();
  if (!s.dest) return 'Pick where the backup is kept first.';
  if (S.ov.dest && !S.ov.dest.present) return `${gone(s.dest).fix} to search your backups.`;
  if (!S.ov.last_ok) return 'Once the first backup has run, you can find any file in it here.';
  return '';
}

function fileFindCard() {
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
  let below = null;
  if (blocked) {
    below = h('p', { class: 'small muted', text: blocked });
  } else if (FF.err) {
    below = note('red', 'warn', FF.err);
  } else if (t.length === 1) {
    below = h('p', { class: 'small muted', text: 'Type at least 2 letters.' });
  } else if (t.length >= 2 && (!FF.res || (FF.busy && !FF.res.files.length))) {
    below = h(
      'div',
      { class: 'row small muted', role: 'status' },
      h('span', { class: 'spin small' }),
      S.home ? 'Looking...' : 'Reading your backups. The first search takes a few seconds...',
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
  if (S.screen === 'overview' && !S.gate) renderShell();
}

function versionText(v) {
  const at = v.modified != null ? `Changed ${when(v.modified)}` : `Saved ${when(v.when)}`;
  return `${at} · ${size(v.size)}`;
}

// One found file with its older copies.
function fileRow(f) {
  const newest = f.versions[0] ?? {};
  const older = f.versions.length - 1;
  const open = !!FF.open[f.path];
  const changed = newest.modified != null ? `Changed ${when(newest.modified)}` : '';
  const meta = [f.folder, changed, size(newest.size)].filter(Boolean).join(' · ');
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
        ? h('button', {
            class: 'linkbtn',
            'aria-expanded': String(open),
            text: open ? 'Hide older copies' : older === 1 ? '1 older copy' : `${older} older copies`,
            onclick: () => {
              FF.open[f.path] = !open;
              renderShell();
            },
          })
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
  return restore(path, f.name);
}

// =============================================================================================
// Get files back
// =============================================================================================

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
              S.entries = null;
              S.path = null;
              refresh().catch(() => {});
            },
          }),
        ),
      ),
    );
    return;
  }
  if (S.path === null) openPath('', false);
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
  if (S.browseErr) {
    add(main, note('red', 'warn', S.browseErr));
    return;
  }
  add(main, folderCard());
}

// Reads one folder of the backup; an answer to anything but the newest request is dropped.
async function openPath(path, redraw = true) {
  const seq = ++S.browseSeq;
  S.path = path;
  S.entries = null;
  S.browseErr = '';
  if (redraw && S.screen === 'restore') renderShell();
  try {
    const answer = await invoke('browse', { path });
    if (seq !== S.browseSeq) return;
    S.root = answer.root;
    S.path = answer.path;
    S.entries = answer.entries;
  } catch (error) {
    if (seq !== S.browseSeq) return;
    S.entries = [];
    S.browseErr = String(error) || 'The folder could not be opened.';
  }
  if (S.screen === 'restore' && !S.gate) renderShell();
}

const MAX_ROWS = 3000;

function folderCard() {
  const root = S.root ?? '';
  const path = S.path || root;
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
      'Open in File Explorer',
    ),
    h('button', {
      class: 'btn primary small',
      text: rel.length ? 'Get this whole folder back' : 'Get everything back',
      onclick: () => restore(path, rel.length ? rel[rel.length - 1] : rootName),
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
  if (S.entries === null) {
    const spinner = h('span', { class: 'spin small' });
    return add(list, h('div', { class: 'row small muted', role: 'status' }, spinner, 'Opening...'));
  }
  if (!S.entries.length) {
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
  for (const entry of S.entries.slice(0, MAX_ROWS)) {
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
        linkButton('Get it back', () => restore(entry.path, entry.name)),
      ),
    );
  }
  if (S.entries.length > MAX_ROWS) {
    add(
      list,
      h('p', {
        class: 'small muted',
        text: 'Showing the first 3,000. Click Open in File Explorer to see all of them.',
      }),
    );
  }
  return list;
}

function restoreNotes(main) {
  if (S.job?.job.kind === 'restore') add(main, lastResultNote());
}

async function restore(path, name) {
  try {
    await invoke('start_restore', { path, name, into: null });
  } catch (error) {
    toast(String(error));
    return;
  }
  await followStart();
}

// =============================================================================================
// History
// =============================================================================================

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
              h('div', { class: 'notes-box' }, problems.slice(0, 50).map((text) => h('div', { text }))),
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

// =============================================================================================
// Screens of the backup plan, phones and settings: their full forms come in later steps; these
// keep the frame, the setup steps and the Terms of Use dialog usable meanwhile.
// =============================================================================================

function screenFiles(main) {
  const s = settings();
  const chosen = s.mode === 'all' ? [S.ov.pc.home] : [...s.picked, ...s.extra];
  add(main, [
    head('What to back up', 'These folders are copied to the backup.'),
    h(
      'div',
      { class: 'card' },
      chosen.length
        ? h('ul', { class: 'plain-list' }, chosen.map((path) => h('li', { class: 'path', text: path })))
        : h('p', { class: 'muted', text: 'No folder is picked.' }),
    ),
  ]);
  if (S.setup) {
    const chosenAny = s.mode === 'all' || s.picked.length > 0 || s.extra.length > 0;
    wizardFoot(main, chosenAny, 'Next: where to keep it', () => {
      S.setup = 2;
      go('dest');
    });
  }
}

function screenDest(main) {
  const s = settings();
  add(main, [
    head('Where it is kept'),
    h(
      'div',
      { class: 'card' },
      s.dest
        ? h(
            'p',
            null,
            `${kindWord(s.dest.kind)} ${s.dest.label}: `,
            h('b', { class: 'path', text: backupPath() }),
          )
        : h('p', { class: 'muted', text: 'No place is picked for the backup yet.' }),
    ),
  ]);
  if (S.setup) {
    wizardFoot(main, !!s.dest, 'Next: when it runs', () => {
      S.setup = 3;
      go('schedule');
    });
  }
}

function screenSchedule(main) {
  const s = settings();
  add(main, [
    head('When it runs'),
    h('div', { class: 'card' }, h('p', null, 'Next backup: ', h('b', { text: nextLabel(s, S.ov.last_ok) }))),
  ]);
  if (S.setup) wizardFoot(main, true, 'Finish and back up now', finishSetup);
}

function screenPhones(main) {
  add(main, head('Phones'));
}

function screenSettings(main) {
  const ov = S.ov;
  const kv = (label, ...value) => [h('div', { class: 'muted', text: label }), h('div', null, value)];
  add(main, [
    head('Settings'),
    h(
      'div',
      { class: 'card' },
      h('h2', { class: 'card-title', text: 'About' }),
      h(
        'div',
        { class: 'kv' },
        kv('Version', `${ov.version} (test version)`),
        kv('Terms of Use', `Version ${ov.terms_version} (agreed). `, linkButton('Read them', showTerms)),
        kv('Windows', ov.pc.windows),
        kv('Drive C:', `${size(ov.c_free)} free of ${size(ov.c_total)}`),
        kv('Help', `Email Holvanta at ${SUPPORT_EMAIL}`),
      ),
    ),
  ]);
}

boot();
