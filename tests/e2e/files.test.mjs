// What to back up against the real program: the two modes, the folder sizes, extra folders from
// the folder dialog, Find a folder and the estimate on a small backup drive.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { annPc, startApp } from './harness.mjs';
import { TZ, backUpHeld, dismissToast, takeRequestErrors, textOf, until } from './page_helpers.mjs';

const HOME = 'C:\\Users\\Ann';
const MUSIC = `${HOME}\\Music`;
const DIALOG_TITLE = 'Pick a folder on this PC or on one of its drives';

// Ann's PC with a data drive D: and a USB drive E: that has 60 KB free.
function smallDrivePc() {
  const pc = annPc();
  pc.drives = [
    { letter: 'C', host: 'C', kind: 'fixed', label: 'Windows' },
    { letter: 'D', host: 'D', kind: 'fixed', label: 'Data' },
    { letter: 'E', host: 'E', kind: 'removable', label: 'Backup', total: 64_000_000, free: 60_000 },
  ];
  return pc;
}

let app;
let page;
before(async () => {
  app = await startApp({ pc: smallDrivePc(), tz: TZ });
  page = app.page;
  const files = {
    [`${HOME}\\Desktop\\todo.txt`]: 1_000,
    [`${HOME}\\Documents\\report.docx`]: 40_000,
    [`${HOME}\\Documents\\Recipes\\soup.txt`]: 10_000,
    [`${HOME}\\Downloads\\setup.exe`]: 4_000,
    [`${MUSIC}\\song.mp3`]: 3_000,
    [`${HOME}\\Pictures\\cat.jpg`]: 5_000,
    [`${HOME}\\Recipes Box\\cake.txt`]: 1_000,
    [`${HOME}\\Videos\\clip.mp4`]: 2_000,
    ['D:\\Projects\\plan.txt']: 6_000,
    ['D:\\Recipes Old\\pie.txt']: 500,
  };
  for (const [file, bytes] of Object.entries(files)) await app.write(file, Buffer.alloc(bytes, 1));
  await app.call('accept_terms', { version: 1 });
  await page.reload();
  await page.locator('nav.side').waitFor();
  // Counts the calls the page posts, by name, as it posts them.
  await page.evaluate(() => {
    window.posted = {};
    const post = window.fetch;
    window.fetch = (url, init) => {
      if (typeof init?.body === 'string') {
        const { name } = JSON.parse(init.body);
        window.posted[name] = (window.posted[name] ?? 0) + 1;
        window.onPost?.(name);
      }
      return post(url, init);
    };
  });
});
after(async () => {
  await app?.close();
});

const go = (id) => page.locator(`nav.side [data-id="${id}"]`).click();
const choice = (title) => page.locator('button.pick', { hasText: title });
const userList = () => page.locator('.card', { hasText: 'In your user folder' });
const folderRow = (name) => userList().locator('button.item', { hasText: name });
const extraList = () => page.locator('.card', { hasText: 'From C: and other drives' }).locator('.list');
const panel = () => page.locator('.side-panel');
const fit = () => textOf(panel().locator('.fit'));
const estimate = async () => [await textOf(panel().locator('.est')), await textOf(panel().locator('.est + span'))];
const saved = async () => (await app.call('overview')).settings;

// The ticked rows of the folder list, in order.
const ticked = () =>
  userList()
    .locator('button.item[aria-pressed="true"] .grow')
    .allTextContents();

async function allMeasured() {
  await until(
    async () => !(await page.locator('main .sz', { hasText: 'Measuring...' }).count()),
    'every folder to be measured',
  );
}

async function pickInDialog(path) {
  const asked = app.callsOf('pick_folder').length;
  await app.changePc((pc) => {
    pc.folder_dialog = path;
  });
  await page.getByRole('button', { name: 'Add a folder from C: or another drive' }).click();
  await until(() => app.callsOf('pick_folder').length > asked, 'the folder dialog');
}

