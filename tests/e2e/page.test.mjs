// The page's frame against the real program: the Terms of Use gate, the first-run setup, the
// status chip and header action, and a backup followed from start to end.
import assert from 'node:assert/strict';
import { stat } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import { startApp } from './harness.mjs';
import { TZ, backUp, plain, resultNote, takeRequestErrors, textOf, until } from './page_helpers.mjs';

let app;
let page;
before(async () => {
  app = await startApp({ tz: TZ });
  page = app.page;
  await app.write('C:\\Users\\Ann\\Documents\\notes.txt', 'first notes');
  await app.write('C:\\Users\\Ann\\Pictures\\cat.jpg', 'a cat');
  await app.write('C:\\Users\\Ann\\Videos\\intro.mp4', 'an intro');
});
after(async () => {
  await app?.close();
});

const chip = () => textOf(page.locator('#chip span'));
// The side menu top to bottom: screen ids of its entries and the text of its group headings.
const menuRows = () =>
  page
    .locator('nav.side')
    .evaluate((nav) => [...nav.querySelectorAll('.navbtn, .nav-group')].map((e) => e.dataset.id ?? e.textContent));
const headerAction = () => page.locator('#hdract');

test('first start: the Terms of Use gate holds until "I agree"', async () => {
  const gate = page.locator('.gate-card');
  await gate.getByRole('heading', { name: 'Please read the Terms of Use' }).waitFor();
  assert.equal(await page.locator('#chip').getAttribute('class'), 'chip hidden');
  assert.equal(await headerAction().locator('*').count(), 0);
  assert.equal(await page.locator('nav.side').count(), 0);
  const text = gate.getByRole('region', { name: 'Holvanta Backup Terms of Use' });
  assert.equal(await textOf(text.locator('p').first()), 'Version 1 · Last updated November 27, 2026');
  assert.ok((await text.locator('h3').count()) >= 3);
  await app.shot('gate');

  // Terms of Use that cannot be read leave a way to try again, not an empty window.
  const errors = app.pageErrors.length;
  await page.route('**/call', (route) =>
    route.request().postDataJSON().name === 'terms_info' ? route.fulfill({ status: 500 }) : route.continue(),
  );
  await page.evaluate(async () => {
    const { T } = await import('/parts/terms.js');
    const { render } = await import('/core/frame.js');
    T.terms = null;
    render();
  });
  await gate.getByText('Could not read the Terms of Use: The program refused the call (500).').waitFor();
  await page.unroute('**/call');
  await gate.getByRole('button', { name: 'Try again' }).click();
  await gate.getByRole('heading', { name: 'Please read the Terms of Use' }).waitFor();
  assert.equal(takeRequestErrors(app, errors, /status of 500/), 1);

  await gate.getByRole('button', { name: 'I do not agree' }).click();
  await until(() => app.callsOf('overview').length >= 2, 'the overview after declining');
  await gate.getByRole('heading', { name: 'Please read the Terms of Use' }).waitFor();
  assert.equal(app.callsOf('decline_terms').length, 1);
  assert.equal((await app.call('terms_info')).accepted, 0);

  await page.getByRole('button', { name: 'I agree' }).click();
  await page.locator('nav.side').waitFor();
  assert.deepEqual(app.callsOf('accept_terms').map((c) => c.args), [{ version: 1 }]);
  assert.equal(await page.locator('main').getAttribute('data-screen'), 'overview');
  assert.equal(await chip(), 'PC backup not set up');
  assert.equal(await textOf(headerAction()), 'Set up a backup');
  assert.equal(await textOf(page.locator('.hero-title')), 'No backups yet');
  assert.equal(await page.locator('.find-file').count(), 0);
  // Every screen is in the menu from the start, in its group.
  assert.deepEqual(await menuRows(), [
    'overview',
    'restore',
    'phones',
    'Your backup plan',
    'files',
    'dest',
    'schedule',
    '',
    'history',
    'settings',
  ]);
  // Home's side panel is there before the setup is done.
  await page.getByRole('complementary', { name: 'What is on this PC' }).waitFor();
});

