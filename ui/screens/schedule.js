// When it runs: how often, the parts of the chosen schedule, the time of day, and when the
// next backups run. Every change is saved at once; the screen keeps no state of its own.

import { h, add, head, linkButton, note, toast } from '../core/dom.js';
import { DAYS, WEEKDAYS, NTH, ordinal, timeOf, minutesLabel } from '../core/words.js';
import {
  HOUR_STEPS,
  TIMED,
  hoursWord,
  ymd,
  fromYmd,
  shortDate,
  nextSlots,
  nextLabel,
} from '../core/schedule.js';
import { S, settings } from '../core/state.js';
import { wizardFoot, registerScreen, renderShell, saveSettings } from '../core/frame.js';

const FREQS = [
  ['hourly', 'Every few hours'],
  ['daily', 'Every day'],
  ['weekly', 'Every week'],
  ['monthly', 'Every month'],
  ['dates', 'On dates I pick'],
  ['plugged', 'When the drive is plugged in'],
  ['manual', 'Only when I click Back up now'],
];

// The schedules with a weekly, monthly or dated rhythm, which list the runs after the next.
const AFTER_THAT = ['weekly', 'monthly', 'dates'];

// Every change here makes a new schedule: the back end stamps it when it stores it, and the
// page's own copy counts from now until the overview is read again.
function changed() {
  const s = settings();
  if (s.setup_done) s.planned = Math.floor(Date.now() / 1000);
  saveSettings();
  renderShell();
}

const grey = (text) => h('span', { class: 'muted', text });
const small = (text) => h('p', { class: 'small muted', text });

function pill(text, on, onclick) {
  return h('button', { class: on ? 'pill on' : 'pill', 'aria-pressed': on ? 'true' : 'false', text, onclick });
}

// A drop-down of (value, text) pairs; the entry equal to the setting is chosen, and a choice is
// stored as a number through `set`.
function choiceList(name, pairs, current, set) {
  return h(
    'select',
    {
      class: 'input',
      'aria-label': name,
      onchange: (event) => {
        set(Number(event.target.value));
        changed();
      },
    },
    pairs.map(([value, text]) => h('option', { value: String(value), selected: value === current, text })),
  );
}

function hourlyPart(s) {
  const steps = HOUR_STEPS.map((n) => [n, hoursWord(n)]);
  const perDay = 24 / s.every_hours;
  const shown = Math.min(4, perDay);
  // A day without a clock change, from just before its midnight.
  const slots = nextSlots({ freq: 'hourly', every_hours: s.every_hours }, new Date(1999, 11, 31, 23, 59), shown);
  const tail = perDay > slots.length ? ', and so on.' : '.';
  return [
    h(
      'div',
      { class: 'row' },
      grey('Every'),
      choiceList('How many hours', steps, s.every_hours, (n) => {
        s.every_hours = n;
      }),
    ),
    small(`Counted from midnight: ${slots.map(timeOf).join(', ')}${tail}`),
  ];
}

function weeklyPart(s) {
  const days = s.days ?? [];
  const toggle = (n) => {
    s.days = days.includes(n) ? days.filter((d) => d !== n) : [...days, n].sort((a, b) => a - b);
    changed();
  };
  return [
    h(
      'div',
      { class: 'row wrap' },
      grey('On'),
      h(
        'div',
        { class: 'pills' },
        DAYS.map((day, n) => pill(day, days.includes(n), () => toggle(n))),
      ),
    ),
    days.length
      ? small('Pick one day for once a week, or more days for more often.')
      : h('p', { class: 'small sched-red', role: 'alert', text: 'Pick at least one day.' }),
  ];
}

function monthlyPart(s) {
  const mode = (value) => () => {
    s.month_mode = value;
    changed();
  };
  const modes = h(
    'div',
    { class: 'pills' },
    pill('On a date', s.month_mode === 'day', mode('day')),
    pill('On a weekday', s.month_mode === 'nth', mode('nth')),
  );
  if (s.month_mode === 'nth') {
    const which = [1, 2, 3, 4, 5].map((n) => [n, NTH[n]]);
    return [
      modes,
      h(
        'div',
        { class: 'row wrap' },
        grey('On the'),
        choiceList('Which one', which, s.month_nth, (n) => {
          s.month_nth = n;
        }),
        choiceList(
          'Weekday',
          WEEKDAYS.map((day, n) => [n, day]),
          s.month_wday,
          (n) => {
            s.month_wday = n;
          },
        ),
        grey('of each month'),
      ),
    ];
  }
  const dates = Array.from({ length: 31 }, (_, i) => [i + 1, ordinal(i + 1)]);
  dates.push([0, 'last day']);
  return [
    modes,
    h(
      'div',
      { class: 'row wrap' },
      grey('On the'),
      choiceList('Day of the month', dates, s.month_day, (n) => {
        s.month_day = n;
      }),
      grey('of each month'),
    ),
    s.month_day > 28
      ? small(`In months without a ${ordinal(s.month_day)}, it runs on the last day of the month.`)
      : null,
  ];
}

