// The page and its bridge in a real browser, against the real program.
import assert from 'node:assert/strict';
import { access } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startApp } from './harness.mjs';

let app;
before(async () => {
  app = await startApp();
});
after(async () => {
  await app?.close();
});

test('the page opens through the launch address and shows its frame', async () => {
  assert.equal(new URL(app.page.url()).pathname, '/index.html');
  assert.equal(await app.page.title(), 'Holvanta Backup');
  await app.page.locator('.gate-card').waitFor();
  const images = await app.page.$$eval('img', (all) => all.map((img) => img.naturalWidth));
  assert.deepEqual(images, [1840]);
  const icon = await app.context.request.get(`${app.origin}/icon.png`);
  assert.equal((await icon.body()).readUInt32BE(16), 512);
  assert.deepEqual(app.pageErrors, []);
});

test('the window is handed a file, not the launch code, and the file opens the page', async () => {
  const windowed = await startApp({ window: true });
  try {
    assert.ok(windowed.address.startsWith('file://'), windowed.address);
    assert.ok(!windowed.handed.some((arg) => arg.includes('code=')), windowed.handed.join(' '));
    // Through the file's refresh and the launch answer's, the page has its session.
    assert.equal(new URL(windowed.page.url()).pathname, '/index.html');
    await windowed.page.locator('.gate-card').waitFor();
    assert.equal((await windowed.call('job_status')).job.running, false);
    // The code is traded, and the file that held it is gone.
    await assert.rejects(access(fileURLToPath(windowed.address)), { code: 'ENOENT' });
  } finally {
    await windowed.close();
  }
});

test('job_status answers through the channel; errors reject with their text', async () => {
  const status = await app.call('job_status');
  assert.equal(status.job.running, false);
  assert.deepEqual(status.progress.errors, []);
  await assert.rejects(app.call('no_such'), { message: 'Command no_such not found' });
  await assert.rejects(app.call('pause_job', { on: 'yes' }), {
    message: 'invalid args `on` for command `pause_job`: invalid type: string, expected a boolean',
  });
});

test('six slow calls in flight do not hold up job_status', async () => {
  // The slow calls take a minute; job_status answers long before any of them.
  const seen = await app.page.evaluate(async () => {
    let settled = 0;
    for (let i = 0; i < 6; i++) window.holvanta.invoke('test_wait', { ms: 60000 }).then(() => settled++);
    const status = await window.holvanta.invoke('job_status');
    return { running: status.job.running, settled };
  });
  assert.deepEqual(seen, { running: false, settled: 0 });
});

test('scripts call /invoke with the session; other origins are refused', async () => {
  assert.deepEqual((await app.invoke('job_status')).body, await app.call('job_status'));
  assert.deepEqual(await app.invoke('no_such'), {
    status: 422,
    body: { error: 'Command no_such not found' },
  });
  const port = new URL(app.origin).port;
  const other = await app.context.newPage();
  const response = await other.goto(`http://localhost:${port}/index.html`);
  assert.equal(response.status(), 403);
  await other.close();
});

test('a drive plugged in or pulled out in the description shows at once', async () => {
  const letters = async () => (await app.call('drives')).map((d) => d.letter);
  assert.deepEqual(await letters(), ['C:', 'E:']);
  await app.pullOut('E');
  await app.plugIn('F', { label: 'Stick' });
  assert.deepEqual(await letters(), ['C:', 'F:']);
  await app.plugIn('E');
  assert.deepEqual(await letters(), ['C:', 'E:', 'F:']);
});
