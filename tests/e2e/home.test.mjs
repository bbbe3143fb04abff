// Home, Find a file, Get files back and History against the real program, after a backup
// made in the test.
import assert from 'node:assert/strict';
import { rm } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import { startApp } from './harness.mjs';
import { TZ, backUp, plain, resultNote, setUpBackup, textOf, until } from './page_helpers.mjs';

const DOCS = 'C:\\Users\\Ann\\Documents';
const DESKTOP = 'C:\\Users\\Ann\\Desktop';

let app;
let page;
let folder; // the backup folder, E:\Holvanta Backup 12-09-2026
before(async () => {
  app = await startApp({ tz: TZ });
  page = app.page;
  await app.write(`${DOCS}\\taxes 2024.pdf`, 'taxes, third try');
  await app.write(`${DOCS}\\letter.docx`, 'Dear Bo');
  await app.write(`${DOCS}\\Old\\plan.txt`, 'the plan');
  await app.write('C:\\Users\\Ann\\Pictures\\cat.jpg', 'a cat');
  folder = await setUpBackup(app, async (backupFolder) => {
    // Two earlier copies of the tax file, as two earlier backups would have left them.
    const older = (set) => `${backupFolder}\\Older copies\\${set}\\Documents\\taxes 2024.pdf`;
    await app.write(older('2026-10-01 09.00 AM'), 'taxes, first try');
    await app.write(older('2026-11-01 09.00 AM'), 'taxes, second try');
  });
});
after(async () => {
  await app?.close();
});

const escape = (text) => text.replace(/[\\^$.*+?()[\]{}|]/g, '\\$&');
const go = (id) => page.locator(`nav.side [data-id="${id}"]`).click();

test('Home says the files are protected and lists what was saved', async () => {
  const hero = page.locator('.hero');
  assert.equal(await textOf(hero.locator('.hero-title')), 'Your files are protected');
  // The clocks started at 10:00 AM, so the backup ran this morning and the next one is tonight.
  assert.match(
    await textOf(hero.locator('.hero-line')),
    /^Last backup: Today 1\d:\d\d AM   ·   Next: Today 8:00 PM$/,
  );
  assert.equal(await textOf(hero.locator('.hero-name')), folder.split('\\').pop());
  assert.equal(await textOf(hero.locator('.hero-folder .path')), `On E::  ${folder}`);
  assert.equal(await hero.getByRole('button', { name: 'Eject' }).count(), 1);
  assert.match(await textOf(hero.locator('p.pre')), /^The backup uses \d+ KB   ·   \d+ GB free of \d+ GB$/);

  const recent = page.locator('.card', {
    has: page.getByRole('heading', { name: 'Newest files in your backup' }),
  });
  await recent.locator('.file-row').first().waitFor();
  const names = await recent.locator('.file-name b').allTextContents();
  for (const name of ['taxes 2024.pdf', 'letter.docx', 'plan.txt', 'cat.jpg']) {
    assert.ok(names.includes(name), name);
  }
  assert.match(await textOf(recent.locator('p').first()), /^Your first backup holds \d+ files\./);

  const days = page.locator('.days-card');
  await days.getByText('Backed up on 1 day', { exact: true }).waitFor();
  assert.equal(await days.locator('.day.ok.today').count(), 1);
  assert.equal(await days.locator('.days .day').count(), 30);
  await app.shot('home');
});

test('Find a file: hits after a pause in typing, older copies, getting one back', async () => {
  const box = page.locator('#filefind');
  // With the page's clock held, the pause after the last key is exactly what the test runs.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await box.pressSequentially('t');
  await page.getByText('Type at least 2 letters.').waitFor();
  await box.pressSequentially('ax');
  const searchesStarted = () => page.evaluate(async () => (await import('/parts/findfile.js')).FF.seq);
  const typed = await searchesStarted();
  await page.clock.runFor(249);
  assert.equal(await searchesStarted(), typed, 'searched before a quarter second without a key');
  await page.clock.runFor(1);
  assert.equal(await searchesStarted(), typed + 1);
  await page.clock.resume();
  const card = page.locator('.find-file');
  await card.getByText('1 file found.', { exact: true }).waitFor();
  assert.deepEqual(app.callsOf('find_files').map((c) => c.args), [{ query: 'tax' }]);
  assert.equal(await box.evaluate((input) => input === document.activeElement), true);

  const row = card.locator('.file-row', { hasText: 'taxes 2024.pdf' });
  assert.match(
    await textOf(row.locator('.path')),
    new RegExp(`^${escape(DOCS)} · Changed Today \\d+:\\d\\d [AP]M · 1 KB$`),
  );
  await row.getByRole('button', { name: '2 older copies' }).click();
  const versions = row.locator('.versions .version');
  assert.equal(await versions.count(), 2);
  const hide = row.getByRole('button', { name: 'Hide older copies' });
  assert.equal(await hide.getAttribute('aria-expanded'), 'true');
  // The oldest copy comes back into a new folder on the Desktop, named with the program's local
  // time: New York's, the morning the clocks started.
  await versions.last().getByRole('button', { name: 'Get this copy back' }).click();
  const result = resultNote(page);
  await result.waitFor();
  const { dest } = (await app.call('job_status')).job.result;
  const restored = `${escape(DESKTOP)}\\\\Restored taxes 2024\\.pdf 2026-12-09 1\\d\\.\\d\\d AM`;
  assert.match(dest, new RegExp(`^${restored}$`));
  assert.equal(await textOf(result.locator('.grow')), `Your file is back. It is in ${dest}`);
  assert.equal(await app.read(`${dest}\\taxes 2024.pdf`), 'taxes, first try');

  await result.getByRole('button', { name: 'Open the folder' }).click();
  await until(() => app.callsOf('open_folder').length, 'the open-folder call');
  assert.deepEqual(app.callsOf('open_folder').map((c) => c.args), [{ path: dest }]);
  // The program answers these one at a time in order, so once job_status is back the page has
  // had open_folder's answer too, and would show a failure by now.
  await app.call('job_status');
  assert.equal(await page.locator('.overlay').count(), 0);
  await result.getByRole('button', { name: 'OK' }).click();
  await result.waitFor({ state: 'detached' });
  // The search was sent again after the restore, and its answer is back on screen.
  await card.getByText('1 file found.', { exact: true }).waitFor();
});

