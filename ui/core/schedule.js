// The schedule rules as the scheduler keeps them: which days match, the next runs and their labels.
// tests/schedule/slots.json holds this copy and the scheduler's rules to the same cases.

import { MONTHS, MONTHS_LONG, DAYS, timeOf, daysBefore, when } from './words.js';

export const HOUR_STEPS = [1, 2, 3, 4, 6, 8, 12];

export const TIMED = ['hourly', 'daily', 'weekly', 'monthly', 'dates'];

export const pad2 = (n) => String(n).padStart(2, '0');

export function ymd(date) {
  return `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
}

export function fromYmd(text) {
  const [year, month, day] = String(text).split('-').map(Number);
  return new Date(year, month - 1, day);
}

function lastDay(year, month) {
  return new Date(year, month + 1, 0).getDate();
}

export function shortDate(date, withYear) {
  const year = withYear ? `, ${date.getFullYear()}` : '';
  return `${DAYS[date.getDay()]}, ${MONTHS[date.getMonth()]} ${date.getDate()}${year}`;
}

export function longDate(date) {
  if (Number.isNaN(date.getTime())) return '';
  return `${MONTHS_LONG[date.getMonth()]} ${date.getDate()}, ${date.getFullYear()}`;
}

export function hoursWord(n) {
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

export function nextSlots(s, from, count) {
  const slots = [];
  if (s.freq === 'hourly') {
    const step = scheduleHours(s) * 60;
    const minute = hourlyMinute(s, from);
    // Two slot times in the hour the clocks skip fall on one instant, which runs once.
    for (let k = 1; slots.length < count; k++) {
      const t = new Date(from.getFullYear(), from.getMonth(), from.getDate(), 0, minute + k * step);
      if (t > (slots.at(-1) ?? from)) slots.push(t);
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

export function nextLabel(s, lastOk) {
  if (s.freq === 'plugged') return 'when the drive is plugged in';
  if (s.freq === 'manual') return 'when you click Back up now';
  const now = new Date();
  const prev = prevSlot(s, now);
  if (prev && (!lastOk || lastOk.when * 1000 < prev.getTime())) {
    if (daysBefore(prev, now) === 0) return `now (it is past ${timeOf(prev)})`;
    // A slot from before the schedule was made was never planned, so it cannot have been missed.
    // Settings written before that time was kept do not tell it: their slots count as planned.
    if (s.setup_done && (s.planned == null || s.planned * 1000 <= prev.getTime())) {
      return `now (the one planned for ${shortDate(prev)} did not run)`;
    }
    return 'now';
  }
  const [next] = nextSlots(s, now, 1);
  if (!next) return s.freq === 'dates' ? 'none (pick a date)' : 'not planned';
  return when(Math.floor(next.getTime() / 1000));
}
