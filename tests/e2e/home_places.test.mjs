// Home's status card and its "What is on this PC" panel say only what they know of the backup:
// before a first backup, after one that did not finish, beside files the next backup copies,
// with the drive pulled out or another stick under its name, and after a change of place, when
// Home lists the new place's files and each of them comes back; while the panel's new look is
// built, nothing of the one before shows.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { annPc, startApp } from './harness.mjs';
import { TZ, backUp, resultNote, textOf, until } from './page_helpers.mjs';

const DOCS = 'C:\\Users\\Ann\\Documents';
const ALL_IN = 'Everything found is in the backup.';
const NOTHING_YET = 'Nothing is in the backup yet.';
const NOT_ALL = 'Not everything found is in the backup yet.';
const CANT_TELL = "Can't tell now what is in the backup. The backup place can't be reached.";
const LOOKING = 'Looking through this PC. This takes a few seconds...';

let app;
let page;
let panel;
before(async () => {
  const pc = annPc();
  pc.drives[1].id = 'uuid:backup-stick';
  app = await startApp({ pc, tz: TZ });
  page = app.page;
  await app.write(`${DOCS}\\letter.docx`, 'Dear Bo');
  await app.call('accept_terms', { version: 1 });
  await app.call('set_destination', { root: 'E:\\', kind: 'removable', label: 'Backup (E:)', folder: 'First' });
  const { settings } = await app.call('overview');
  // Only Documents, so the program's own records are not in the backup; backups by hand only.
  await app.call('save_settings', {
    settings: { ...settings, mode: 'pick', picked: ['Documents'], freq: 'manual', setup_done: true },
  });
  await page.reload();
  panel = page.getByRole('complementary', { name: 'What is on this PC' });
  await panel.locator('.scan-sum').waitFor();
});
after(async () => {
  await app?.close();
});

const hero = () => page.locator('.hero');
const summary = () => textOf(panel.locator('.scan-sum'));
const badges = () => panel.locator('.scan-sec .count').allTextContents();

// Reads the overview and the report again, as after a change the page did not make itself.
async function lookAgain() {
  await page.evaluate(async () => (await import('/core/frame.js')).refresh());
  await panel.getByRole('button', { name: 'Look again' }).click();
  await panel.getByRole('button', { name: 'Look again' }).waitFor();
}

// Holds the page's data report calls from now until `release`, as a report that takes long to
// build would: `held` resolves once one is held. The page's other calls go on.
async function holdReports() {
  let release;
  const gate = new Promise((resolve) => {
    release = resolve;
  });
  let arrived;
  const held = new Promise((resolve) => {
    arrived = resolve;
  });
  const passed = [];
  const handler = (route) => {
    if (route.request().postDataJSON().name !== 'data_report') return route.fallback();
    arrived();
    const passing = gate.then(() => route.continue());
    passed.push(passing);
    return passing;
  };
  await page.route('**/call', handler);
  return {
    held,
    release: async () => {
      release();
      await Promise.all(passed);
      await page.unroute('**/call', handler);
    },
  };
}

// While the report of the place shown is built, the panel says only that it looks, and the
// status card tells nothing of what the next backup copies. Asked once a held call shows the
// page has drawn what it asked the report for.
async function looking() {
  assert.equal(await textOf(panel.getByRole('status')), LOOKING);
  assert.equal(await panel.locator('.scan-sum, .scan-sec, .scan-foot').count(), 0);
  assert.equal(await hero().getByText(/backup copies/).count(), 0);
}

async function told(title, panelText) {
  await hero().getByRole('heading', { name: title }).waitFor();
  await until(async () => (await summary()) === panelText, `the panel to say "${panelText}"`);
  assert.ok(!(await badges()).includes('All in the backup'), 'no section is all in the backup');
}

test('before a first backup, and after one that did not finish, nothing is in it yet', async () => {
  await told('No backup has run yet', NOTHING_YET);
  await panel.getByRole('button', { name: /^Folders on this PC/ }).click();
  const docs = panel.locator('.scan-line', { hasText: 'Documents' });
  await docs.locator('.line-head').click();
  assert.match(await textOf(docs.locator('.line-body')), /In the backup\s*Not yet/);

  // A stick too small for the margin the backup keeps free.
  await app.changePc((pc) => Object.assign(pc.drives[1], { total: 200e6, free: 10e6 }));
  const result = await backUp(app);
  await result.getByRole('button', { name: 'OK' }).click();
  await told('The last backup did not finish', NOTHING_YET);
  assert.match(
    await textOf(hero().locator('.hero-line')),
    /^Backup \(E:\) does not have room for this backup\. It needs about \d+ MB more and the drive has 10 MB free\./,
  );
});