test('with the drive pulled out, Home and Get files back say so and search is off', async () => {
  await app.pullOut('E');
  await page.evaluate(async () => (await import('/core/frame.js')).refresh());
  const hero = page.locator('.hero');
  await hero.getByRole('heading', { name: 'E: is not plugged in' }).waitFor();
  assert.equal(
    await textOf(hero.locator('.hero-line')),
    'Plug the drive in. Then click Back up now at the top, or the missed backup starts on its own.',
  );
  assert.equal(await textOf(page.locator('#chip span')), 'Backup drive not plugged in');
  assert.ok(await page.locator('#filefind').isDisabled());
  await page.getByText('Plug the drive in to search your backups.').waitFor();
  assert.equal(await page.locator('.days-card').count(), 1);

  await go('restore');
  const plug = page.locator('main .note', { hasText: 'E: is not plugged in.' });
  assert.equal(
    await textOf(plug.locator('span.grow')),
    'E: is not plugged in. Plug the drive in to see your backup.',
  );
  assert.equal(await page.locator('.crumbs').count(), 0);

  await app.plugIn('E');
  await plug.getByRole('button', { name: 'Check again' }).click();
  await page.locator('.browse-list .item').first().waitFor();
  await go('overview');
  assert.ok(await page.locator('#filefind').isEnabled());
});

test('Get files back walks into a folder and back and restores a folder', async () => {
  await go('restore');
  const crumbs = page.locator('.crumbs .crumb');
  const rootName = folder.split('\\').pop();
  const list = page.locator('.browse-list');
  await list.getByRole('button', { name: 'Documents' }).waitFor();
  assert.deepEqual(await crumbs.allTextContents(), [rootName]);
  assert.equal(await page.getByRole('button', { name: 'Up', exact: true }).count(), 0);
  const olderRow = list.locator('.item', { hasText: 'Older copies' });
  assert.equal(await textOf(olderRow.locator('.small')), 'Earlier copies of changed and deleted files');
  await app.shot('restore');

  await list.getByRole('button', { name: 'Documents' }).click();
  await list.getByText('letter.docx').waitFor();
  assert.deepEqual(await crumbs.allTextContents(), [rootName, 'Documents']);
  await list.getByRole('button', { name: 'Old' }).click();
  await list.getByText('plan.txt').waitFor();
  await page.getByRole('button', { name: 'Up', exact: true }).click();
  await list.getByText('letter.docx').waitFor();
  await crumbs.first().click();
  await list.getByRole('button', { name: 'Older copies' }).click();
  await page.getByText(/^When you change or delete a file on this PC/).waitFor();
  await crumbs.first().click();
  await list.getByRole('button', { name: 'Documents' }).click();
  await list.getByText('letter.docx').waitFor();

  await page.getByRole('button', { name: 'Get this whole folder back' }).click();
  const result = resultNote(page);
  await result.waitFor();
  const { dest, files } = (await app.call('job_status')).job.result;
  assert.equal(files, 3);
  assert.ok(dest.startsWith(`${DESKTOP}\\Restored Documents `), dest);
  assert.equal(await textOf(result.locator('.grow')), `3 files are back. They are in ${dest}`);
  assert.equal(await app.read(`${dest}\\Old\\plan.txt`), 'the plan');
  assert.equal(await app.read(`${dest}\\taxes 2024.pdf`), 'taxes, third try');
  // The job's end opens the backup folder again at its root.
  assert.deepEqual(await crumbs.allTextContents(), [rootName]);
  await result.getByRole('button', { name: 'OK' }).click();
  await result.waitFor({ state: 'detached' });
});

