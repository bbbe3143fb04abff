// Home's "What is on this PC" panel against the real program: the data report of Ann's PC,
// where only Documents is picked, with her mail, a second drive and a file kept only online.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { rm } from 'node:fs/promises';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import { annPc, startApp } from './harness.mjs';
import {
  SETTINGS_FILE,
  TZ,
  dismissToast,
  plain,
  setUpBackup,
  takeRequestErrors,
  textOf,
  until,
} from './page_helpers.mjs';

const ANN = 'C:\\Users\\Ann';
// The attribute bit of a file kept only in the cloud, as the program stores it on the host.
const OFFLINE = '4096';

let app;
let page;
let panel;
before(async () => {
  const pc = annPc();
  pc.drives.push({ letter: 'D', host: 'D', kind: 'fixed', label: 'Data' });
  app = await startApp({ pc, tz: TZ });
  page = app.page;
  await app.write(`${ANN}\\Documents\\letter.docx`, 'Dear Bo');
  await app.write(`${ANN}\\Documents\\old scan.pdf`, 'kept in the cloud');
  await promisify(execFile)('setfattr', [
    '-n',
    'user.holvanta.attributes',
    '-v',
    OFFLINE,
    app.host(`${ANN}\\Documents\\old scan.pdf`),
  ]);
  await app.write(`${ANN}\\Pictures\\cat.jpg`, 'a cat');
  await app.write(`${ANN}\\Music\\song.mp3`, 'la la');
  await app.write(`${ANN}\\AppData\\Roaming\\Thunderbird\\Profiles\\ann.default\\prefs.js`, '{}');
  await app.write('D:\\Photos\\beach.jpg', 'sand');
  await app.write('D:\\Games\\save.dat', 'level 3');
  await setUpBackup(app, async () => {
    const { settings } = await app.call('overview');
    await app.call('save_settings', {
      settings: { ...settings, mode: 'pick', picked: ['Documents'], cloud_fetch: false },
    });
  });
  panel = page.getByRole('complementary', { name: 'What is on this PC' });
});
after(async () => {
  await app?.close();
});

const summary = () => textOf(panel.locator('.scan-sum'));
const section = (title) => panel.locator('.scan-sec', { has: page.locator('.sec-title', { hasText: title }) });
const line = (title) => panel.locator('.scan-line', { has: page.locator('.line-title', { hasText: title }) });
const dotOf = (title) => line(title).locator('.dot').getAttribute('class');
const settingsFile = async () => JSON.parse(await app.read(SETTINGS_FILE));

// The calls the page made from the `from`-th on, once a call of our own has been answered: the
// program answers in order, so the page's calls made before ours have all been seen by then.
async function callsSince(from) {
  await app.call('job_status');
  return app.calls.slice(from).filter((c) => c.name !== 'job_status');
}

