// Where it is kept and its network folder form against the real program: picking and naming a
// place in the first-run setup, renaming, the local-drive warning, a share with a login, and
// calls that fail.
import assert from 'node:assert/strict';
import { readdir, readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { annPc, startApp } from './harness.mjs';
import { TZ, backUpHeld, dismissToast, takeRequestErrors, textOf, until } from './page_helpers.mjs';

const PASSWORD = 'Zq81-harbour-Lamp';
const LOCAL_WARN =
  'This folder is on the same drive as your files. If this PC breaks or is stolen, this backup ' +
  'is lost with it. Use it as an extra copy, and keep a USB drive backup too.';

let app;
let page;
// Every reply the page got on its event stream.
const replies = [];
before(async () => {
  const pc = annPc();
  pc.drives.push({ letter: 'F', host: 'F', kind: 'removable', label: 'Travel' });
  const login = { user: 'ann', password: PASSWORD };
  pc.shares = [{ root: '\\\\nas\\Backups', host: 'nas', logins: [login] }];
  app = await startApp({ pc, tz: TZ });
  page = app.page;
  const cdp = await app.context.newCDPSession(page);
  cdp.on('Network.eventSourceMessageReceived', (event) => replies.push(event.data));
  await cdp.send('Network.enable');
  await app.call('accept_terms', { version: 1 });
  await page.reload();
  await page.locator('nav.side').waitFor();
});
after(async () => {
  await app?.close();
});

const panel = () => page.locator('.side-panel');
const row = (title) =>
  page.locator('.places .pick', { has: page.getByText(title, { exact: true }) });

async function setDialog(answer) {
  await app.changePc((pc) => {
    pc.folder_dialog = answer;
  });
}

async function filesUnder(dir) {
  const found = [];
  for (const entry of await readdir(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile()) found.push(path.join(entry.parentPath, entry.name));
  }
  return found;
}

test('first-run setup: pick the USB drive, name the folder, use it, on to When it runs', async () => {
  await page.getByRole('button', { name: 'Set up a backup' }).click();
  // What to back up has its own tests; the setup goes on from its second step.
  await page.evaluate(async () => {
    const { S } = await import('/core/state.js');
    const { go } = await import('/core/frame.js');
    S.setup = 2;
    go('dest');
  });
  await page.getByRole('heading', { name: 'Where to keep the backup' }).waitFor();
  assert.equal(await textOf(page.locator('.step.now')), '2Where to keep it');
  const next = page.getByRole('button', { name: 'Next: when it runs' });
  assert.ok(await next.isDisabled());
  assert.equal(await textOf(panel().locator('h2')), 'Pick a drive');
  assert.ok(await panel().getByRole('button', { name: 'Use this drive' }).isDisabled());

  const usb = row('Backup (E:)');
  assert.match(await textOf(usb.locator('.s')), /^USB drive · \S+ \S+ free of \S+ \S+$/);
  assert.equal(await row('Windows (C:)').count(), 0, 'the system drive is no choice');
  await usb.click();
  await page.locator('.places .pick.on', { hasText: 'Backup (E:)' }).waitFor();
  assert.equal(await textOf(panel().locator('h2')), 'Use Backup (E:)');
  const name = page.locator('#newfolder');
  assert.equal(await name.getAttribute('placeholder'), 'Holvanta Backup 12-09-2026');
  assert.equal(await textOf(page.locator('#willgo')), 'E:\\Holvanta Backup 12-09-2026');
  await name.fill('  Ann backups ');
  assert.equal(await textOf(page.locator('#willgo')), 'E:\\Ann backups');
  await app.shot('dest-pick');

  await panel().getByRole('button', { name: 'Use this drive' }).click();
  await dismissToast(page, 'Your backups go in E:\\Ann backups.');
  assert.ok((await stat(app.host('E:\\Ann backups'))).isDirectory());
  assert.deepEqual(app.callsOf('set_destination').at(-1).args, {
    root: 'E:\\',
    kind: 'removable',
    label: 'Backup (E:)',
    folder: 'Ann backups',
  });
  await panel().getByRole('heading', { name: 'The backup drive' }).waitFor();
  assert.equal(await textOf(panel().locator('b.path')), 'E:\\Ann backups');
  assert.equal(await page.locator('#renamefolder').inputValue(), 'Ann backups');
  assert.match(
    await textOf(page.locator('main > .note.green')),
    /^Backups go to Backup \(E:\) \(\S+ \S+ free\)\.$/,
  );
  for (const title of [
    'Warn me when the backup drive is not plugged in',
    'Safely eject the drive when the backup finishes',
  ]) {
    await panel().getByRole('button', { name: title }).waitFor();
  }
  await app.shot('dest-saved');

  await next.click();
  await page.locator('main[data-screen="schedule"]').waitFor();
  assert.equal(await textOf(page.locator('.step.now')), '3When it runs');
});

test('the switches save at once; the eject note shows only for a timed schedule', async () => {
  await page.locator('nav.side [data-id="dest"]').click();
  const eject = panel().getByRole('button', {
    name: 'Safely eject the drive when the backup finishes',
  });
  assert.equal(await eject.getAttribute('aria-pressed'), 'false');
  await eject.click();
  await page.locator('.switch.on[aria-label^="Safely eject"]').waitFor();
  const saved = app.callsOf('save_settings').at(-1).args.settings;
  assert.equal(saved.eject_after, true);
  const ejectNote = panel().getByText(/^After an eject, Windows only sees the drive again/);
  assert.equal(await ejectNote.count(), saved.freq === 'plugin' || saved.freq === 'manual' ? 0 : 1);
  await eject.click();
  await page.locator('.switch:not(.on)[aria-label^="Safely eject"]').waitFor();
  assert.equal(await ejectNote.count(), 0);
});

test('renaming: blanks alone are no change, an existing name is refused, a new one used', async () => {
  const box = page.locator('#renamefolder');
  const rename = panel().getByRole('button', { name: 'Rename' });
  await box.fill(' Ann backups  ');
  assert.ok(await rename.isDisabled());
  await app.write('E:\\Old backup\\keep.txt', 'keep');
  await box.fill('Old backup');
  await rename.click();
  await panel()
    .locator('.note.red', {
      hasText: 'There is already a folder called E:\\Old backup there. Pick another name.',
    })
    .waitFor();
  assert.equal(await box.inputValue(), 'Old backup', 'the typed name stays');
  assert.ok((await stat(app.host('E:\\Ann backups'))).isDirectory());
  assert.equal(await app.read('E:\\Old backup\\keep.txt'), 'keep');

  await box.fill('Family backup');
  await box.press('Enter');
  await dismissToast(page, 'The backup folder is now E:\\Family backup.');
  await panel().locator('b.path', { hasText: 'E:\\Family backup' }).waitFor();
  assert.equal(await panel().locator('.note.red').count(), 0);
  assert.equal(await box.inputValue(), 'Family backup');
  assert.ok((await stat(app.host('E:\\Family backup'))).isDirectory());
});

test('folders from the dialog: one on C: warns, a USB root is the drive itself', async () => {
  const cases = [
    {
      button: 'A folder in my files',
      answer: 'C:\\Users\\Ann\\Backups',
      start: 'C:\\Users\\Ann',
      title: 'Pick or make a folder in your files for the backup',
      heading: 'Use Backups on this PC (C:)',
      use: 'Use this folder',
      local: true,
    },
    {
      button: 'A folder on a drive',
      answer: 'F:\\',
      start: null,
      title: 'Pick or make a folder for the backup',
      heading: 'Use Travel (F:)',
      use: 'Use this drive',
      local: false,
    },
  ];
  for (const c of cases) {
    await setDialog(c.answer);
    await page.locator('.places .pick', { hasText: c.button }).click();
    await panel().getByRole('heading', { name: c.heading }).waitFor();
    assert.deepEqual(app.callsOf('pick_folder').at(-1).args, { start: c.start, title: c.title });
    await panel().getByRole('button', { name: c.use }).waitFor();
    assert.equal(await panel().getByText(LOCAL_WARN).count(), c.local ? 1 : 0, c.answer);
    const inside = panel().getByRole('button', {
      name: 'Put it inside another folder on this drive',
    });
    assert.equal(await inside.count(), c.local ? 0 : 1, c.answer);
    if (c.local) await app.shot('dest-local');
    else assert.equal(await row('Travel (F:)').getAttribute('class'), 'pick on', 'the drive itself');
  }
  // The drive's root leads the dialog into the drive.
  await setDialog('F:\\Photos backup');
  await panel().getByRole('button', { name: 'Put it inside another folder on this drive' }).click();
  await panel().getByRole('heading', { name: 'Use Photos backup on Travel (F:)' }).waitFor();
  assert.deepEqual(app.callsOf('pick_folder').at(-1).args, {
    start: 'F:\\',
    title: 'Pick or make a folder on Travel (F:)',
  });
  await page.locator('.places .pick.on', { hasText: 'Photos backup on Travel (F:)' }).waitFor();
});

test('network form: need_login, a wrong password, the right one; the password goes nowhere', async () => {
  await page.locator('.places .pick', { hasText: 'A network folder' }).click();
  await panel().getByRole('heading', { name: 'A network folder' }).waitFor();
  const address = page.locator('#net-path');
  await address.press('Enter');
  await panel()
    .getByText('Type the address of the network folder, like \\\\NAS\\Backups.')
    .waitFor();
  assert.equal(app.callsOf('connect_share').length, 0);

  await address.fill('  \\\\nas\\Backups ');
  await address.press('Enter');
  await panel().getByText(/^nas wants a user name and password\./).waitFor();
  const sent = app.callsOf('connect_share').at(-1).args;
  assert.equal(sent.path, '  \\\\nas\\Backups ', 'sent as typed');
  assert.equal(await address.inputValue(), '\\\\nas\\Backups', 'the tidied address');
  const askLink = panel().getByRole('button', { name: 'It needs a user name and password' });
  assert.equal(await askLink.count(), 0);
  const pw = page.locator('#net-pw');
  assert.equal(await pw.getAttribute('type'), 'password');
  assert.equal(await pw.getAttribute('autocomplete'), 'off');
  assert.ok(await panel().getByRole('checkbox').isChecked());

  await page.locator('#net-user').fill('ann');
  await pw.fill('not-the-password');
  await pw.press('Enter');
  await panel()
    .getByText('That user name or password did not work for nas. Check them and try again.')
    .waitFor();
  assert.equal(await page.locator('#net-user').inputValue(), 'ann', 'the typed texts stay');
  await pw.fill(PASSWORD);
  await panel().getByRole('button', { name: 'Connect' }).scrollIntoViewIfNeeded();
  await app.shot('netform');
  await panel().getByRole('button', { name: 'Connect' }).click();

  await panel().getByRole('heading', { name: 'Use Backups on nas' }).waitFor();
  assert.equal(await page.locator('#net-pw').count(), 0);
  await page.locator('.places .pick.on', { hasText: '\\\\nas\\Backups' }).waitFor();
  assert.deepEqual(app.callsOf('connect_share').at(-1).args, {
    path: '\\\\nas\\Backups',
    user: 'ann',
    password: PASSWORD,
    remember: true,
  });
  await panel().getByRole('button', { name: 'Use this folder' }).click();
  await dismissToast(page, 'Your backups go in \\\\nas\\Backups\\Holvanta Backup 12-09-2026.');
  await panel().getByRole('heading', { name: 'The network folder' }).waitFor();
  assert.ok((await stat(path.join(app.dir, 'nas', 'Holvanta Backup 12-09-2026'))).isDirectory());

  // The password went out once per connect_share call and nowhere else.
  const others = app.calls.filter((c) => c.name !== 'connect_share');
  assert.ok(!JSON.stringify(others).includes(PASSWORD));
  assert.ok(replies.some((r) => r.includes('Connected to nas.')), 'the replies were seen');
  assert.ok(!replies.some((r) => r.includes(PASSWORD)));
  assert.ok(!(await page.content()).includes(PASSWORD));
  assert.equal(await page.evaluate(async () => (await import('/core/state.js')).S.net), null);
  for (const file of await filesUnder(app.dir)) {
    if (file === app.pcFile) continue;
    assert.ok(!(await readFile(file)).includes(PASSWORD), file);
  }
});

test('a call that fails clears the busy state and shows its error text', async () => {
  const failing = new Set(['set_destination', 'rename_backup_folder', 'connect_share']);
  await page.route('**/call', (route) =>
    failing.has(route.request().postDataJSON().name)
      ? route.fulfill({ status: 500 })
      : route.continue(),
  );
  const errors = app.pageErrors.length;
  const failed = 'The program refused the call (500).';

  await row('Backup (E:)').click();
  await panel().getByRole('button', { name: 'Use this drive' }).click();
  await panel().locator('.note.red', { hasText: failed }).waitFor();
  assert.equal(await panel().getByText('Setting up the backup folder...').count(), 0);

  await page.locator('.places .pick', { hasText: 'A network folder' }).click();
  await page.locator('#net-path').fill('\\\\nas\\Backups');
  await panel().getByRole('button', { name: 'Connect' }).click();
  await panel().locator('.note.red', { hasText: failed }).waitFor();
  assert.ok(await panel().getByRole('button', { name: 'Connect' }).isEnabled());
  await panel().getByRole('button', { name: 'Cancel' }).click();

  await row('Backups on nas').click();
  await page.locator('#renamefolder').fill('Other name');
  await panel().getByRole('button', { name: 'Rename' }).click();
  await panel().locator('.note.red', { hasText: failed }).waitFor();

  await page.unroute('**/call');
  assert.equal(takeRequestErrors(app, errors, /status of 500/), 3);
  assert.deepEqual(app.pageErrors, []);
});

test('a drive holding a cloud folder is listed; a cloud app drive of its own is not', async () => {
  await app.changePc((pc) => {
    pc.drives.push(
      { letter: 'D', host: 'D', kind: 'fixed', label: 'Data' },
      { letter: 'P', host: 'P', kind: 'fixed', label: 'pCloud Drive' },
    );
    pc.env.OneDrive = 'D:\\OneDrive';
  });
  await app.write('D:\\OneDrive\\notes.txt', 'cloud');
  await app.write('P:\\photo.jpg', 'cloud');
  await page.getByRole('button', { name: 'Look again for drives and cloud storage' }).click();
  const clouds = page.locator('.places .cloud-label ~ .pick .t');
  await until(async () => (await clouds.count()) === 2, 'both cloud folders');
  assert.deepEqual(await clouds.allTextContents(), ['OneDrive', 'pCloud']);
  await row('Data (D:)').waitFor();
  assert.equal(await row('pCloud Drive (P:)').count(), 0);
});

test('the saved place: free space read anew, "Open the backup folder" only while present', async () => {
  await app.changePc((pc) => {
    Object.assign(pc.drives.find((d) => d.letter === 'E'), { total: 64e9, free: 2.1e9 });
  });
  const place = await app.call('set_destination', {
    root: 'E:\\',
    kind: 'removable',
    label: 'Backup (E:)',
    folder: '',
  });
  await page.evaluate(async () => (await import('/core/frame.js')).refresh());
  await row('Backup (E:)').click();
  const open = panel().getByRole('button', { name: 'Open the backup folder' });
  const status = page.locator('main > .note').first();
  const figures = async () => [
    await textOf(row('Backup (E:)').locator('.s')),
    await textOf(status),
  ];
  const shows = (free) => async () =>
    (await figures()).join(' | ') ===
    `USB drive · ${free} free of 64 GB | Backups go to Backup (E:) (${free} free).`;
  const openAgain = async () => {
    await page.locator('nav.side [data-id="overview"]').click();
    await page.locator('nav.side [data-id="dest"]').click();
  };

  // Opened again, the screen reads the drives and the place anew.
  await openAgain();
  await until(shows('2.1 GB'), 'the figures of E:');
  await app.changePc((pc) => {
    pc.drives.find((d) => d.letter === 'E').free = 1.6e9;
  });
  await openAgain();
  await until(shows('1.6 GB'), 'the figures read on opening');

  // A backup's end reads them again while the screen shows.
  await app.write('C:\\Users\\Ann\\Documents\\letter.txt', Buffer.alloc(20_000, 1));
  const seeEnd = await backUpHeld(app);
  await page.locator('nav.side [data-id="dest"]').click();
  await until(
    () => page.evaluate(async () => !(await import('/screens/dest.js')).D.placesLoading),
    'the drives read on opening',
  );
  await app.changePc((pc) => {
    pc.drives.find((d) => d.letter === 'E').free = 1.2e9;
  });
  await seeEnd();
  await until(shows('1.2 GB'), 'the figures read after the backup');
  await app.call('clear_job');

  await open.click();
  await until(() => app.callsOf('open_folder').length, 'the open-folder call');
  assert.deepEqual(app.callsOf('open_folder').at(-1).args, { path: place.folder });
  await app.pullOut('E');
  await openAgain();
  await status.getByText('Backups go to Backup (E:). It is not plugged in right now.').waitFor();
  await panel().getByRole('heading', { name: 'The backup drive' }).waitFor();
  assert.equal(await open.count(), 0);
  await app.plugIn('E');
  await openAgain();
  await open.waitFor();
});