// notes.txt and Notes.txt side by side, as a Linux PC allows: the backup drive keeps only one of
// them, and Home's heading and the panel beside it say so alike.
test('Home and its panel agree on a file the backup could not keep', async () => {
  await go('overview');
  await app.write(`${DOCS}\\notes.txt`, 'lower');
  await app.write(`${DOCS}\\Notes.txt`, 'upper');
  const result = await backUp(app);
  await result.getByRole('button', { name: 'OK' }).click();
  const hero = page.locator('.hero');
  const panel = page.getByRole('complementary', { name: 'What is on this PC' });
  const told = async () => [
    await textOf(hero.locator('.hero-title')),
    await textOf(panel.locator('.scan-sum')),
  ];
  const missed = 'The last backup could not copy 1 file. History lists which, and why.';
  await until(
    async () => (await told())[0] === 'Some files are not in the backup',
    'Home told of the file left out',
  );
  await panel.getByRole('button', { name: /^Folders on this PC/ }).waitFor();
  assert.deepEqual(await told(), [
    'Some files are not in the backup',
    '1 thing needs a look. It is marked below.',
  ]);
  assert.equal(await textOf(hero.locator('.hero-line')), missed);
  const section = panel.locator('.scan-sec', { hasText: 'Folders on this PC' });
  assert.equal(await textOf(section.locator('.count')), '1 needs a look');
  await section.locator('.sec-head').click();
  const line = section.locator('.scan-line.warn');
  assert.equal(await textOf(line.locator('.line-title')), 'Some files are not in the backup');
  await line.locator('.line-head').click();
  assert.equal(await textOf(line.locator('.line-body p')), missed);
  await section.locator('.sec-head').click();

  // With the twin gone, a backup the page does not follow (as a scheduled one) keeps every
  // file: at the overview's next look both say so.
  await rm(app.host(`${DOCS}\\notes.txt`));
  assert.equal((await app.invoke('start_backup')).status, 200);
  await until(async () => !(await app.invoke('job_status')).body.job.running, 'the backup to end');
  // The overview looks again every 30 s of the page's time: time moves on until one look has
  // found the run's record, however late a busy PC writes it.
  await until(async () => {
    await page.clock.runFor(30000);
    return (await told()).join() === 'Your files are protected,Everything found is in the backup.';
  }, 'Home and its panel told all is in the backup');
});

test('History shows a failed run and a run with notes', async () => {
  await go('overview');
  await app.write(`${DOCS}\\locked.docx`, 'held open');
  await app.changePc((pc) => {
    pc.faults = [{ path: `${DOCS}\\locked.docx`, op: 'open', code: 32 }];
  });
  let result = await backUp(app);
  assert.match(await textOf(result), /There is 1 note about this backup, like a file that was open/);
  await result.getByRole('button', { name: 'OK' }).click();
  // Finished, but the open file is not in the backup: Home does not call the files protected.
  const hero = page.locator('.hero');
  await until(
    async () => (await textOf(hero.locator('.hero-title'))) === 'Some files are not in the backup',
    'Home told of the file left out',
  );
  assert.equal(
    await textOf(hero.locator('.hero-line')),
    'The last backup could not copy 1 file. History lists which, and why.',
  );
  assert.equal(await textOf(page.locator('#chip span')), 'Some files not backed up');

  await app.pullOut('E');
  result = await backUp(app);
  const { error } = (await app.call('job_status')).job;
  assert.ok(error);
  assert.equal(plain(await result.locator('.grow').textContent()), error);
  assert.equal(await textOf(page.locator('#chip span')), 'Backup drive not plugged in');
  await result.getByRole('button', { name: 'OK' }).click();
  await app.plugIn('E');
  await app.changePc((pc) => {
    pc.faults = [];
  });

  const runs = await app.call('history');
  const today = page.locator('.days .day.today');
  await until(async () => (await today.getAttribute('class')) === 'day ok today', 'today marked backed up');
  const good = runs.filter((r) => r.ok).length;
  assert.equal(
    await today.getAttribute('title'),
    await page.evaluate(async ([g, b]) => {
      const { shortDate } = await import('/core/schedule.js');
      return `${shortDate(new Date())}: backed up ${g} times, ${b} did not finish`;
    }, [good, runs.length - good]),
  );

  await go('history');
  const rows = page.locator('table.hist tbody tr');
  await rows.first().waitFor();
  assert.equal(await rows.count(), runs.length);
  const failed = rows.first().locator('td');
  assert.equal(await failed.nth(1).locator('.okdot.bad').count(), 1);
  assert.equal(plain(await failed.nth(1).textContent()), error);
  assert.deepEqual((await failed.allTextContents()).slice(2), ['', '', '']);

  const noted = rows.nth(1);
  assert.match(await textOf(noted.locator('td').nth(2)), /^\d+ new, \d+ changed$/);
  const notes = noted.locator('details.notes');
  assert.equal(await notes.getAttribute('open'), null);
  await notes.locator('summary').click();
  await notes.locator('.notes-box').getByText(/locked\.docx: /).waitFor();
});

test('no console errors or policy violations', () => {
  assert.deepEqual(app.pageErrors, []);
});