test('the panel opens closed, counts what needs a look and leaves the mail out', async () => {
  await panel.locator('.scan-sum').waitFor();
  assert.deepEqual(app.callsOf('data_report')[0].args, { force: false });
  // Pictures, Music, the file kept only online and drive D:; Thunderbird's mail is not counted.
  assert.equal(await summary(), '4 things need a look. They are marked below.');
  assert.equal(await panel.locator('.scan-sum.warn').count(), 1);
  const heads = panel.locator('.sec-head');
  assert.deepEqual(await heads.locator('.sec-title').allTextContents(), [
    'Folders on this PC',
    'Phones',
    'Other drives',
    'Not on this PC',
  ]);
  for (const head of await heads.all()) assert.equal(await head.getAttribute('aria-expanded'), 'false');
  assert.equal(await panel.locator('.scan-line').count(), 0);
  const badge = (title) => section(title).locator('.count');
  assert.equal(await textOf(badge('Folders on this PC')), '3 need a look');
  assert.equal(await textOf(badge('Other drives')), '1 needs a look');
  // Sections of information only carry no badge.
  assert.equal(await badge('Phones').count(), 0);
  assert.equal(await badge('Not on this PC').count(), 0);
  assert.equal(await panel.locator('.scan-sec.has-warn').count(), 2);
  assert.doesNotMatch(await panel.textContent(), /Thunderbird/);
  assert.match(plain(await panel.locator('.scan-foot').textContent()), /^Last looked: Today 1\d:\d\d AMLook again$/);

  await heads.filter({ hasText: 'Folders on this PC' }).click();
  const pc = section('Folders on this PC');
  assert.equal(await pc.locator('.sec-head').getAttribute('aria-expanded'), 'true');
  assert.deepEqual(await pc.locator('.line-title').allTextContents(), [
    'Documents',
    'Pictures',
    'Music',
    'Files kept only online',
  ]);
  // A warn line offers its fix without being opened; a line in the backup offers none.
  assert.equal(await line('Pictures').getByRole('button', { name: 'Add it' }).count(), 1);
  assert.equal(await line('Files kept only online').getByRole('button', { name: 'Copy them too' }).count(), 1);
  assert.equal(await line('Documents').locator('.line-act').count(), 0);
  assert.match(await dotOf('Documents'), /\bok\b/);
  assert.match(await dotOf('Pictures'), /\bwarn\b/);
  await app.shot('home-panel-first');

  const docs = line('Documents');
  await docs.locator('button.line-head').click();
  assert.equal(await docs.locator('button.line-head').getAttribute('aria-expanded'), 'true');
  const facts = await docs.locator('.facts dt').allTextContents();
  assert.ok(facts.includes('In the backup') && facts.includes('Only online'), facts.join());
  assert.equal(await textOf(docs.locator('.line-body .path')), `${ANN}\\Documents`);
  await docs.getByRole('button', { name: 'Open' }).click();
  await until(() => app.callsOf('open_folder').length, 'the open-folder call');
  assert.deepEqual(app.callsOf('open_folder')[0].args, { path: `${ANN}\\Documents` });

  // A line with nothing more to tell does not open and, without a fix, has no button.
  await heads.filter({ hasText: 'Phones' }).click();
  const phone = line('No phone plugged in');
  assert.equal(await phone.locator('div.line-head').count(), 1);
  assert.equal(await phone.getByRole('button').count(), 0);
});

test('"Add it" puts the folder in the backup, then the overview and the report are read again', async () => {
  const from = app.calls.length;
  await line('Pictures').getByRole('button', { name: 'Add it' }).click();
  await dismissToast(page, 'Added. It is copied with the next backup.');
  assert.ok((await settingsFile()).picked.includes('Pictures'));
  // Picked, and not in the backup until the next backup copies it.
  await until(async () => /\binfo\b/.test(await dotOf('Pictures')), 'Pictures picked');
  assert.equal(await line('Pictures').getByRole('button', { name: 'Add it' }).count(), 0);
  assert.equal(await summary(), '3 things need a look. They are marked below.');
  const calls = await callsSince(from);
  assert.deepEqual(
    calls.map((c) => c.name),
    ['report_add_folder', 'overview', 'data_report'],
  );
  assert.deepEqual(calls[0].args, { path: `${ANN}\\Pictures` });
  assert.deepEqual(calls[2].args, { force: true });
  // What was open stays open across the new report.
  assert.equal(await section('Folders on this PC').locator('.sec-head').getAttribute('aria-expanded'), 'true');
  assert.equal(await line('Documents').locator('button.line-head').getAttribute('aria-expanded'), 'true');
});

test('"Copy them too" lets the backup download files kept only online', async () => {
  await line('Files kept only online').getByRole('button', { name: 'Copy them too' }).click();
  await dismissToast(page, 'The next backup copies them too.');
  assert.equal((await settingsFile()).cloud_fetch, true);
  await line('Files kept only online').waitFor({ state: 'detached' });
  assert.equal(await summary(), '2 things need a look. They are marked below.');
  assert.equal(app.callsOf('set_cloud_fetch').length, 1);
  assert.deepEqual(app.callsOf('set_cloud_fetch')[0].args, { on: true });
});

test('a fix that fails says why and reads nothing again', async () => {
  await rm(app.host(`${ANN}\\Music`), { recursive: true });
  const from = app.calls.length;
  await line('Music').getByRole('button', { name: 'Add it' }).click();
  await dismissToast(page, 'That folder is not there any more.');
  assert.deepEqual(
    (await callsSince(from)).map((c) => c.name),
    ['report_add_folder'],
  );
  assert.doesNotMatch(JSON.stringify(await settingsFile()), /Music/);
});