test('after a backup all is in it, until a new file waits for the next one', async () => {
  await app.changePc((pc) => Object.assign(pc.drives[1], { total: 256e9, free: 128e9 }));
  // The report made before the backup ("Nothing is in the backup yet.") is not shown beside
  // the finished backup while the new one is built.
  const reports = await holdReports();
  const result = await backUp(app);
  await reports.held;
  await result.getByText(/^Backup finished\./).waitFor();
  await hero().getByRole('heading', { name: 'Your files are protected' }).waitFor();
  try {
    await looking();
  } finally {
    await reports.release();
  }
  await result.getByRole('button', { name: 'OK' }).click();
  await until(async () => (await summary()) === ALL_IN, 'the panel to say all is in the backup');
  assert.deepEqual(await badges(), ['All in the backup']);

  await app.write(`${DOCS}\\film.mp4`, 'a film never backed up');
  await lookAgain();
  await told('Your files are protected', NOT_ALL);
  await hero().getByText(/^The next backup copies 1 file \(/).waitFor();
  assert.deepEqual(await badges(), ['1 in the backup']);
});

test('with the drive pulled out, or another stick under its name, nothing can be told', async () => {
  // The page's next look (the overview, every 30 s of its time) tells the drive gone, and the
  // panel keeps nothing of what it found while the drive was there.
  assert.equal(await hero().getByRole('button', { name: 'Eject' }).count(), 1);
  await app.pullOut('E');
  await page.clock.runFor(30000);
  await told('Backup (E:) is not plugged in', CANT_TELL);
  assert.equal(await hero().getByRole('button', { name: 'Eject' }).count(), 0);
  assert.equal(await hero().locator('.bar').count(), 0);
  const docs = panel.locator('.scan-line', { hasText: 'Documents' });
  assert.match(await textOf(docs.locator('.line-body')), /In the backup\s*Can't tell now/);

  await app.plugIn('F', { label: 'Backup', id: 'uuid:another-stick' });
  await lookAgain();
  const other = 'Another drive named Backup is plugged in, not the one that holds the backup';
  await told(other, CANT_TELL);
  assert.equal(
    await textOf(hero().locator('.hero-line')),
    'Plug in the drive that holds the backup. Then click Back up now at the top.',
  );
  assert.equal(await textOf(page.locator('#chip span')), 'Another drive plugged in');

  await app.pullOut('F');
  await app.plugIn('E');
  await lookAgain();
  await hero().getByRole('heading', { name: 'Your files are protected' }).waitFor();
});

test("after a change of place Home lists that place's files, and each comes back", async () => {
  const recent = page.locator('.card', { has: page.locator('.card-title', { hasText: /saved|Newest/ }) });
  const rows = () => recent.locator('.file-name b').allTextContents();
  const place = (folder) =>
    app.call('set_destination', { root: 'E:\\', kind: 'removable', label: 'Backup (E:)', folder });
  const refresh = () => page.evaluate(async () => (await import('/core/frame.js')).refresh());
  async function getBack(name) {
    await recent.locator('.file-row', { hasText: name }).getByRole('button', { name: 'Get it back' }).click();
    const back = resultNote(page);
    await back.getByText('Your file is back.').waitFor();
    const { dest } = (await app.call('job_status')).job.result;
    await back.getByRole('button', { name: 'OK' }).click();
    return dest;
  }

  await recent.locator('.file-row', { hasText: 'letter.docx' }).waitFor();
  await page.locator('nav.side [data-id="restore"]').click();
  await page.locator('.crumbs .crumb', { hasText: 'First' }).waitFor();
  // Nothing of the first place's report shows while the new place's is built: neither its
  // file the next backup copies nor its sections.
  let reports = await holdReports();
  await place('Second');
  await refresh();
  await page.locator('.crumbs .crumb', { hasText: 'Second' }).waitFor();
  await page.locator('nav.side [data-id="overview"]').click();
  await reports.held;
  await hero().getByRole('heading', { name: 'No backup has run yet' }).waitFor();
  try {
    await looking();
  } finally {
    await reports.release();
  }
  await told('No backup has run yet', NOTHING_YET);
  await hero().getByText(/^The (first|next) backup copies 2 files \(/).waitFor();
  assert.equal(await page.locator('.home-main .file-row').count(), 0);

  const result = await backUp(app);
  await result.getByRole('button', { name: 'OK' }).click();
  await recent.locator('.file-row', { hasText: 'film.mp4' }).waitFor();
  const dest = await getBack('film.mp4');
  assert.equal(await app.read(`${dest}\\film.mp4`), 'a film never backed up');

  // Back at the first place, no job in between: its own files, and they come back. The second
  // place's report, all in the backup, does not stand for the first's.
  reports = await holdReports();
  await place('First');
  await refresh();
  await reports.held;
  try {
    await looking();
  } finally {
    await reports.release();
  }
  await hero().getByText(/^The next backup copies 1 file \(/).waitFor();
  assert.notEqual(await summary(), ALL_IN);
  await until(async () => (await rows()).join() === 'letter.docx', "the first place's files");
  assert.equal(await app.read(`${await getBack('letter.docx')}\\letter.docx`), 'Dear Bo');
});
