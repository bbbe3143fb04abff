// When it runs against the real program: the last setup step with its first backup, the
// schedule buttons and each schedule's parts, the picked dates, and the next-backup lines, all
// at the harness's pinned time (Wednesday, December 9, 2026, 10:00 AM in New York).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startApp } from './harness.mjs';
import { TZ, dismissToast, plain, resultNote, textOf, until } from './page_helpers.mjs';

let app;
let page;
before(async () => {
  app = await startApp({ tz: TZ });
  page = app.page;
  await app.write('C:\\Users\\Ann\\Documents\\notes.txt', 'first notes');
  await app.call('accept_terms', { version: 1 });
  await app.call('set_destination', { root: 'E:\\', kind: 'removable', label: 'E:', folder: '' });
  await page.reload();
  await page.locator('nav.side').waitFor();
});
after(async () => {
  await app?.close();
});

const card = () => page.locator('main .card').filter({ has: page.getByRole('heading', { name: 'How often' }) });
const pill = (name) => card().getByRole('button', { name, exact: true });
const list = (name) => card().getByRole('combobox', { name, exact: true });
const nextLine = () => textOf(card().locator('p').filter({ hasText: /^Next backup: / }));
const afterThat = () => card().locator('p').filter({ hasText: /^After that: / });
const chosen = (select) => select.evaluate((el) => el.selectedOptions[0]?.textContent ?? '').then(plain);
const pressed = (names) =>
  card()
    .locator('.pill[aria-pressed="true"]')
    .allTextContents()
    .then((all) => all.filter((text) => names.includes(text)));
const stored = (check, what) =>
  until(async () => {
    const { settings } = await app.call('overview');
    return check(settings) && settings;
  }, what);
const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

test('the last setup step: every week on two days, then "Finish and back up now"', async () => {
  // Straight to the last step, so the test does not depend on the first two screens.
  await page.evaluate(async () => {
    const { S } = await import('/core/state.js');
    const { go } = await import('/core/frame.js');
    S.setup = 3;
    go('schedule');
  });
  await page.locator('.steps .step.now', { hasText: 'When it runs' }).waitFor();
  assert.equal(await pill('Every day').getAttribute('aria-pressed'), 'true');

  await pill('Every week').click();
  assert.deepEqual(await pressed(WEEKDAYS), ['Mon', 'Wed', 'Fri']);
  for (const day of ['Mon', 'Wed', 'Fri']) await pill(day).click();
  await card().getByText('Pick at least one day.', { exact: true }).waitFor();
  assert.equal(await nextLine(), 'Next backup: not planned');
  assert.equal(await afterThat().count(), 0);

  for (const day of ['Thu', 'Tue']) await pill(day).click();
  assert.deepEqual(await pressed(WEEKDAYS), ['Tue', 'Thu']);
  await card().getByText('Pick one day for once a week, or more days for more often.').waitFor();
  assert.equal(await chosen(list('Time')), '8:00 PM');
  // No backup has run yet, but none was planned before this setup either: none was missed.
  assert.equal(await nextLine(), 'Next backup: now');
  assert.equal(plain(await afterThat().textContent()), 'After that: Tue, Dec 15, Thu, Dec 17, Tue, Dec 22');
  await stored((s) => s.freq === 'weekly' && s.days.join() === '2,4', 'the two weekdays saved');
  await app.shot('schedule-setup');

  await page.getByRole('button', { name: 'Finish and back up now', exact: true }).click();
  const result = resultNote(page);
  await result.waitFor();
  assert.match(await textOf(result), /^Backup finished\. \d+ new and 0 changed files copied/);
  assert.equal(await textOf(page.locator('.hero-title')), 'Your files are protected');
  assert.equal(await page.locator('.steps').count(), 0);
  const ov = await app.call('overview');
  assert.equal(ov.settings.setup_done, true);
  assert.deepEqual([ov.settings.freq, ov.settings.days], ['weekly', [2, 4]]);
  assert.ok(ov.dest.exists, 'the backup folder is on the drive');
  await result.getByRole('button', { name: 'OK' }).click();
  await result.waitFor({ state: 'detached' });

  // With today's good run the next one is the coming Thursday evening.
  await page.locator('nav.side [data-id="schedule"]').click();
  assert.equal(await nextLine(), 'Next backup: Tomorrow 8:00 PM');
  assert.equal(plain(await afterThat().textContent()), 'After that: Tue, Dec 15, Thu, Dec 17, Tue, Dec 22');
});