test('"Look again" twice quickly sends one call and shows the new report', async () => {
  const before = app.callsOf('data_report').length;
  // Both clicks land before the first answer; the second meets the call on its way.
  const shown = await page.evaluate(() => {
    const link = () => [...document.querySelectorAll('.scan-foot button')].pop();
    const first = link();
    first.click();
    first.click();
    return { text: link().textContent, disabled: link().disabled };
  });
  assert.deepEqual(shown, { text: 'Looking...', disabled: true });
  await panel.getByRole('button', { name: 'Look again' }).waitFor();
  assert.equal(app.callsOf('data_report').length, before + 1);
  assert.deepEqual(app.callsOf('data_report').at(-1).args, { force: true });
  // Music was taken away from the PC.
  assert.equal(await line('Music').count(), 0);
  assert.equal(await summary(), '1 thing needs a look. It is marked below.');
});

test('a report that cannot be read shows only its error, and "Try again" reads it', async () => {
  const errorsFrom = app.pageErrors.length;
  await page.route('**/call', (route) =>
    route.request().postDataJSON().name === 'data_report' ? route.fulfill({ status: 500 }) : route.fallback(),
  );
  await panel.getByRole('button', { name: 'Look again' }).click();
  const alert = panel.getByRole('alert');
  await alert.waitFor();
  assert.equal(await textOf(alert.locator('span.grow')), 'The program refused the call (500).');
  assert.equal(await panel.locator('.scan-sum, .scan-sec, .scan-foot').count(), 0);
  await page.unroute('**/call');
  takeRequestErrors(app, errorsFrom, /status of 500/);

  const before = app.callsOf('data_report').length;
  await alert.getByRole('button', { name: 'Try again' }).click();
  await panel.getByRole('button', { name: 'Look again' }).waitFor();
  assert.equal(await panel.getByRole('alert').count(), 0);
  assert.equal(await summary(), '1 thing needs a look. It is marked below.');
  assert.deepEqual(app.callsOf('data_report').slice(before).map((c) => c.args), [{ force: true }]);
});

