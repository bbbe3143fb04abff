// Where it is kept with the backup stick away and another stick of the same name mounted on its
// folder: the list shows that stick once, as another drive, and the screen says what Home says.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { annPc, startApp } from './harness.mjs';
import { TZ, textOf, until } from './page_helpers.mjs';

const FOLDER = '/media/ann/NU7_EXT4';
const TITLE = `NU7_EXT4 (${FOLDER})`;
const OTHER = 'Another drive named NU7_EXT4 is plugged in, not the one that holds the backup.';

let app;
let page;
before(async () => {
  const pc = annPc();
  pc.system = 'linux';
  Object.assign(pc.drives[1], { label: 'NU7_EXT4', id: 'uuid:backup-stick', mount: FOLDER });
  app = await startApp({ pc, tz: TZ });
  page = app.page;
  await app.call('accept_terms', { version: 1 });
  await app.call('set_destination', { root: 'E:\\', kind: 'removable', label: 'NU7_EXT4 (E:)', folder: '' });
  const { settings } = await app.call('overview');
  await app.call('save_settings', { settings: { ...settings, freq: 'manual', setup_done: true } });
  await page.reload();
  await page.locator('nav.side').waitFor();
});
after(async () => {
  await app?.close();
});

test('a look-alike stick on the backup stick\'s folder is listed once, as another drive', async () => {
  await app.pullOut('E');
  await app.plugIn('F', { label: 'NU7_EXT4', id: 'uuid:look-alike', mount: FOLDER });
  await page.evaluate(async () => (await import('/core/frame.js')).refresh());
  await page.locator('.hero').getByRole('heading', { name: OTHER.replace(/\.$/, '') }).waitFor();

  await page.locator('nav.side [data-id="dest"]').click();
  const rows = page.locator('.places .pick', { has: page.getByText(TITLE, { exact: true }) });
  await until(async () => (await rows.locator('.s').allTextContents()).join() === OTHER, 'the row marked');
  assert.equal(await rows.count(), 1);
  assert.equal(await rows.getAttribute('aria-pressed'), 'false', 'the look-alike is not the place');
  const status = page.locator('.note', { hasText: 'Backups go to' });
  assert.equal(await textOf(status), `Backups go to ${TITLE}. ${OTHER}`);
});