test('the first-run setup, done in the window, picks folders, a USB drive and a weekly plan', async () => {
  const steps = page.locator('.steps .step');
  const stepStates = () => steps.evaluateAll((all) => all.map((s) => s.className));
  const next = (name) => page.getByRole('button', { name, exact: true });
  const screen = () => page.locator('main').getAttribute('data-screen');

  await headerAction().getByRole('button', { name: 'Set up a backup' }).click();
  assert.deepEqual(await stepStates(), ['step now', 'step', 'step']);
  assert.equal(await screen(), 'files');
  assert.equal(await page.getByRole('button', { name: 'Back', exact: true }).count(), 0);
  await app.shot('first-run');

  // What to back up: the usual folders of the list are ticked for the user.
  const folders = page.locator('.card', { hasText: 'In your user folder' }).locator('button.item');
  await folders.first().waitFor();
  await page.locator('button.pick', { hasText: 'Let me pick folders' }).click();
  const ticked = folders.and(page.locator('[aria-pressed="true"]')).locator('.grow');
  await until(async () => (await ticked.count()) === 3, 'the usual folders to be ticked');
  assert.deepEqual(await ticked.allTextContents(), ['Documents', 'Pictures', 'Videos']);
  await next('Next: where to keep it').click();
  assert.deepEqual(await stepStates(), ['step done', 'step now', 'step']);
  assert.equal(await steps.first().locator('svg').count(), 1);
  assert.ok(await next('Next: when it runs').isDisabled());

  // Leaving for Home ends the setup; the header still offers it, and the picks are kept.
  await page.locator('nav.side [data-id="overview"]').click();
  assert.equal(await page.locator('.steps').count(), 0);
  assert.equal(await textOf(headerAction()), 'Set up a backup');
  await headerAction().getByRole('button', { name: 'Set up a backup' }).click();
  assert.equal(await ticked.count(), 3);
  await next('Next: where to keep it').click();

  // Where it is kept: the USB drive, with a folder name of the user's own.
  await page.locator('.places .pick', { hasText: 'Backup (E:)' }).click();
  await page.locator('#newfolder').fill('Ann backups');
  await page.locator('.side-panel').getByRole('button', { name: 'Use this drive' }).click();
  const toast = page.getByRole('alertdialog');
  await toast.getByText('Your backups go in E:\\Ann backups.').waitFor();
  await toast.getByRole('button', { name: 'OK' }).click();
  await next('Next: when it runs').click();
  assert.deepEqual(await stepStates(), ['step done', 'step done', 'step now']);
  await page.getByRole('button', { name: 'Back', exact: true }).click();
  assert.equal(await screen(), 'dest');
  await next('Next: when it runs').click();
  // A setup screen picked from the menu moves the step bar to its own step.
  await page.locator('nav.side [data-id="dest"]').click();
  assert.deepEqual(await stepStates(), ['step done', 'step now', 'step']);
  await page.locator('nav.side [data-id="files"]').click();
  assert.deepEqual(await stepStates(), ['step now', 'step', 'step']);
  await next('Next: where to keep it').click();
  await next('Next: when it runs').click();
  assert.deepEqual(await stepStates(), ['step done', 'step done', 'step now']);

  // When it runs: every week, on Monday and Friday.
  await next('Every week').click();
  await next('Wed').click();
  await page.locator('.pill.on', { hasText: 'Fri' }).waitFor();
  assert.deepEqual(await page.locator('.pills .pill.on').allTextContents(), ['Every week', 'Mon', 'Fri']);

  await next('Finish and back up now').click();
  const result = resultNote(page);
  await result.waitFor();
  assert.match(await textOf(result), /^Backup finished\. \d+ new and 0 changed files copied/);
  assert.equal(await chip(), 'Protected');
  assert.equal(await textOf(page.locator('.hero-title')), 'Your files are protected');
  assert.equal(await page.locator('.steps').count(), 0);
  assert.ok((await stat(app.host('E:\\Ann backups'))).isDirectory());
  const { settings } = await app.call('overview');
  assert.equal(settings.setup_done, true);
  assert.equal(settings.mode, 'pick');
  assert.deepEqual(settings.picked, ['Documents', 'Pictures', 'Videos']);
  assert.deepEqual(settings.dest, { root: 'E:\\', kind: 'removable', label: 'Backup (E:)', folder: 'Ann backups' });
  assert.deepEqual([settings.freq, settings.days], ['weekly', [1, 5]]);
  await result.getByRole('button', { name: 'OK' }).click();
  await result.waitFor({ state: 'detached' });
});