test('the live phone list gives the phone lines in place of the report', async () => {
  // The page's clock stands still, so no watch replaces the list set here.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  const copied = Math.floor(app.now() / 1000) - 3600;
  const run = (fields = {}) => ({
    files: 0,
    kept: 0,
    media: 0,
    oldest: '',
    newest: '',
    on_phone_files: 0,
    on_phone_bytes: 0,
    storage_total: 0,
    storage_free: 0,
    problem: '',
    errors: [],
    ...fields,
  });
  const last = run({ files: 1234, media: 1234, oldest: '2024-03', newest: '2024-07' });
  // Whole phone list entries, as the `phones` command gives them.
  const phone = (name, state, fields = {}) => ({
    key: name,
    name,
    kind: name.startsWith('iPhone') ? 'iphone' : 'android',
    state,
    plugged: state !== 'away',
    on: false,
    last_ok: 0,
    folder: '',
    last: run(),
    info: {
      brand: name.startsWith('iPhone') ? 'apple' : 'samsung',
      model: name,
      model_code: '',
      os: '',
      connector: 'USB-C',
      fast_usb: false,
      apple_service: false,
      apple_driver: false,
      apple_reached: false,
      trusted: -1,
      look: null,
      on_drive_files: 0,
      on_drive_bytes: 0,
      icloud_photos: '',
    },
    ...fields,
  });
  // Set once no list is being read, so no answer on its way replaces it.
  const setList = (list) =>
    until(
      () =>
        page.evaluate(async (l) => {
          const { PH } = await import('/parts/phones.js');
          if (PH.looking) return false;
          PH.list = l;
          (await import('/core/frame.js')).renderShell();
          return true;
        }, list),
      'the phone list to be set',
    );
  await setList([
    phone('Galaxy S23', 'ready'),
    phone('Pixel 8', 'ready', { last_ok: copied, last, folder: 'E:\\Phones\\Pixel 8' }),
    phone('Moto G', 'ready', { on: true, last_ok: copied, last }),
    phone('iPhone 13', 'away', { last_ok: copied, last, folder: 'E:\\Phones\\iPhone 13' }),
    phone('iPhone 11', 'away'),
    phone('Galaxy A5', 'needs_ok'),
    phone('Nokia', 'not_sharing'),
  ]);
  const phones = section('Phones');
  const rows = await phones.locator('.scan-line').evaluateAll((els) =>
    els.map((el) => [
      el.querySelector('.line-title').textContent,
      el.querySelector('.dot').className,
      el.querySelector('.line-texts .muted').textContent.replace(/\d+:\d\d\s?[AP]M/, 'T'),
      el.querySelector('.line-act')?.textContent ?? '',
    ]),
  );
  assert.deepEqual(rows, [
    ['Galaxy S23', 'dot warn', 'Plugged in · photos not backed up yet', 'Back it up'],
    ['Pixel 8', 'dot ok', 'Plugged in · last copied Today T', ''],
    ['Moto G', 'dot ok', 'Plugged in · photos backed up', ''],
    ['iPhone 13', 'dot info', 'Not plugged in · last copied Today T', ''],
    ['iPhone 11', 'dot info', 'Not plugged in', ''],
    ['Galaxy A5', 'dot warn', 'Plugged in · waiting for your OK on the phone', 'Show me how'],
    ['Nokia', 'dot warn', 'Plugged in · only charging: switch it to File transfer', 'Show me how'],
  ]);
  assert.equal(await textOf(phones.locator('.count')), '3 need a look');
  assert.equal(await summary(), '4 things need a look. They are marked below.');

  const away = line('iPhone 13');
  await away.locator('button.line-head').click();
  const facts = await away.locator('.facts').evaluate((dl) =>
    [...dl.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent]),
  );
  assert.deepEqual(facts.map(([label]) => label), ['Photos and videos', 'Last copied', 'Taken', 'Saved in']);
  assert.deepEqual(facts[0], ['Photos and videos', '1,234']);
  assert.deepEqual(facts[2], ['Taken', 'March 2024 to July 2024']);
  assert.equal(await textOf(away.locator('.line-body .path')), 'E:\\Phones\\iPhone 13');
  // A phone never copied has nothing to open.
  assert.equal(await line('iPhone 11').locator('button.line-head').count(), 0);

  const setPhone = app.callsOf('set_phone').length;
  await line('Galaxy S23').getByRole('button', { name: 'Back it up' }).click();
  await page.locator('main[data-screen="phones"]').waitFor();
  assert.equal(app.callsOf('set_phone').length, setPhone);
  await page.locator('nav.side [data-id="overview"]').click();

  await setList([]);
  assert.deepEqual(await phones.locator('.line-title').allTextContents(), ['No phone plugged in']);
  assert.equal(await textOf(phones.locator('.line-texts .muted')), 'Plug one in with its charging cable');
  assert.equal(await phones.getByRole('button').count(), 1); // the section's own head
  await page.clock.resume();
});

test('a look at Home with the panel open', async () => {
  for (const title of ['Folders on this PC', 'Other drives']) {
    const head = section(title).locator('.sec-head');
    if ((await head.getAttribute('aria-expanded')) === 'false') await head.click();
  }
  await line('Data (D:)').locator('button.line-head').click();
  assert.match(await textOf(line('Data (D:)').locator('.facts')), /FoldersGames, Photos/);
  await app.shot('home-panel');
  // Scrolled down, Home keeps the panel in view.
  const top = async () => (await panel.boundingBox()).y;
  const before = await top();
  await page.locator('main').evaluate((main) => {
    main.scrollTop = main.scrollHeight;
  });
  assert.ok(await page.locator('main').evaluate((main) => main.scrollTop > 100), 'Home scrolls');
  assert.ok(Math.abs((await top()) - before) < 30, `the panel moved from ${before} to ${await top()}`);
  await app.shot('home-panel-scrolled');
});

test('no console errors or policy violations', () => {
  assert.deepEqual(app.pageErrors, []);
});
