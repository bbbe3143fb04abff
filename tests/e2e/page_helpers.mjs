// Steps the page tests share.
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';

export const TZ = 'America/New_York';

// Where the program keeps Ann's settings on the described machine.
export const SETTINGS_FILE = 'C:\\Users\\Ann\\AppData\\Roaming\\Holvanta Backup\\settings.json';

// The platform may put a narrow blank before AM and PM.
export const plain = (text) => text.replace(/[\u202f\u00a0]/g, ' ').trim();

export async function textOf(locator) {
  return plain(await locator.textContent());
}

// Waits until `probe` gives a truthy value and returns it.
export async function until(probe, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// Agrees to the Terms of Use, keeps the backup on E:, backs up once and marks the setup done,
// as a user who went through the first-run steps would have; then opens the page anew. The
// backup runs before the setup counts as done: the program's scheduler starts a missed backup
// once the setup is done, and after this one it has none to start. `beforeBackup` gets the
// backup folder before the backup runs.
export async function setUpBackup(app, beforeBackup = async () => {}) {
  await app.call('accept_terms', { version: 1 });
  const place = await app.call('set_destination', {
    root: 'E:\\',
    kind: 'removable',
    label: 'E:',
    folder: '',
  });
  await beforeBackup(place.folder);
  await app.call('start_backup');
  const { job } = await until(async () => {
    const status = await app.call('job_status');
    return !status.job.running && status;
  }, 'the first backup to end');
  if (job.error) throw new Error(`the first backup failed: ${job.error}`);
  await app.call('clear_job');
  const { settings } = await app.call('overview');
  await app.call('save_settings', { settings: { ...settings, setup_done: true } });
  await app.page.reload();
  await app.page.locator('nav.side').waitFor();
  return place.folder;
}

// Clicks the header's "Back up now" and waits for the finished job's note, which it returns.
export async function backUp(app) {
  const { page } = app;
  await page.locator('#hdract').getByRole('button', { name: 'Back up now' }).click();
  const result = resultNote(page);
  await result.waitFor();
  return result;
}

// Starts a backup as "Back up now" does (also before the setup is done) and keeps the page from
// seeing it end: the page's clock is held first, so that the status poll that follows the start
// waits once it has seen the backup running, and the copy is slowed down so that it has. The
// returned function lets the copy run at full speed, waits for the backup to end and lets the
// page's clock run again; until then the page takes the backup for running, whatever screen a
// test opens. The backup needs a file of 20 KB or more to copy.
export async function backUpHeld(app) {
  const { page } = app;
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await app.setCopyRate(5_000);
  await page.evaluate(() => {
    import('/core/jobs.js').then((jobs) => jobs.backUpNow());
  });
  await page.locator('#runstrip, #runcard').waitFor();
  return async () => {
    await app.setCopyRate(0);
    await until(
      async () => !(await app.invoke('job_status')).body.job.running,
      'the backup to end',
    );
    await page.clock.resume();
  };
}

// Clicks the message's OK after checking its text.
export async function dismissToast(page, text) {
  const dialog = page.getByRole('alertdialog');
  assert.equal(await textOf(dialog.locator('p')), text);
  await dialog.getByRole('button', { name: 'OK' }).click();
  await dialog.waitFor({ state: 'detached' });
}

// The note of a finished job, the one with "OK".
export function resultNote(page) {
  return page.locator('main .note').filter({ has: page.getByRole('button', { name: 'OK', exact: true }) });
}

// Takes the console errors logged since `from` out of the list, after checking that each is
// the browser's own line about a request a test made fail on purpose.
export function takeRequestErrors(app, from, pattern) {
  const made = app.pageErrors.splice(from);
  for (const line of made) {
    if (!pattern.test(line)) throw new Error(`unexpected console error: ${line}`);
  }
  return made.length;
}