test('a slow backup shows its progress, pauses, resumes and ends with its note', async () => {
  // Long enough to be still copying, however long the steps below take, until the test lets it
  // finish.
  await app.write('C:\\Users\\Ann\\Videos\\trip.mp4', Buffer.alloc(24_000_000, 7));
  await app.setCopyRate(500_000);
  await headerAction().getByRole('button', { name: 'Back up now' }).click();

  const card = page.locator('#runcard');
  await card.getByText(/^Now copying: .*trip\.mp4$/).waitFor();
  const percent = await until(async () => {
    const text = await textOf(card.locator('.pct'));
    return /^\d+%$/.test(text) && text !== '0%' && text;
  }, 'the percentage to move');
  assert.ok(parseInt(percent, 10) < 100);
  assert.match(await chip(), /^Backing up · \d+%$/);
  assert.match(await textOf(headerAction()), /^Backing up \d+%$/);
  assert.ok(await headerAction().locator('button').isDisabled());

  // Another screen shows the strip, which leads back to the card.
  await page.locator('nav.side [data-id="history"]').click();
  const strip = page.locator('#runstrip');
  await strip.getByText('Backing up', { exact: true }).waitFor();
  await strip.getByRole('button', { name: 'Details' }).click();
  await card.waitFor();

  await card.getByRole('button', { name: 'Pause' }).click();
  await card.getByRole('heading', { name: 'Paused' }).waitFor();
  assert.equal((await app.call('job_status')).progress.paused, true);
  assert.match(await chip(), /^Paused · \d+%$/);
  assert.equal(await card.getByText(/^Now copying/).count(), 0);
  await card.getByText('Paused. Nothing is lost: click Resume to carry on.').waitFor();
  assert.equal(await card.locator('.bar.paused').count(), 1);
  assert.equal(await headerAction().locator('.spin').count(), 0);

  await card.getByRole('button', { name: 'Resume' }).click();
  await card.getByRole('heading', { name: 'Backing up' }).waitFor();
  assert.equal((await app.call('job_status')).progress.paused, false);
  // Fresh samples after a resume: the speed is known again only once they span 5 s of the
  // page's clock, which the test moves on.
  await page.clock.fastForward(6000);
  await card.getByText(/a second · about .* left$/).waitFor();

  await app.setCopyRate(0);
  const result = resultNote(page);
  await result.waitFor();
  const { job } = await app.call('job_status');
  assert.equal(job.kind, 'backup');
  const { files_new: added, files_changed: changed } = job.result;
  assert.ok(added >= 1);
  assert.match(
    await textOf(result),
    new RegExp(
      `^Backup finished\\. ${added} new and ${changed} changed files copied \\(24 MB\\) in \\d+ (sec|min)\\.`,
    ),
  );
  assert.equal(await chip(), 'Protected');
  await result.getByRole('button', { name: 'OK' }).click();
  await result.waitFor({ state: 'detached' });
  assert.equal((await app.call('job_status')).job.kind, '');
});

test('a backup over before the first status still refreshes the page', async () => {
  await app.write('C:\\Users\\Ann\\Documents\\quick.txt', 'quick');
  // The status call after the start is held until the backup is over.
  let started = false;
  let held = false;
  await page.route('**/call', async (route) => {
    const { name } = route.request().postDataJSON();
    if (name === 'start_backup') started = true;
    else if (started && !held && name === 'job_status') {
      held = true;
      await until(async () => !(await app.invoke('job_status')).body.job.running, 'the backup to end');
    }
    await route.continue();
  });
  const overviews = app.callsOf('overview').length;
  const result = await backUp(app);
  await page.unroute('**/call');
  assert.ok(held);
  assert.equal(await page.locator('#runcard').count(), 0);
  assert.match(await textOf(result), /^Backup finished\. 1 new and \d+ changed files copied/);
  // The end was handled: the overview read again and Home's lists read anew.
  assert.ok(app.callsOf('overview').length > overviews);
  await page.locator('.file-row', { hasText: 'quick.txt' }).waitFor();
  await result.getByRole('button', { name: 'OK' }).click();
});

