// Settings against the real program: the facts, the update line in every state of the
// updater (set through a test-only command), the check button's answer, and the Terms of Use.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { START, startApp } from './harness.mjs';
import { TZ, plain, textOf } from './page_helpers.mjs';

let app;
let page;
before(async () => {
  app = await startApp({ tz: TZ });
  page = app.page;
  await app.call('accept_terms', { version: 1 });
  await page.reload();
  await page.locator('nav.side [data-id="settings"]').click();
});
after(async () => {
  await app?.close();
});

const facts = () => page.locator('main .kv');
const fact = (label) => facts().locator(`:scope > div:text-is("${label}") + div`);
const updateLine = () => textOf(fact('Updates'));
const checkButton = () => page.getByRole('button', { name: /^Check(ing\.\.\.| for updates now)$/ });
const showStatus = async (status) => {
  await app.call('test_set_update_status', { status });
  await page.evaluate(async () => (await import('/core/frame.js')).refresh());
};

test('About lists the program, the Terms of Use, Windows, drive C: and help', async () => {
  await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
  const ov = await app.call('overview');
  assert.deepEqual(
    (await facts().locator(':scope > div.muted').allTextContents()).map(plain),
    ['Version', 'Updates', 'Terms of Use', 'Windows', 'Drive C:', 'Help'],
  );
  assert.equal(await textOf(fact('Version')), '0.2.7 (test version)');
  assert.equal(await updateLine(), 'Checks holvanta.com a few times a day');
  assert.equal(await textOf(fact('Terms of Use')), 'Version 1 (agreed). Read them');
  assert.equal(await textOf(fact('Windows')), ov.pc.windows);
  assert.match(await textOf(fact('Drive C:')), /^\d+(\.\d+)? [KMGT]B free of \d+(\.\d+)? [KMGT]B$/);
  assert.equal(await textOf(fact('Help')), 'Email Holvanta at support@holvanta.com');
  await page
    .getByText('Updates install on their own (they are required). A backup that is running always finishes first.')
    .waitFor();
  assert.ok(await checkButton().isEnabled());
  await app.shot('settings');
});

test('the update line and the button follow each state of the updater', async () => {
  const s = START / 1000;
  const hour = 3600;
  // [status, line, button enabled]; the page's clock reads about 10:00 AM in New York.
  const cases = [
    [{ state: 'checking' }, 'Checking now...', false],
    [{ state: 'current', checked_at: s - hour }, 'Up to date (checked today 9:00 AM)', true],
    [{ state: 'current', checked_at: s - 19 * hour }, 'Up to date (checked yesterday 3:00 PM)', true],
    [{ state: 'current', checked_at: s - 8 * 24 * hour - hour }, 'Up to date (checked Dec 1, 9:00 AM)', true],
    [{ state: 'current' }, 'Up to date', true],
    [{ state: 'downloading', version: '0.3.0' }, 'Downloading version 0.3.0...', false],
    [{ state: 'waiting', version: '0.3.0' }, 'Version 0.3.0 installs when the current backup finishes', false],
    [{ state: 'installing', version: '0.3.0' }, 'Installing version 0.3.0...', false],
    [
      { state: 'error', message: 'The update server could not be reached' },
      'The update server could not be reached. It tries again later.',
      true,
    ],
    [{ state: 'error' }, 'Could not check for updates. It tries again later.', true],
    [{ state: 'paused' }, '', true],
    [{}, 'Checks holvanta.com a few times a day', true],
  ];
  for (const [status, line, enabled] of cases) {
    await showStatus(status);
    assert.equal(await updateLine(), line, JSON.stringify(status));
    assert.equal(await checkButton().isEnabled(), enabled, JSON.stringify(status));
    if (status.state === 'waiting') await app.shot('settings-waiting');
  }
});

test('"Check for updates now" shows that it checks, then the status it answers', async () => {
  await showStatus({ state: 'current', checked_at: START / 1000 - 3600 });
  // The call is held until the button has been seen checking.
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  await page.route('**/call', async (route) => {
    if (route.request().postDataJSON().name === 'check_updates_now') await held;
    await route.continue();
  });
  await checkButton().click();
  assert.equal(await textOf(checkButton()), 'Checking...');
  assert.ok(await checkButton().isDisabled());
  release();

  // A described machine without "updates" checks nothing: the answer is the status as it was.
  await checkButton().getByText('Check for updates now').waitFor();
  await page.unroute('**/call');
  assert.equal(await textOf(checkButton()), 'Check for updates now');
  assert.ok(await checkButton().isEnabled());
  assert.equal(await updateLine(), 'Up to date (checked today 9:00 AM)');
});

test('"Read them" opens the Terms of Use', async () => {
  await fact('Terms of Use').getByRole('button', { name: 'Read them' }).click();
  const dialog = page.getByRole('dialog', { name: 'Holvanta Backup Terms of Use' });
  assert.equal(
    plain(await dialog.locator('.terms-text p').first().textContent()),
    'Version 1 · Last updated November 27, 2026',
  );
  await dialog.getByRole('button', { name: 'Close' }).click();
  await dialog.waitFor({ state: 'detached' });
});

test('no console errors or policy violations', () => {
  assert.deepEqual(app.pageErrors, []);
});
