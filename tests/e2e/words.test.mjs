// The page's words and numbers and its schedule labels, evaluated in the page with its clock
// pinned, in a time zone with summer time (the program and the browser share it). Each check
// imports the page's own module, the one the page runs.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startApp } from './harness.mjs';

const TZ = 'America/New_York';
process.env.TZ = TZ; // so local times below are New York times here too

let app;
before(async () => {
  app = await startApp({ tz: TZ });
  await app.page.locator('.gate-card').waitFor();
});
after(async () => {
  await app?.close();
});

// A local time as Unix milliseconds.
const local = (y, mo, d, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();
const secs = (...args) => local(...args) / 1000;

// The platform may put a narrow blank before AM and PM.
const plain = (text) => text.replace(/[\u202f\u00a0]/g, ' ');

async function inPage(fn, arg) {
  const out = await app.page.evaluate(fn, arg);
  return typeof out === 'string' ? plain(out) : out;
}

async function at(ms) {
  await app.page.clock.setFixedTime(ms);
}

test('the page runs in the shared time zone', async () => {
  assert.equal(await inPage(() => Intl.DateTimeFormat().resolvedOptions().timeZone), TZ);
  assert.equal(await inPage((ms) => new Date(ms).getHours(), local(2026, 7, 1, 20)), 20);
});

test('sizes, counts and durations', async () => {
  const sizes = [
    [null, '...'],
    [0, '1 KB'],
    [999, '1 KB'],
    [1499, '1 KB'],
    [1500, '2 KB'],
    [999_999, '1000 KB'],
    [1_000_000, '1 MB'],
    [999_999_999, '1000 MB'],
    [1_000_000_000, '1.0 GB'],
    [1_250_000_000, '1.3 GB'],
    [9_999_999_999, '10.0 GB'],
    [10_000_000_000, '10 GB'],
    [999_999_999_999, '1000 GB'],
    [1_000_000_000_000, '1.00 TB'],
    [2_345_000_000_000, '2.35 TB'],
  ];
  const sized = await inPage(async (rows) => {
    const { size } = await import('/core/words.js');
    return rows.map(([b]) => size(b));
  }, sizes);
  assert.deepEqual(sized, sizes.map(([, t]) => t));

  const counts = [
    [null, '0'],
    [0, '0'],
    [999, '999'],
    [1234, '1,234'],
    [1234567, '1,234,567'],
  ];
  const counted = await inPage(async (rows) => {
    const { num } = await import('/core/words.js');
    return rows.map(([n]) => num(n));
  }, counts);
  assert.deepEqual(counted, counts.map(([, t]) => t));

  const durations = [
    [0, '1 sec'],
    [30, '30 sec'],
    [59.6, '60 sec'],
    [60, '1 min'],
    [89, '1 min'],
    [90, '2 min'],
    [3599, '60 min'],
    [3600, '1.0 hours'],
    [8100, '2.3 hours'],
    [9000, '2.5 hours'],
    [null, '1 sec'],
  ];
  assert.deepEqual(
    await inPage(async (rows) => {
      const { duration } = await import('/core/words.js');
      return rows.map(([s]) => duration(s));
    }, durations),
    durations.map(([, t]) => t),
  );

  const words = await inPage(async () => {
    const { NTH, WEEKDAYS, DAYS } = await import('/core/words.js');
    const { hoursWord } = await import('/core/schedule.js');
    return [hoursWord(1), hoursWord(3), NTH[5], WEEKDAYS[0], DAYS[6]];
  });
  assert.deepEqual(words, [
    'hour',
    '3 hours',
    'last',
    'Sunday',
    'Sat',
  ]);
  const ordinals = [1, 2, 3, 4, 11, 12, 13, 21, 22, 23, 31, 101, 111, 112];
  assert.deepEqual(
    await inPage(async (rows) => {
      const { ordinal } = await import('/core/words.js');
      return rows.map(ordinal);
    }, ordinals),
    ['1st', '2nd', '3rd', '4th', '11th', '12th', '13th', '21st', '22nd', '23rd', '31st', '101st', '111th',
      '112th'],
  );
});

test('names in their stored form are shown with their real characters', async () => {
  const names = [
    ['back\uF05Cslash.txt', 'back\\slash.txt'],
    ['a\uF03Ab\uF02A\uF03F\uF022\uF03C\uF03E\uF07C', 'a:b*?"<>|'],
    ['bell\uF007 tab\uF009 end\uF01F', 'bell\u0007 tab\t end\u001F'],
    ['dot\uF02E', 'dot.'],
    ['blank\uF020', 'blank '],
    // No other private-use character stands for one (a host name never holds "/" or NUL).
    [
      '\uF000 \uF02F \uF041 \uF080 \uE05C \uF17F',
      '\uF000 \uF02F \uF041 \uF080 \uE05C \uF17F',
    ],
    // Stems Windows keeps for devices, their last character mapped; names that only look so.
    ['co\uF06E.txt', 'con.txt'],
    ['au\uF078', 'aux'],
    ['Com\uF031.log', 'Com1.log'],
    ['NU\uF04C\uF02E', 'NUL.'],
    [
      'E:\\Backup\\pr\uF06E\\lpt\uF039.tar.gz: could not be read',
      'E:\\Backup\\prn\\lpt9.tar.gz: could not be read',
    ],
    [
      'co\uF06Esole.txt x\uF06E.txt co\uF06E co\uF06E.txt',
      'co\uF06Esole.txt x\uF06E.txt co\uF06E co\uF06E.txt',
    ],
    ['com\uF030 lp\uF074', 'com\uF030 lp\uF074'],
    // Bytes that are no UTF-8 text, and private-use characters a name holds, carried as bytes.
    ['caf\uF1E9.txt', 'caf\uFFFD.txt'],
    ['\uF1FF \uF1C0\uF1AF \uF1ED\uF1A0\uF180', '\uFFFD \uFFFD\uFFFD \uFFFD\uFFFD\uFFFD'],
    ['a\uF1EF\uF180\uF1BAb.txt', 'a\uF03Ab.txt'],
    ['x\uF1EF\uF187\uF1BF\uF1FF', 'x\uF1FF\uFFFD'],
  ];
  assert.deepEqual(
    await inPage(async (rows) => {
      const { shown } = await import('/core/words.js');
      return rows.map(([name]) => shown(name));
    }, names),
    names.map(([, real]) => real),
  );
});

test('times of day and dates, across the changes to and from summer time', async () => {
  const minutes = [
    [0, '12:00 AM'],
    [30, '12:30 AM'],
    [485, '8:05 AM'],
    [750, '12:30 PM'],
    [1200, '8:00 PM'],
    [1439, '11:59 PM'],
  ];
  const labels = await inPage(async (rows) => {
    const { minutesLabel } = await import('/core/words.js');
    return rows.map(([m]) => minutesLabel(m));
  }, minutes);
  assert.deepEqual(labels.map(plain), minutes.map(([, t]) => t));

  // [now, the time shown, what `when` says]
  const cases = [
    [local(2026, 6, 10, 12), 0, 'never'],
    [local(2026, 6, 10, 12), secs(2026, 6, 10, 0, 30), 'Today 12:30 AM'],
    [local(2026, 6, 10, 12), secs(2026, 6, 9, 23, 59), 'Yesterday 11:59 PM'],
    [local(2026, 6, 10, 12), secs(2026, 6, 11, 8, 5), 'Tomorrow 8:05 AM'],
    [local(2026, 11, 28, 9), secs(2026, 11, 20, 20, 5), 'Nov 20, 8:05 PM'],
    [local(2026, 11, 28, 9), secs(2025, 11, 27, 20, 5), 'Nov 27, 2025, 8:05 PM'],
    // The 23-hour day when clocks go forward, and the 25-hour day when they go back.
    [local(2026, 3, 9, 0, 30), secs(2026, 3, 8, 23, 50), 'Yesterday 11:50 PM'],
    [local(2026, 3, 8, 23, 0), secs(2026, 3, 7, 23, 50), 'Yesterday 11:50 PM'],
    [local(2026, 11, 2, 0, 30), secs(2026, 11, 1, 23, 50), 'Yesterday 11:50 PM'],
    [local(2026, 11, 1, 23, 30), secs(2026, 10, 31, 23, 50), 'Yesterday 11:50 PM'],
    [local(2026, 3, 7, 22), secs(2026, 3, 8, 9), 'Tomorrow 9:00 AM'],
  ];
  for (const [now, shown, expected] of cases) {
    await at(now);
    const said = await inPage(async (s) => (await import('/core/words.js')).when(s), shown);
    assert.equal(said, expected, `when(${shown}) at ${new Date(now)}`);
  }
  const dates = await inPage(async () => {
    const { shortDate, longDate, fromYmd, ymd } = await import('/core/schedule.js');
    return [
      shortDate(new Date(2026, 10, 27), true),
      longDate(fromYmd('2026-11-27')),
      ymd(fromYmd('2028-02-29')),
    ];
  });
  assert.deepEqual(dates, ['Fri, Nov 27, 2026', 'November 27, 2026', '2028-02-29']);
});

test('nextLabel follows the schedule rules', async () => {
  const base = {
    freq: 'daily',
    every_hours: 4,
    days: [],
    month_mode: 'day',
    month_day: 1,
    month_nth: 1,
    month_wday: 0,
    dates: [],
    at_min: 1200,
    setup_done: true,
    planned: secs(2025, 1, 1),
  };
  const run = (...t) => ({ when: secs(...t), ok: true });
  // [what the case shows, schedule, now, last good run, label]
  const cases = [
    ['plugged', { freq: 'plugged' }, local(2026, 6, 10, 12), null, 'when the drive is plugged in'],
    ['manual', { freq: 'manual' }, local(2026, 6, 10, 12), null, 'when you click Back up now'],
    ['weekly without a day', { freq: 'weekly', days: [] }, local(2026, 6, 10, 12), null, 'not planned'],
    ['daily before the time', {}, local(2026, 6, 10, 19), run(2026, 6, 9, 20, 5), 'Today 8:00 PM'],
    ['daily past the time', {}, local(2026, 6, 10, 21), run(2026, 6, 9, 20, 5), 'now (it is past 8:00 PM)'],
    ['daily, missed yesterday', {}, local(2026, 6, 10, 9), run(2026, 6, 8, 20, 5), 'now (the one planned for Tue, Jun 9 did not run)'],
    // Nothing was planned for a time before the schedule was made, so nothing was missed then.
    ['daily, made after yesterday\'s slot', { planned: secs(2026, 6, 10, 8) }, local(2026, 6, 10, 9), run(2026, 6, 8, 20, 5), 'now'],
    ['daily, made just at yesterday\'s slot', { planned: secs(2026, 6, 9, 20) }, local(2026, 6, 10, 9), run(2026, 6, 8, 20, 5), 'now (the one planned for Tue, Jun 9 did not run)'],
    ['a brand-new setup', { setup_done: false, planned: undefined }, local(2026, 6, 10, 9), null, 'now'],
    // Settings written before the schedule's making was kept: their slots were all planned.
    ['a schedule of unknown age', { planned: undefined }, local(2026, 6, 10, 9), run(2026, 6, 8, 20, 5), 'now (the one planned for Tue, Jun 9 did not run)'],
    ['daily after today\'s run', {}, local(2026, 6, 10, 21), run(2026, 6, 10, 20, 1), 'Tomorrow 8:00 PM'],
    ['hourly, a slot missed', { freq: 'hourly', every_hours: 3 }, local(2026, 6, 10, 10, 40), run(2026, 6, 10, 8, 30), 'now (it is past 9:00 AM)'],
    ['hourly, slot done', { freq: 'hourly', every_hours: 3 }, local(2026, 6, 10, 10, 40), run(2026, 6, 10, 9, 5), 'Today 12:00 PM'],
    ['hourly, 0 counts as 1', { freq: 'hourly', every_hours: 0 }, local(2026, 6, 10, 10, 40), run(2026, 6, 10, 10, 5), 'Today 11:00 AM'],
    ['hourly, 30 counts as 24', { freq: 'hourly', every_hours: 30 }, local(2026, 6, 10, 10, 40), run(2026, 6, 10, 0, 5), 'Tomorrow 12:00 AM'],
    ['time past the day counts as 11:59 PM', { at_min: 5000 }, local(2026, 6, 10, 12), run(2026, 6, 9, 23, 59), 'Today 11:59 PM'],
    ['monthly 31st in a 30-day month', { freq: 'monthly', month_day: 31 }, local(2026, 4, 15, 12), run(2026, 3, 31, 21), 'Apr 30, 8:00 PM'],
    ['monthly 31st in February', { freq: 'monthly', month_day: 31 }, local(2026, 2, 10, 12), run(2026, 1, 31, 21), 'Feb 28, 8:00 PM'],
    ['monthly 31st in a leap February', { freq: 'monthly', month_day: 31 }, local(2028, 2, 10, 12), run(2028, 1, 31, 21), 'Feb 29, 8:00 PM'],
    ['monthly last day', { freq: 'monthly', month_day: 0 }, local(2026, 2, 10, 12), run(2026, 1, 31, 21), 'Feb 28, 8:00 PM'],
    ['last Sunday', { freq: 'monthly', month_mode: 'nth', month_nth: 5, month_wday: 0 }, local(2026, 11, 10, 12), run(2026, 10, 25, 21), 'Nov 29, 8:00 PM'],
    ['second Tuesday', { freq: 'monthly', month_mode: 'nth', month_nth: 2, month_wday: 2 }, local(2026, 11, 1, 12), run(2026, 10, 13, 21), 'Nov 10, 8:00 PM'],
    ['a missed date', { freq: 'dates', dates: ['2026-06-01'] }, local(2026, 6, 10, 12), null, 'now (the one planned for Mon, Jun 1 did not run)'],
    ['a date today, past its time', { freq: 'dates', dates: ['2026-06-10'] }, local(2026, 6, 10, 21), null, 'now (it is past 8:00 PM)'],
    ['only past dates, done', { freq: 'dates', dates: ['2026-06-01'] }, local(2026, 6, 10, 12), run(2026, 6, 1, 21), 'none (pick a date)'],
    ['a date over 400 days back', { freq: 'dates', dates: ['2025-01-01'] }, local(2026, 6, 10, 12), null, 'none (pick a date)'],
    ['a date ahead', { freq: 'dates', dates: ['2026-06-01', '2026-07-04'] }, local(2026, 6, 10, 12), run(2026, 6, 1, 21), 'Jul 4, 8:00 PM'],
    // 2:30 AM does not exist the day clocks go forward: the slot lands an hour later.
    ['a skipped time', { at_min: 150 }, local(2026, 3, 8, 1), run(2026, 3, 7, 3), 'Today 3:30 AM'],
    ['every 2 hours over the skipped hour', { freq: 'hourly', every_hours: 2 }, local(2026, 3, 8, 1, 30), run(2026, 3, 8, 1), 'Today 3:00 AM'],
    ['weekly Mon, Wed, Fri', { freq: 'weekly', days: [1, 3, 5] }, local(2026, 6, 10, 21), run(2026, 6, 10, 20, 30), 'Jun 12, 8:00 PM'],
  ];
  for (const [what, schedule, now, lastOk, expected] of cases) {
    await at(now);
    const label = await inPage(
      async ([s, l]) => (await import('/core/schedule.js')).nextLabel(s, l),
      [{ ...base, ...schedule }, lastOk],
    );
    assert.equal(label, expected, what);
  }
});

test('elements are built from text, never from markup', async () => {
  const built = await inPage(async () => {
    const { h } = await import('/core/dom.js');
    let clicks = 0;
    const props = { class: 'a b', onclick: () => clicks++, title: '<b>t</b>', hidden: false, 'data-x': true };
    const el = h('div', props, 0, false, null, '<i>not markup</i>', [['x', [1]]]);
    el.click();
    return {
      text: el.textContent,
      elements: el.children.length,
      attrs: el.getAttributeNames().sort(),
      title: el.title,
      dataX: el.getAttribute('data-x'),
      clicks,
    };
  });
  assert.deepEqual(built, {
    text: '0<i>not markup</i>x1',
    elements: 0,
    attrs: ['class', 'data-x', 'title'],
    title: '<b>t</b>',
    dataX: '',
    clicks: 1,
  });
  const gone = await inPage(async () => {
    const words = await import('/core/words.js');
    return [
      words.gone({ kind: 'removable', label: 'E:' }).title,
      words.gone({ kind: 'network', label: 'NAS' }).short,
    ];
  });
  assert.deepEqual(gone, ['E: is not plugged in', 'Network folder not reachable']);
});

test('no console errors or policy violations', () => {
  assert.deepEqual(app.pageErrors, []);
});
