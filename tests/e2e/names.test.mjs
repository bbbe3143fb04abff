// Names that Windows cannot hold as they are ("back\slash.txt" on the host) reach the page in
// their stored form, each such character carried as U+F000 plus the character. The page shows
// the real characters wherever it shows a name, and hands the stored form back.
import assert from 'node:assert/strict';
import { mkdir, readdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { annPc, startApp } from './harness.mjs';
import { TZ, resultNote, setUpBackup, textOf, until } from './page_helpers.mjs';

const DOCS = 'C:\\Users\\Ann\\Documents';
// The stored form of a host name with "\", ":", "?" or a final dot in it.
const stored = (name) =>
  name.replace(/[\\:?]|\.$/g, (c) => String.fromCharCode(0xf000 + c.charCodeAt(0)));

// A Linux name that is no UTF-8 text: "caf" + byte E9 + ".txt".
const CAFE = Buffer.from([0x63, 0x61, 0x66, 0xe9, 0x2e, 0x74, 0x78, 0x74]);

let app;
let page;
let folder;
before(async () => {
  const pc = annPc();
  pc.faults = [{ path: `${DOCS}\\${stored('what?.txt')}`, op: 'open', code: 32 }];
  pc.drives[1].windows_names = true; // the backup drive is a stick made for Windows
  app = await startApp({ pc, tz: TZ });
  page = app.page;
  const docs = path.join(app.dir, 'C', 'Users', 'Ann', 'Documents');
  await mkdir(path.join(docs, 'a:b'), { recursive: true });
  for (const name of ['back\\slash.txt', 'dot.', 'what?.txt', 'a:b/c.txt', 'con.txt']) {
    await writeFile(path.join(docs, name), name);
  }
  await writeFile(Buffer.concat([Buffer.from(`${docs}/`), CAFE]), 'café');
  folder = await setUpBackup(app);
});
after(async () => {
  await app?.close();
});

const go = (id) => page.locator(`nav.side [data-id="${id}"]`).click();
const rows = () => page.locator('.browse-list .item');

test('Get files back shows the real names and asks for the stored ones', async () => {
  await go('restore');
  await page.getByRole('button', { name: 'Documents', exact: true }).click();
  await rows().filter({ hasText: 'dot.' }).waitFor();
  assert.deepEqual(
    (await rows().locator('.grow > :first-child').allTextContents()).sort(),
    ['a:b', 'back\\slash.txt', 'caf\uFFFD.txt', 'con.txt', 'dot.'],
  );

  await page.getByRole('button', { name: 'a:b', exact: true }).click();
  await rows().filter({ hasText: 'c.txt' }).waitFor();
  assert.equal(await textOf(page.locator('.crumbs button').last()), 'a:b');
  assert.equal(app.callsOf('browse').at(-1).args.path, `${folder}\\Documents\\${stored('a:b')}`);

  await page.getByRole('button', { name: 'Up', exact: true }).click();
  await rows()
    .filter({ hasText: 'back\\slash.txt' })
    .getByRole('button', { name: 'Get it back' })
    .click();
  const result = resultNote(page);
  await result.waitFor();
  assert.deepEqual(app.callsOf('start_restore').at(-1).args, {
    path: `${folder}\\Documents\\${stored('back\\slash.txt')}`,
    name: stored('back\\slash.txt'),
    into: null,
  });
  assert.match(
    await textOf(result),
    /^Your file is back\. It is in C:\\Users\\Ann\\Desktop\\Restored back\\slash\.txt /,
  );
  // The restore found the file by its stored name and put it back under its real one.
  const desktop = path.join(app.dir, 'C', 'Users', 'Ann', 'Desktop');
  const [restored] = await readdir(desktop);
  assert.deepEqual(await readdir(path.join(desktop, restored)), ['back\\slash.txt']);
  await result.getByRole('button', { name: 'OK' }).click();
});

test('a name that is no text and a device name come back as they were', async () => {
  // Host names as bytes, written in hex: a name that is no UTF-8 has no string of its own.
  const namesIn = async (dir) =>
    (await readdir(dir, { encoding: 'buffer' })).map((n) => n.toString('hex'));
  const desktop = Buffer.from(path.join(app.dir, 'C', 'Users', 'Ann', 'Desktop'));
  const before = await namesIn(desktop);
  for (const name of ['caf\uFFFD.txt', 'con.txt']) {
    await go('restore');
    await page.getByRole('button', { name: 'Documents', exact: true }).click();
    await rows().filter({ hasText: name }).getByRole('button', { name: 'Get it back' }).click();
    const result = resultNote(page);
    await result.waitFor();
    assert.match(await textOf(result), new RegExp(`Restored ${name} `));
    await result.getByRole('button', { name: 'OK' }).click();
  }
  const restored = [];
  for (const made of (await namesIn(desktop)).filter((n) => !before.includes(n))) {
    const folder = Buffer.concat([desktop, Buffer.from('/'), Buffer.from(made, 'hex')]);
    restored.push(...(await namesIn(folder)));
  }
  assert.deepEqual(restored.sort(), [
    CAFE.toString('hex'),
    Buffer.from('con.txt').toString('hex'),
  ]);
});

test('found and recent files and the notes of a backup show the real names', async () => {
  await go('overview');
  const recent = page.locator('.card', { hasText: 'Newest files in your backup' });
  await recent.locator('.file-row').first().waitFor();
  assert.ok((await recent.locator('.file-name b').allTextContents()).includes('dot.'));
  await page.locator('#filefind').fill('slash');
  const found = page.locator('.find-file .file-name b');
  await until(
    async () => (await found.allTextContents()).join() === 'back\\slash.txt',
    'the found file',
  );

  await go('history');
  await page.locator('details.notes summary').click();
  assert.equal(
    await textOf(page.locator('.notes-box div')),
    `${DOCS}\\what?.txt: could not be read, it may be open in a program (The process cannot ` +
      'access the file because it is being used by another process. (os error 32)).',
  );
});

test('no console errors or policy violations', () => {
  assert.deepEqual(app.pageErrors, []);
});