test('each schedule shows its own parts and keeps the others\' choices', async () => {
  // Every few hours: the hour list and the slots of a day, no time of day.
  await pill('Every few hours').click();
  assert.equal(await list('Time').count(), 0);
  assert.equal(await chosen(list('How many hours')), '4 hours');
  const lines = [
    ['hour', 'Counted from midnight: 12:00 AM, 1:00 AM, 2:00 AM, 3:00 AM, and so on.'],
    ['3 hours', 'Counted from midnight: 12:00 AM, 3:00 AM, 6:00 AM, 9:00 AM, and so on.'],
    ['6 hours', 'Counted from midnight: 12:00 AM, 6:00 AM, 12:00 PM, 6:00 PM.'],
    ['8 hours', 'Counted from midnight: 12:00 AM, 8:00 AM, 4:00 PM.'],
    ['12 hours', 'Counted from midnight: 12:00 AM, 12:00 PM.'],
  ];
  for (const [label, line] of lines) {
    await list('How many hours').selectOption({ label });
    await card().locator('p', { hasText: line }).waitFor();
  }
  assert.equal(await nextLine(), 'Next backup: Today 12:00 PM');
  await stored((s) => s.freq === 'hourly' && s.every_hours === 12, 'every 12 hours saved');

  // Every day: the time list, every half hour, with the stored time chosen.
  await pill('Every day').click();
  assert.equal(await list('Time').locator('option').count(), 48);
  assert.equal(await chosen(list('Time')), '8:00 PM');
  assert.equal(await nextLine(), 'Next backup: Today 8:00 PM');
  assert.equal(await afterThat().count(), 0);
  await list('Time').selectOption('1290');
  await stored((s) => s.freq === 'daily' && s.at_min === 1290, 'the time saved');

  // Every month, on a date: a line for the dates some months lack.
  await pill('Every month').click();
  assert.equal(await pill('On a date').getAttribute('aria-pressed'), 'true');
  assert.equal(await chosen(list('Day of the month')), '1st');
  const monthLine = () => card().locator('p', { hasText: /^In months without a / });
  await list('Day of the month').selectOption({ label: '30th' });
  assert.equal(plain(await monthLine().textContent()), 'In months without a 30th, it runs on the last day of the month.');
  for (const label of ['28th', 'last day']) {
    await list('Day of the month').selectOption({ label });
    assert.equal(await chosen(list('Day of the month')), label);
    assert.equal(await monthLine().count(), 0, label);
  }
  assert.equal(await nextLine(), 'Next backup: Dec 31, 9:30 PM');

  // On a weekday: the first Saturday (the stored choice), in the months of next year.
  await pill('On a weekday').click();
  assert.equal(await chosen(list('Which one')), 'first');
  assert.equal(await chosen(list('Weekday')), 'Saturday');
  assert.equal(await nextLine(), 'Next backup: Jan 2, 2027, 9:30 PM');
  assert.equal(
    plain(await afterThat().textContent()),
    'After that: Sat, Feb 6, 2027, Sat, Mar 6, 2027, Sat, Apr 3, 2027',
  );
  await list('Which one').selectOption({ label: 'last' });
  await list('Weekday').selectOption({ label: 'Sunday' });
  assert.equal(await nextLine(), 'Next backup: Dec 27, 9:30 PM');
  await stored(
    (s) => s.freq === 'monthly' && s.month_mode === 'nth' && s.month_nth === 5 && s.month_wday === 0,
    'the last Sunday saved',
  );

  // The two schedules without planned times: the buttons and the next line only.
  for (const [name, label] of [
    ['When the drive is plugged in', 'when the drive is plugged in'],
    ['Only when I click Back up now', 'when you click Back up now'],
  ]) {
    await pill(name).click();
    assert.equal(await nextLine(), `Next backup: ${label}`);
    assert.equal(await card().locator('select, input, p').count(), 1, name);
  }

  // The week's days and the month's choice wait for when their schedule comes back.
  await pill('Every week').click();
  assert.deepEqual(await pressed(WEEKDAYS), ['Tue', 'Thu']);
  await pill('Every month').click();
  assert.equal(await chosen(list('Which one')), 'last');
});

