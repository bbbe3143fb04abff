// The page in the words of the system it runs on. The described machine says it stands for this
// Linux PC, so every screen speaks of the system, the file manager, the Trash, the keyring and
// usbmuxd; switched to Windows, each of those texts is Windows' own again.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { annPc, startApp } from './harness.mjs';
import { TZ, dismissToast, plain, setUpBackup, textOf } from './page_helpers.mjs';

// Every word the page's host table may not hold.
const WINDOWS_WORDS = /Windows|File Explorer|Recycle Bin|Microsoft|AppData|iTunes|Apple Devices/;

const IPHONE = {
  id: '\\\\?\\usb#vid_05ac&pid_12a8#00008110001a2b3c4d5e6f70#{6ac27878-a6fa-4155-ba85-f98f491d4f33}',
  host: 'phones/iphone',
  friendly_name: "Ann's iPhone",
  manufacturer: 'Apple Inc.',
  description: 'Apple iPhone',
  model: 'iPhone',
  sharing: false,
};

// What each screen says, by system. Linux first: the program starts on the Linux description.
const WORDS = {
  linux: {
    about: ['Version', 'Updates', 'Terms of Use', 'System', 'System drive', 'Help'],
    cLow:
      'The system drive is nearly full (5.0 GB free). Programs need free room on it to run and to ' +
      'save their files. Empty the Trash or remove large files you no longer need.',
    needLogin: 'nas wants a user name and password. Type the ones for the NAS or PC (not your login on this PC).',
    connectFailed: 'Could not connect to smb://odd/Share (error 1234).',
    remember: 'Remember this login on this PC (kept in the keyring, so backups can log in on their own)',
    open: 'Open in the file manager',
    skipped: ['Temporary files', 'Trash', 'System files', 'Program caches (~/.cache, ~/.local/share)'],
    seen: 'This PC sees the iPhone.',
    software: 'usbmuxd is not running',
    softwareSteps: ['Install usbmuxd', 'Start it', 'Plug the iPhone in again'],
    store: null,
    icloudButtons: [],
    ejectFailed: 'Could not eject the drive. Close any windows showing files on it and try again.',
  },
  windows: {
    about: ['Version', 'Updates', 'Terms of Use', 'Windows', 'Drive C:', 'Help'],
    cLow:
      'Drive C: is nearly full (5.0 GB free). Windows needs free room on C: to copy files that ' +
      'are open. Empty the Recycle Bin or remove large files you no longer need.',
    needLogin:
      'nas wants a user name and password. Type the ones for the NAS or PC (not your Microsoft ' +
      'account, unless it is another Windows PC).',
    connectFailed: 'Windows could not connect to \\\\odd\\Share (error 1234).',
    remember: 'Remember this login on this PC (kept by Windows, so backups can log in on their own)',
    open: 'Open in File Explorer',
    skipped: ['Temporary files', 'Recycle Bin', 'Windows system files', 'Program caches (AppData\\Local)'],
    seen: 'Windows sees the iPhone.',
    software: "Apple's iPhone software is missing",
    softwareSteps: ['Install Apple Devices', 'Restart this PC', 'Plug the iPhone in again'],
    store: 'Get Apple Devices (free)',
    icloudButtons: ['Get iCloud for Windows (free)'],
    ejectFailed: 'Windows could not eject the drive. Close any windows showing files on it and try again.',
  },
};
const SYSTEMS = Object.keys(WORDS);

let app;
let page;
before(async () => {
  const pc = annPc();
  pc.system = 'linux';
  // C: low on room; E: held by a file open on it, so an eject never takes it away.
  Object.assign(pc.drives[0], { total: 100e9, free: 5e9 });
  Object.assign(pc.drives[1], { total: 64e9, free: 60e9, stays: true });
  pc.shares = [
    { root: '\\\\nas\\Backups', host: 'nas', logins: [{ user: 'ann', password: 'pw-of-ann' }] },
    { root: '\\\\odd\\Share', host: 'odd', connect_code: 1234 },
  ];
  app = await startApp({ pc, tz: TZ });
  page = app.page;
  await app.write('C:\\Users\\Ann\\Documents\\letter.txt', 'Dear Bo');
  await mkdir(path.join(app.dir, IPHONE.host, 'Internal Storage'), { recursive: true });
  await setUpBackup(app);
});
after(async () => {
  await app?.close();
});

// Puts the machine on `system` and draws the page from a new overview, on screen `screen`.
async function onSystem(system, screen) {
  await app.changePc((pc) => {
    pc.system = system;
  });
  await page.evaluate(async (id) => {
    const frame = await import('/core/frame.js');
    await frame.refresh();
    frame.go(id);
  }, screen);
}

test('the host table holds every key of the Windows table and names no part of Windows', async () => {
  const found = await page.evaluate(async () => {
    const { SYSTEM_WORDS } = await import('/core/system_words.js');
    // Each text of a table by its place in it; a function is asked with sample words.
    const texts = (value, at = '') => {
      if (typeof value === 'function') return texts(value('iPhone', ' (iPhone 15)'), at);
      if (typeof value === 'string') return [[at, value]];
      if (value && typeof value === 'object') {
        return Object.entries(value).flatMap(([key, v]) => texts(v, `${at}/${key}`));
      }
      return [[at, value]];
    };
    return { windows: texts(SYSTEM_WORDS.windows), linux: texts(SYSTEM_WORDS.linux) };
  });
  const places = (list) => list.map(([at]) => at.replace(/\/\d+(\/\d+)?$/, ''));
  assert.deepEqual([...new Set(places(found.linux))], [...new Set(places(found.windows))]);
  const named = found.linux.filter(([, text]) => WINDOWS_WORDS.test(text ?? ''));
  assert.deepEqual(named, [], 'texts of the host table that name a part of Windows');
  assert.ok(found.windows.some(([, text]) => WINDOWS_WORDS.test(text ?? '')), 'the check can fail');
});