test('a start refused by the back end shows its text', async () => {
  await app.write('C:\\Users\\Ann\\Videos\\long.mp4', Buffer.alloc(2_000_000, 1));
  await app.setCopyRate(50_000);
  // The page's clock is held, so no timer of the page notices the backup before the click.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await app.call('start_backup');
  await headerAction().getByRole('button', { name: 'Back up now' }).click();
  const toast = page.locator('.overlay');
  await toast.getByText('A backup or restore is already running.').waitFor();
  await toast.getByRole('button', { name: 'OK' }).click();
  await toast.waitFor({ state: 'detached' });
  await page.clock.resume();
  await app.setCopyRate(0);
  await until(async () => !(await app.call('job_status')).job.running, 'the backup to end');
  await app.call('clear_job');
});

test('a status poll that fails is tried again', async () => {
  await app.write('C:\\Users\\Ann\\Videos\\clip.mp4', Buffer.alloc(2_000_000, 2));
  await app.setCopyRate(1_000_000);
  const errors = app.pageErrors.length;
  let started = false;
  let statuses = 0;
  await page.route('**/call', async (route) => {
    const { name } = route.request().postDataJSON();
    if (name === 'start_backup') started = true;
    // The first poll after the start's own status call.
    if (started && name === 'job_status' && ++statuses === 2) await route.abort();
    else await route.continue();
  });
  await headerAction().getByRole('button', { name: 'Back up now' }).click();
  const result = resultNote(page);
  await result.waitFor();
  await page.unroute('**/call');
  assert.ok(statuses >= 3);
  assert.match(await textOf(result), /^Backup finished\. 1 new/);
  assert.equal(takeRequestErrors(app, errors, /net::ERR_FAILED/), 1);
  await app.setCopyRate(0);
  await result.getByRole('button', { name: 'OK' }).click();
});

test('Settings opens the Terms of Use in a dialog', async () => {
  await page.locator('nav.side [data-id="settings"]').click();
  await page.getByRole('button', { name: 'Read them' }).click();
  const dialog = page.getByRole('dialog', { name: 'Holvanta Backup Terms of Use' });
  assert.equal(
    plain(await dialog.locator('.terms-text p').first().textContent()),
    'Version 1 · Last updated November 27, 2026',
  );
  await dialog.getByText('Also at holvanta.com/terms.html').waitFor();
  await dialog.getByRole('button', { name: 'Close' }).click();
  await dialog.waitFor({ state: 'detached' });
});

test('every screen draws with no console errors or policy violations', async () => {
  const visit = async (id, drawn) => {
    await page.locator(`nav.side [data-id="${id}"]`).click();
    await page.locator(`main[data-screen="${id}"]`).waitFor();
    await drawn();
    await app.shot(id);
  };
  const shows = (selector) => () => page.locator(selector).first().waitFor();
  await visit('overview', shows('.file-row'));
  await visit('restore', shows('.browse-list .item'));
  await visit('phones', shows('.phone-card'));
  await visit('files', () =>
    until(async () => !(await page.locator('main', { hasText: /Measuring\.\.\.|Looking at/ }).count()), 'the sizes'),
  );
  await visit('dest', shows('.places .pick.on'));
  await page.locator('.places .pick', { hasText: 'A network folder' }).click();
  await page.locator('#net-path').waitFor();
  await app.shot('dest-network');
  await visit('schedule', shows('.pill.on'));
  await visit('history', shows('table.hist'));
  await visit('settings', shows('.kv'));
  assert.deepEqual(app.pageErrors, []);
});

test('a screen module that registers itself gets its menu entry at its place', async () => {
  await page.evaluate(async () => {
    const { registerScreen, renderShell } = await import('/core/frame.js');
    registerScreen({
      id: 'extra',
      order: 75,
      group: '',
      icon: 'gear',
      label: 'Extra',
      draw: (main) => main.append('The extra screen'),
    });
    registerScreen({ id: 'hidden', order: 5, icon: 'gear', label: 'Hidden', visible: () => false, draw() {} });
    renderShell();
  });
  assert.deepEqual(await menuRows(), [
    'overview',
    'restore',
    'phones',
    'Your backup plan',
    'files',
    'dest',
    'schedule',
    '',
    'history',
    'extra',
    'settings',
  ]);
  await page.locator('nav.side [data-id="extra"]').click();
  await page.locator('main[data-screen="extra"]', { hasText: 'The extra screen' }).waitFor();
  assert.equal(await page.locator('nav.side [aria-current="page"]').getAttribute('data-id'), 'extra');
});