// A picked date as the tags and "After that" write it: the year only when it is not this one.
function dateText(date) {
  return shortDate(date, date.getFullYear() !== new Date().getFullYear());
}

function datesPart(s) {
  const today = ymd(new Date());
  const dates = s.dates ?? [];
  const field = h('input', { type: 'date', class: 'input', 'aria-label': 'Date', min: today });
  const addDate = () => {
    const picked = field.value;
    if (!picked) {
      toast('Pick a date on the calendar first.');
      return;
    }
    if (picked < today) {
      toast('That date has already passed.');
      return;
    }
    // Year-month-day texts sort in date order.
    if (!dates.includes(picked)) s.dates = [...dates, picked].sort();
    changed();
  };
  const remove = (gone) => () => {
    s.dates = dates.filter((d) => d !== gone);
    changed();
  };
  const tag = (d) => {
    const past = d < today;
    const text = dateText(fromYmd(d));
    return h(
      'span',
      { class: past ? 'tag date past' : 'tag date' },
      h('span', { text: past ? `${text} (passed)` : text }),
      h('button', { class: 'x', title: 'Remove', 'aria-label': `Remove ${text}`, text: '×', onclick: remove(d) }),
    );
  };
  const clearPassed = () => {
    s.dates = dates.filter((d) => d >= today);
    changed();
  };
  return [
    h('div', { class: 'row' }, field, h('button', { class: 'btn', text: 'Add date', onclick: addDate })),
    dates.length
      ? h('div', { class: 'tags' }, dates.map(tag))
      : small('No dates yet. Pick a day on the calendar and click Add date. Add as many as you like.'),
    dates.some((d) => d < today) ? h('div', null, linkButton('Clear the dates that passed', clearPassed)) : null,
  ];
}

const PARTS = { hourly: hourlyPart, weekly: weeklyPart, monthly: monthlyPart, dates: datesPart };

// Every half hour of a day, and the stored time at the end when it is none of them.
function timePart(s) {
  const times = Array.from({ length: 48 }, (_, i) => [i * 30, minutesLabel(i * 30)]);
  if (!times.some(([m]) => m === s.at_min)) times.push([s.at_min, minutesLabel(s.at_min)]);
  return h(
    'div',
    { class: 'row' },
    grey('At'),
    choiceList('Time', times, s.at_min, (n) => {
      s.at_min = n;
    }),
  );
}

function nextPart(s) {
  const lines = [h('p', null, 'Next backup: ', h('b', { text: nextLabel(s, S.ov.last_ok) }))];
  if (AFTER_THAT.includes(s.freq)) {
    const later = nextSlots(s, new Date(), 4).slice(1);
    if (later.length) lines.push(small(`After that: ${later.map(dateText).join(', ')}`));
  }
  return lines;
}

function howOften(s) {
  return h(
    'div',
    { class: 'card' },
    h('h2', { class: 'card-title', text: 'How often' }),
    h(
      'div',
      { class: 'pills' },
      FREQS.map(([freq, text]) =>
        pill(text, s.freq === freq, () => {
          s.freq = freq;
          changed();
        }),
      ),
    ),
    PARTS[s.freq]?.(s),
    TIMED.includes(s.freq) && s.freq !== 'hourly' ? timePart(s) : null,
    nextPart(s),
  );
}

function screenSchedule(main) {
  const s = settings();
  add(main, [
    head('When it runs', 'After the first full copy, each backup only copies what changed, so it is quick.'),
    howOften(s),
    note(
      '',
      'clock',
      'In this test version, scheduled backups run while Holvanta Backup is open (it can sit ' +
        'minimized). If the PC was off at backup time, the backup runs when you next open the ' +
        'app. Running with the app closed comes in the next version.',
    ),
  ]);
  if (S.setup) wizardFoot(main, true);
}

registerScreen({
  id: 'schedule',
  order: 60,
  group: 'Your backup plan',
  icon: 'clock',
  label: 'When it runs',
  draw: screenSchedule,
});