test('folder sizes: three at a time, each folder once per opening, a failed one not known', async () => {
  const errors = app.pageErrors.length;
  await page.route('**/call', (route) => {
    const { name, args } = route.request().postDataJSON();
    if (name === 'folder_size' && args.path === MUSIC) return route.fulfill({ status: 500 });
    return route.continue();
  });
  // Counts the size calls under way from the page's side: one leaves with its post and is over
  // once its answer (or failure) is stored.
  await page.evaluate(async () => {
    const { F } = await import('/screens/files.js');
    const calls = { now: 0, most: 0 };
    window.sizeCalls = calls;
    window.onPost = (name) => {
      if (name !== 'folder_size') return;
      calls.now += 1;
      calls.most = Math.max(calls.most, calls.now);
    };
    F.sizes = new Proxy(F.sizes, {
      set(sizes, path, value) {
        if (value !== null) calls.now -= 1;
        sizes[path] = value;
        return true;
      },
    });
  });

  await go('files');
  await userList().locator('button.item').first().waitFor();
  await allMeasured();
  await page.unroute('**/call');
  assert.equal(takeRequestErrors(app, errors, /status of 500/), 1);
  assert.equal(await page.evaluate(() => window.sizeCalls.most), 3);
  const sizeOf = async (name) => textOf(folderRow(name).locator('.sz'));
  assert.equal(await sizeOf('Music'), 'Size not known');
  assert.equal(await sizeOf('Documents'), '50 KB · 2 files');
  assert.equal(await sizeOf('Recipes Box'), '1 KB · 1 files');
  // The estimate does not wait for the size that is not known.
  assert.deepEqual(await estimate(), ['63 KB', '7 files']);
  assert.equal(await fit(), 'Pick a drive in the next step.');

  const measured = app.callsOf('folder_size').map((c) => c.args.path);
  assert.deepEqual(measured, (await app.invoke('user_folders')).body.map((f) => f.path));
  // Opened again, the screen measures every folder anew, the one not known among them; the
  // folder list itself is kept.
  await go('overview');
  await go('files');
  await folderRow('Music').locator('.sz', { hasText: '3 KB · 1 files' }).waitFor();
  await allMeasured();
  assert.deepEqual(
    app.callsOf('folder_size').map((c) => c.args.path),
    [...measured, ...measured],
  );
  assert.equal(app.callsOf('user_folders').length, 1);
});

test('"Let me pick folders" ticks the usual folders, and Next leads on to Where it is kept', async () => {
  await page.locator('#hdract').getByRole('button', { name: 'Set up a backup' }).click();
  const usual = ['Desktop', 'Documents', 'Downloads', 'Music', 'Pictures', 'Videos'];
  const next = page.getByRole('button', { name: 'Next: where to keep it' });
  assert.equal(await choice('My whole user folder').getAttribute('aria-pressed'), 'true');
  assert.equal((await ticked()).length, 7);

  await choice('Let me pick folders').click();
  assert.deepEqual(await ticked(), usual);
  await until(async () => (await saved()).mode === 'pick', 'the mode to be saved');
  assert.deepEqual((await saved()).picked, usual);

  // Unticked one by one, nothing is left to back up; choosing the mode again ticks them again.
  for (const name of usual) await folderRow(name).click();
  assert.deepEqual(await ticked(), []);
  assert.ok(await next.isDisabled());
  await choice('Let me pick folders').click();
  assert.deepEqual(await ticked(), usual);

  // The whole user folder ticks every row and a click changes nothing; the picks are kept.
  await choice('My whole user folder').click();
  await folderRow('Recipes Box').click();
  assert.equal((await ticked()).length, 7);
  assert.equal(await userList().locator('button.item.locked').count(), 7);
  await choice('Let me pick folders').click();
  await folderRow('Documents').click();
  await folderRow('Recipes Box').click();
  assert.deepEqual(await ticked(), ['Desktop', 'Downloads', 'Music', 'Pictures', 'Recipes Box', 'Videos']);
  await until(async () => (await saved()).picked.length === 6, 'the picks to be saved');
  assert.deepEqual((await saved()).picked, ['Desktop', 'Downloads', 'Music', 'Pictures', 'Videos', 'Recipes Box']);

  await next.click();
  assert.equal(await page.locator('main').getAttribute('data-screen'), 'dest');
  assert.deepEqual(
    await page.locator('.steps .step').evaluateAll((all) => all.map((s) => s.className)),
    ['step done', 'step now', 'step'],
  );
  await page.getByRole('button', { name: 'Back', exact: true }).click();
  assert.equal(await page.locator('main').getAttribute('data-screen'), 'files');
  assert.ok(await next.isEnabled());
});