test('Settings names the system and its drive in the words of the system', async () => {
  for (const system of SYSTEMS) {
    await onSystem(system, 'settings');
    const words = WORDS[system];
    const kv = page.locator('main .kv');
    await kv.locator(`:scope > div:text-is("${words.about[3]}")`).waitFor();
    assert.deepEqual((await kv.locator(':scope > div.muted').allTextContents()).map(plain), words.about);
    const fact = (label) => textOf(kv.locator(`:scope > div:text-is("${label}") + div`));
    const name = await fact(words.about[3]);
    assert.equal(name, (await app.call('overview')).pc.windows);
    assert.equal(name.startsWith('Windows'), system === 'windows', name);
    assert.equal(await fact(words.about[4]), '5.0 GB free of 100 GB');
    await app.shot(`system-settings-${system}`);
  }
});

test("Home's warning that the system drive is nearly full", async () => {
  for (const system of SYSTEMS) {
    await onSystem(system, 'overview');
    const warning = page.locator('main .note', { hasText: 'nearly full' });
    await warning.waitFor();
    assert.equal(await textOf(warning), WORDS[system].cLow);
    await app.shot(`system-home-${system}`);
  }
});

test('the network form: a share that wants a login, the login box, a failed connection', async () => {
  for (const system of SYSTEMS) {
    const words = WORDS[system];
    await onSystem(system, 'dest');
    await page.locator('.places .pick', { hasText: 'A network folder' }).click();
    const form = page.locator('.side-panel');
    const address = page.locator('#net-path');
    await address.fill('\\\\nas\\Backups');
    await address.press('Enter');
    await form.locator('.note', { hasText: 'wants a user name and password' }).waitFor();
    assert.equal(await textOf(form.locator('.note')), words.needLogin);
    assert.equal(await textOf(form.locator('.agree')), words.remember);

    await address.fill('\\\\odd\\Share');
    await address.press('Enter');
    await form.locator('.note', { hasText: 'Share (error 1234)' }).waitFor();
    assert.equal(await textOf(form.locator('.note')), words.connectFailed);
    await app.shot(`system-netform-${system}`);
    await form.getByRole('button', { name: 'Cancel' }).click();
  }
});

test('Get files back opens a folder in the file manager of the system', async () => {
  for (const system of SYSTEMS) {
    const words = WORDS[system];
    await onSystem(system, 'restore');
    await page.locator('.browse-list').getByRole('button', { name: 'Documents' }).waitFor();
    await page.getByRole('button', { name: words.open, exact: true }).waitFor();
    const other = WORDS[system === 'linux' ? 'windows' : 'linux'].open;
    assert.equal(await page.getByRole('button', { name: other, exact: true }).count(), 0);
  }
});

test('What to back up lists what is always skipped in the words of the system', async () => {
  for (const system of SYSTEMS) {
    await onSystem(system, 'files');
    const tags = page.locator('.side-panel .tags .tag');
    await tags.first().waitFor();
    assert.deepEqual(await tags.allTextContents(), WORDS[system].skipped);
    await app.shot(`system-files-${system}`);
  }
});

test("an iPhone's steps and its iCloud tab", async () => {
  await app.changePc((pc) => {
    pc.phones = [{ ...IPHONE }];
  });
  const card = page.locator('.phone-card', { has: page.getByRole('heading', { name: "Ann's iPhone" }) });
  for (const system of SYSTEMS) {
    const words = WORDS[system];
    await onSystem(system, 'phones');
    const fix = card.locator('.check-fix');
    await fix.locator('b', { hasText: words.software }).waitFor();
    assert.equal(await textOf(card.locator('.check .small').first()), words.seen);
    assert.deepEqual(await fix.locator('.help-steps > li b').allTextContents(), words.softwareSteps);
    assert.deepEqual(
      await fix.locator('button.primary').allTextContents(),
      words.store ? [words.store] : [],
      'a store button only where there is a store',
    );
    await app.shot(`system-iphone-${system}`);

    const icloud = await page.evaluate(async () => {
      const { phoneDetails } = await import('/parts/phone_details.js');
      const { PH } = await import('/parts/phones.js');
      PH.tab.k = 'icloud';
      const tab = phoneDetails({ key: 'k', name: 'Bo', kind: 'iphone', state: 'ready', info: {} });
      const found = phoneDetails({
        key: 'k',
        name: 'Bo',
        kind: 'iphone',
        state: 'ready',
        info: { icloud_photos: 'C:\\Users\\Ann\\Pictures\\iCloud Photos' },
      });
      delete PH.tab.k;
      return {
        text: tab.querySelector('[role=tabpanel]').textContent,
        buttons: [...tab.querySelectorAll('[role=tabpanel] button')].map((b) => b.textContent),
        found: found.querySelector('[role=tabpanel]').textContent,
      };
    });
    assert.deepEqual(icloud.buttons, words.icloudButtons);
    for (const text of [icloud.text, icloud.found]) {
      assert.equal(/Windows/.test(text), system === 'windows', text);
    }
  }
  await app.changePc((pc) => {
    pc.phones = [];
  });
});

test('an eject that leaves the drive there says so in the words of the system', async () => {
  for (const system of SYSTEMS) {
    await onSystem(system, 'overview');
    await page.locator('.hero').getByRole('button', { name: 'Eject' }).click();
    // The program looks for the drive to go for 10 s before it gives up.
    await page.getByRole('alertdialog').waitFor({ timeout: 60000 });
    await app.shot(`system-eject-${system}`);
    await dismissToast(page, WORDS[system].ejectFailed);
  }
  assert.deepEqual(app.pageErrors, []);
});