test('a stored time that is not on the half hour is offered after the others', async () => {
  const { settings } = await app.call('overview');
  await app.call('save_settings', { settings: { ...settings, freq: 'daily', at_min: 1215 } });
  await page.evaluate(async () => (await import('/core/frame.js')).refresh());
  const options = await list('Time').locator('option').allTextContents();
  assert.deepEqual(options.slice(-2).map(plain), ['11:30 PM', '8:15 PM']);
  assert.equal(await chosen(list('Time')), '8:15 PM');
});

test('picked dates: refusals, order, years, passed dates and removing', async () => {
  await pill('On dates I pick').click();
  await card().getByText('No dates yet. Pick a day on the calendar and click Add date.', { exact: false }).waitFor();
  assert.equal(await nextLine(), 'Next backup: none (pick a date)');
  const field = card().getByLabel('Date', { exact: true });
  assert.equal(await field.getAttribute('min'), '2026-12-09');
  const addDate = async (date) => {
    if (date) await field.fill(date);
    await card().getByRole('button', { name: 'Add date' }).click();
  };

  await addDate(null);
  await dismissToast(page, 'Pick a date on the calendar first.');
  await addDate('2026-12-08');
  await dismissToast(page, 'That date has already passed.');
  for (const date of ['2027-01-05', '2026-12-20', '2026-12-09', '2026-12-20']) await addDate(date);
  const tags = () => card().locator('.tag.date > span').allTextContents();
  assert.deepEqual(await tags(), ['Wed, Dec 9', 'Sun, Dec 20', 'Tue, Jan 5, 2027']);
  assert.equal(await field.inputValue(), '');
  assert.equal(await nextLine(), 'Next backup: Today 8:15 PM');
  assert.equal(plain(await afterThat().textContent()), 'After that: Sun, Dec 20, Tue, Jan 5, 2027');
  await stored((s) => s.dates.join() === '2026-12-09,2026-12-20,2027-01-05', 'the dates saved in order');
  await app.shot('schedule-dates');

  // A date that has passed since it was picked is marked, and can be cleared with the others.
  const { settings } = await app.call('overview');
  await app.call('save_settings', { settings: { ...settings, dates: ['2026-12-08', ...settings.dates] } });
  await page.evaluate(async () => (await import('/core/frame.js')).refresh());
  const passed = card().locator('.tag.date.past');
  assert.equal(await textOf(passed.locator('span')), 'Tue, Dec 8 (passed)');
  assert.equal(await passed.getByRole('button').getAttribute('aria-label'), 'Remove Tue, Dec 8');
  await card().getByRole('button', { name: 'Clear the dates that passed' }).click();
  assert.deepEqual(await tags(), ['Wed, Dec 9', 'Sun, Dec 20', 'Tue, Jan 5, 2027']);
  assert.equal(await card().getByRole('button', { name: 'Clear the dates that passed' }).count(), 0);

  await card().getByRole('button', { name: 'Remove Sun, Dec 20', exact: true }).click();
  assert.deepEqual(await tags(), ['Wed, Dec 9', 'Tue, Jan 5, 2027']);
  await stored((s) => s.dates.join() === '2026-12-09,2027-01-05', 'the removal saved');
});

test('no console errors or policy violations', () => {
  assert.deepEqual(app.pageErrors, []);
});