test('a folder from the dialog is added, removed, and added back without measuring it again', async () => {
  // What the dialog may give that is not taken, in mode "all".
  await choice('My whole user folder').click();
  const refused = [
    [
      "::{20D04FE0-3AEA-1069-A2D8-08002B30309D}\\Ann's phone",
      'That is not a folder on this PC. To back up a phone, use the Phones page.',
    ],
    [`${HOME}\\Documents\\Recipes`, 'That folder is already in your user folder, so it is backed up.'],
  ];
  for (const [path, text] of refused) {
    await pickInDialog(path);
    await dismissToast(page, text);
  }
  assert.deepEqual(app.callsOf('pick_folder').map((c) => c.args), refused.map(() => ({ title: DIALOG_TITLE })));
  await choice('Let me pick folders').click();
  await extraList().getByText(/^Nothing added yet\./).waitFor();

  const row = (path) => extraList().locator('.item', { hasText: path });
  await pickInDialog('D:\\Projects');
  await row('D:\\Projects').locator('.sz', { hasText: '6 KB' }).waitFor();
  await until(async () => (await saved()).extra.includes('D:\\Projects'), 'the extra folder to be saved');
  const measured = app.callsOf('folder_size').length;

  await row('D:\\Projects').getByRole('button', { name: 'Remove' }).click();
  await extraList().getByText(/^Nothing added yet\./).waitFor();
  await until(async () => !(await saved()).extra.length, 'the removal to be saved');

  await pickInDialog('D:\\Projects');
  assert.equal(await textOf(row('D:\\Projects').locator('.sz')), '6 KB');
  // A network folder is a folder of this PC too.
  await pickInDialog('\\\\NAS\\Share\\Folder');
  await row('\\\\NAS\\Share\\Folder').waitFor();
  await until(async () => (await saved()).extra.length === 2, 'both extra folders to be saved');
  assert.deepEqual((await saved()).extra, ['D:\\Projects', '\\\\NAS\\Share\\Folder']);
  assert.deepEqual(
    app.callsOf('folder_size').slice(measured).map((c) => c.args.path),
    ['\\\\NAS\\Share\\Folder'],
  );
  await row('\\\\NAS\\Share\\Folder').getByRole('button', { name: 'Remove' }).click();
  await row('\\\\NAS\\Share\\Folder').waitFor({ state: 'detached' });
});

test('Find a folder searches after a 350 ms pause and adds what it finds', async () => {
  const box = page.locator('#find');
  const card = page.locator('.find-folder');
  const searches = () => page.evaluate(() => window.posted.find_folders ?? 0);
  await card.getByText('Looks in your user folder first, then the rest of this PC.').waitFor();
  // With the page's clock held, the pause after the last key is exactly what the test runs.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await box.pressSequentially('r');
  await page.clock.runFor(350);
  await card.getByText('Type at least 2 letters.').waitFor();
  await box.pressSequentially('ecipes');
  await page.clock.runFor(349);
  assert.equal(await searches(), 0, 'searched before 350 ms without a key');
  await page.clock.runFor(1);
  assert.equal(await searches(), 1);
  await page.clock.resume();
  await card.getByText('3 folders found.', { exact: true }).waitFor();
  assert.deepEqual(app.callsOf('find_folders').map((c) => c.args), [{ query: 'recipes' }]);
  assert.equal(await box.evaluate((input) => input === document.activeElement), true);

  const found = (path) => card.locator('.found', { hasText: path });
  const act = async (path) => textOf(found(path).locator('.sz, .btn').first());
  const top = found(`${HOME}\\Recipes Box`);
  const inDocs = `${HOME}\\Documents\\Recipes`;
  // Mode "pick", Documents not ticked, Recipes Box ticked.
  assert.equal(await act(`${HOME}\\Recipes Box`), 'Added');
  assert.equal(await act(inDocs), 'Add');
  await top.getByRole('button', { name: 'Remove' }).click();
  assert.equal(await folderRow('Recipes Box').getAttribute('aria-pressed'), 'false');
  await top.getByRole('button', { name: 'Add' }).click();
  assert.equal(await folderRow('Recipes Box').getAttribute('aria-pressed'), 'true');
  await folderRow('Documents').click();
  assert.equal(await act(inDocs), 'Backed up with Documents');

  await found('D:\\Recipes Old').getByRole('button', { name: 'Add' }).click();
  await extraList().locator('.item', { hasText: 'D:\\Recipes Old' }).locator('.sz', { hasText: '1 KB' }).waitFor();
  assert.equal(await act('D:\\Recipes Old'), 'Added');
  await found('D:\\Recipes Old').getByRole('button', { name: 'Remove' }).click();
  await extraList().locator('.item', { hasText: 'D:\\Recipes Old' }).waitFor({ state: 'detached' });

  await choice('My whole user folder').click();
  assert.equal(await act(`${HOME}\\Recipes Box`), 'Already backed up');
  assert.equal(await act(inDocs), 'Already backed up');
  assert.equal(await act('D:\\Recipes Old'), 'Add');
  await app.shot('files-find');

  // The answer stays when the user leaves and comes back.
  await go('overview');
  await go('files');
  await card.getByText('3 folders found.', { exact: true }).waitFor();
  await box.press('Escape');
  await card.getByText('Looks in your user folder first, then the rest of this PC.').waitFor();
  assert.equal(await card.locator('.found').count(), 0);
});

test('the estimate counts each folder once and says whether it fits on a small drive', async () => {
  const place = await app.call('set_destination', {
    root: 'E:\\',
    kind: 'removable',
    label: 'Backup (E:)',
    folder: '',
  });
  const { settings } = await app.call('overview');
  await app.call('save_settings', {
    settings: {
      ...settings,
      mode: 'pick',
      picked: ['Desktop', 'Downloads', 'Pictures', 'Videos'],
      extra: ['D:\\Projects'],
    },
  });
  await page.evaluate(async () => (await import('/core/frame.js')).refresh());
  await allMeasured();
  assert.deepEqual(await estimate(), ['18 KB', '5 files']);
  assert.equal(await fit(), 'Fits on Backup (E:) with 42 KB to spare.');
  assert.equal(await textOf(panel().locator('p.path')), `Copied into ${place.folder}`);

  await choice('My whole user folder').click();
  assert.deepEqual(await estimate(), ['72 KB', '9 files']);
  assert.equal(await fit(), 'Too big for Backup (E:): it has 60 KB free. Pick fewer folders or a bigger drive.');

  // Folders inside chosen ones, and the same folder in other letters, are listed but not counted.
  const extra = ['D:\\Projects', `${HOME}\\Documents\\Recipes`, 'd:\\PROJECTS', 'D:\\Projects\\Sub'];
  await app.call('save_settings', { settings: { ...(await saved()), extra } });
  await page.evaluate(async () => (await import('/core/frame.js')).refresh());
  assert.equal(await extraList().locator('.item').count(), 4);
  await allMeasured();
  assert.deepEqual(await estimate(), ['72 KB', '9 files']);
  await app.shot('files');
  await page.locator('main').evaluate((main) => main.scrollTo(0, main.scrollHeight));
  await app.shot('files-extra');

  await app.pullOut('E');
  await page.evaluate(async () => (await import('/core/frame.js')).refresh());
  assert.equal(await fit(), 'Backup (E:) is not plugged in.');
  await app.plugIn('E');
});

test('sizes and free space are read again on each opening and after each backup', async () => {
  await app.changePc((pc) => {
    Object.assign(pc.drives.find((d) => d.letter === 'E'), { total: 64e9, free: 2e9 });
  });
  await app.write(`${HOME}\\Documents\\letter.txt`, Buffer.alloc(20_000, 1));
  await go('overview');
  await go('files');
  await allMeasured();
  assert.deepEqual(await estimate(), ['92 KB', '10 files']);
  await until(
    async () => (await fit()) === 'Fits on Backup (E:) with 2.0 GB to spare.',
    'the new room',
  );

  // A folder that grows while the backup runs, the screen open, counts once the backup ends.
  const seeEnd = await backUpHeld(app);
  await go('files');
  await allMeasured();
  assert.deepEqual(await estimate(), ['92 KB', '10 files']);
  await app.write(`${HOME}\\Documents\\more.txt`, Buffer.alloc(8_000, 1));
  await seeEnd();
  await until(
    async () => (await estimate()).join(' · ') === '100 KB · 11 files',
    'the sizes measured anew',
  );
  await app.call('clear_job');
});

test('no console errors or policy violations', () => {
  assert.deepEqual(app.pageErrors, []);
});
