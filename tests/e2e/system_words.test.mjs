// The page in the words of the system it runs on. The described machine says it stands for this
// Linux PC, so every screen speaks of the system, the file manager, the Trash, the keyring and
// usbmuxd, and shows each path as the file manager does; switched to Windows, each of those
// texts and paths is Windows' own again.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { annPc, startApp } from './harness.mjs';
import { TZ, dismissToast, plain, resultNote, setUpBackup, textOf, until } from './page_helpers.mjs';

// Ann's user folder, and the folder her USB drive E: is mounted on.
const HOME = 'C:\\home\\ann';
const STICK = '/media/ann/Backup';
const OTHER_STICK = '/media/ann/NU5_EXFAT';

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
let backupFolder;
before(async () => {
  const pc = annPc();
  pc.system = 'linux';
  // Ann's folders where a Linux PC keeps them: C: is the system's root folder.
  for (const [key, folder] of Object.entries(pc.known_folders)) {
    pc.known_folders[key] = folder.replace('C:\\Users\\Ann', HOME);
  }
  // C: low on room; E: held by a file open on it, so an eject never takes it away.
  Object.assign(pc.drives[0], { total: 100e9, free: 5e9 });
  Object.assign(pc.drives[1], { total: 64e9, free: 60e9, stays: true, mount: STICK });
  pc.drives.push({ letter: 'F', host: 'F', kind: 'removable', label: 'NU5_EXFAT', mount: OTHER_STICK });
  pc.shares = [
    { root: '\\\\nas\\Backups', host: 'nas', logins: [{ user: 'ann', password: 'pw-of-ann' }] },
    { root: '\\\\odd\\Share', host: 'odd', connect_code: 1234 },
  ];
  app = await startApp({ pc, tz: TZ });
  page = app.page;
  await app.write(`${HOME}\\Documents\\letter.txt`, 'Dear Bo');
  await mkdir(path.join(app.dir, IPHONE.host, 'Internal Storage'), { recursive: true });
  await mkdir(path.join(app.dir, 'C', 'srv', 'projects'), { recursive: true });
  backupFolder = await setUpBackup(app);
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
    await form.locator('.note', { hasText: 'connect to' }).waitFor();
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

// A drive letter standing alone ("E:", "(C:)", "C:\"), as no Linux text holds one.
const DRIVE_LETTER = /(?<![\p{L}\p{N}])[A-Za-z]:(?![\p{L}\p{N}/])/u;

test('a path as the file manager shows it, from the overview table of roots', async () => {
  const TABLE = [
    { root: '\\\\nas\\Backups\\', shown: 'smb://nas/Backups' },
    { root: 'E:\\', shown: '/media/ann/NU5_EXFAT' },
    { root: 'C:\\', shown: '/' },
    { root: '*', shown: '/media/ann' },
  ];
  // [Windows path text, its shown form on the Linux PC], each drawn as the page draws text.
  const PATHS = [
    ['C:\\home\\ann\\Documents\\letter.txt', '/home/ann/Documents/letter.txt'],
    ['C:\\', '/'],
    ['c:', '/'],
    ['E:\\', '/media/ann/NU5_EXFAT'],
    ['e:\\Holvanta Backup\\', '/media/ann/NU5_EXFAT/Holvanta Backup'],
    ['\\\\NAS\\backups\\Family', 'smb://nas/Backups/Family'],
    ['\\\\nas\\BackupsOld\\x', 'smb://nas/BackupsOld/x'],
    ['\\\\192.168.1.20\\family', 'smb://192.168.1.20/family'],
    ['\\\\nas', 'smb://nas'],
    ['C:/home/ann/Music', '/home/ann/Music'],
    // A path inside the backup, as a running copy names its file.
    ['Documents\\letter.txt', 'Documents/letter.txt'],
    // A path the back end sends as shown already stays as it is.
    ['/home/ann/Documents', '/home/ann/Documents'],
    ['smb://nas/Backups/Family', 'smb://nas/Backups/Family'],
    // A drive not plugged in now: the back end's folder for drives it has no entry for.
    ['I:\\Holvanta Backup', '/media/ann/Holvanta Backup'],
    // Names in their stored form are themselves again: a colon, a device name.
    ['C:\\home\\ann\\a\uF03Ab.txt', '/home/ann/a:b.txt'],
    ['C:\\home\\ann\\co\uF06E.txt', '/home/ann/con.txt'],
  ];
  const SHORT = [
    ['C:\\home\\ann', '~'],
    ['C:\\home\\ann\\Documents', '~/Documents'],
    ['C:\\home\\annex', '/home/annex'],
  ];
  const LABELS = [
    ['Backup (E:)', 'Backup (/media/ann/NU5_EXFAT)'],
    ['E:', '/media/ann/NU5_EXFAT'],
    ['Drive C:', 'System drive'],
    ['Docs on this PC (C:)', 'Docs on this PC (System drive)'],
    ['Family on nas', 'Family on nas'],
  ];
  const found = await page.evaluate(
    async ({ table, paths, short, labels }) => {
      const { S } = await import('/core/state.js');
      const { shown } = await import('/core/words.js');
      const { shortPath, shownLabel, shownPath } = await import('/core/paths.js');
      const pc = S.ov.pc;
      const all = () => ({
        paths: paths.map(([p]) => shown(shownPath(p))),
        short: short.map(([p]) => shortPath(p)),
        labels: labels.map(([l]) => shownLabel(l)),
      });
      try {
        S.ov.pc = { ...pc, system: 'linux', home: 'C:\\home\\ann', paths: table };
        const linux = all();
        S.ov.pc = { ...pc, system: 'windows', home: 'C:\\home\\ann', paths: [] };
        return { linux, windows: all() };
      } finally {
        S.ov.pc = pc;
      }
    },
    { table: TABLE, paths: PATHS, short: SHORT, labels: LABELS },
  );
  const second = (rows) => rows.map(([, b]) => b);
  assert.deepEqual(found.linux, { paths: second(PATHS), short: second(SHORT), labels: second(LABELS) });
  // On Windows every path and name shows as it is (stored-form names aside).
  const first = (rows) => rows.map(([a]) => a);
  assert.deepEqual(found.windows.short, first(SHORT));
  assert.deepEqual(found.windows.labels, first(LABELS));
  assert.deepEqual(found.windows.paths.slice(0, -2), first(PATHS).slice(0, -2));
});

// Everything the page shows now, with every folded part (History's notes) unfolded: its text,
// and what its boxes hold or offer.
function shownTexts() {
  return page.evaluate(() => {
    for (const details of document.querySelectorAll('details')) details.open = true;
    return [
      document.body.innerText,
      ...[...document.querySelectorAll('input')].flatMap((i) => [i.value, i.placeholder]),
      ...[...document.querySelectorAll('[title], [aria-label]')].flatMap((e) => [
        e.getAttribute('title') ?? '',
        e.getAttribute('aria-label') ?? '',
      ]),
    ];
  });
}

// On Linux no text holds a drive letter or a backslash path; on both, `expected` (by system)
// shows somewhere.
async function checkPaths(system, screen, expected) {
  const texts = await shownTexts();
  if (system === 'linux') {
    const windowsy = texts.filter((t) => DRIVE_LETTER.test(t) || t.includes('\\'));
    assert.deepEqual(
      windowsy.map((t) => t.split('\n').filter((l) => DRIVE_LETTER.test(l) || l.includes('\\'))),
      [],
      `${screen}: lines with a drive letter or a backslash`,
    );
  }
  const flat = (text) => plain(text).replace(/\s+/g, ' ');
  for (const text of expected) {
    assert.ok(
      texts.some((t) => flat(t).includes(flat(text))),
      `${screen} on ${system} shows ${JSON.stringify(text)}`,
    );
  }
  await app.shot(`paths-${screen}-${system}`);
}

test('every screen shows paths as the system does: no drive letter or backslash on Linux', async () => {
  const settings = (await app.call('overview')).settings;
  await app.call('save_settings', { settings: { ...settings, extra: ['C:\\srv\\projects'] } });
  const name = backupFolder.slice(backupFolder.lastIndexOf('\\') + 1);
  const onStick = { linux: `${STICK}/${name}`, windows: backupFolder };
  const home = { linux: '/home/ann', windows: HOME };
  const sep = { linux: '/', windows: '\\' };
  const projects = { linux: '/srv/projects', windows: 'C:\\srv\\projects' };
  for (const system of SYSTEMS) {
    await onSystem(system, 'overview');
    await page.locator('.hero-folder').waitFor();
    // Every section and line of the panel open, with the paths the lines hold.
    await page.locator('.scan-sec').first().waitFor();
    const closed = page.locator('.scan-sec button[aria-expanded="false"]');
    while (await closed.count()) await closed.first().click();
    await checkPaths(system, 'home', [
      `On ${system === 'linux' ? STICK : 'E:'}:  ${onStick[system]}`,
      `${home[system]}${sep[system]}Documents`,
    ]);

    // Find a file: a hit's folder, then the folder a copy comes back into.
    const box = page.locator('#filefind');
    await box.fill('letter');
    const row = page.locator('.find-file .file-row', { hasText: 'letter.txt' });
    await row.waitFor();
    await checkPaths(system, 'findfile', [`${home[system]}${sep[system]}Documents · `]);
    await row.getByRole('button', { name: 'Get it back' }).click();
    const result = resultNote(page);
    await result.waitFor();
    await checkPaths(system, 'restored', [`It is in ${home[system]}${sep[system]}Desktop${sep[system]}`]);
    await result.getByRole('button', { name: 'OK', exact: true }).click();
    await box.fill('');

    await onSystem(system, 'files');
    await page.locator('.side-panel .tags .tag').first().waitFor();
    await page.locator('main .item .path', { hasText: 'projects' }).waitFor();
    await checkPaths(system, 'files', [
      `Your user folder (${system === 'linux' ? '~' : HOME})`,
      `Everything in ${home[system]}, including`,
      projects[system],
      `Copied into ${onStick[system]}`,
    ]);

    await onSystem(system, 'dest');
    const stick = system === 'linux' ? `Backup (${STICK})` : 'Backup (E:)';
    await page.locator('.places .pick', { hasText: stick }).waitFor();
    await checkPaths(system, 'dest', [
      onStick[system],
      system === 'linux' ? 'Like Documents/Backups on this PC' : 'Like Documents\\Backups on this PC',
    ]);
    // Another stick picked: its name and folder, and where the files would go.
    await page.locator('.places .pick', { hasText: 'NU5_EXFAT' }).click();
    const other = { linux: OTHER_STICK, windows: 'F:' };
    const into = { linux: `${OTHER_STICK}/Holvanta Backup `, windows: 'F:\\Holvanta Backup ' };
    await page.locator('#willgo').waitFor();
    await checkPaths(system, 'dest-pick', [
      `Use NU5_EXFAT (${other[system]})`,
      `Your files will be copied into ${into[system]}`,
    ]);
    // The network form offers the address in the system's form and takes it in either form;
    // a refused address comes back into the box as the user reads it.
    await page.locator('.places .pick', { hasText: 'A network folder' }).click();
    const address = page.locator('#net-path');
    await checkPaths(system, 'netform', [system === 'linux' ? 'smb://NAS/Backups/Tolla' : '\\\\NAS\\Backups\\Tolla']);
    const share = { linux: 'smb://odd/Share', windows: '\\\\odd\\Share' };
    for (const typed of Object.values(share)) {
      await address.fill(typed);
      await address.press('Enter');
      await page.locator('.side-panel .note', { hasText: 'connect to' }).waitFor();
      await until(async () => (await address.inputValue()) === share[system], 'the address in the box');
      await address.fill('');
      await page.locator('.side-panel').getByRole('button', { name: 'Connect' }).click();
      await page.locator('.side-panel .note', { hasText: 'Type the address' }).waitFor();
    }
    await checkPaths(system, 'netform-typed', [`like ${system === 'linux' ? 'smb://NAS/Backups' : '\\\\NAS\\Backups'}.`]);
    await page.locator('.side-panel').getByRole('button', { name: 'Cancel' }).click();

    await onSystem(system, 'restore');
    await page.locator('.browse-list .item').first().waitFor();
    await checkPaths(system, 'restore', [name]);

    await onSystem(system, 'history');
    await page.locator('table.hist').waitFor();
    await checkPaths(system, 'history', ['Finished']);
  }
  // What the page sends stays Windows path text on either system.
  const restored = app.callsOf('start_restore').map((c) => c.args.path);
  assert.equal(restored.length, 2);
  assert.ok(restored.every((p) => p.startsWith(`${backupFolder}\\`)), restored.join());
  await app.call('save_settings', { settings });
});

test("History's notes name a file by its path as the system shows it", async () => {
  const locked = `${HOME}\\Documents\\locked.txt`;
  await app.write(locked, 'in use');
  const shownLocked = { linux: '/home/ann/Documents/locked.txt', windows: locked };
  for (const system of SYSTEMS) {
    // A backup on this system that could not copy a file held open. A note keeps the text it
    // was written with, so Linux goes first: no note of a Windows run is there yet.
    await app.changePc((pc) => {
      pc.system = system;
      pc.faults = [{ path: locked, op: 'open', code: 32 }];
    });
    await app.call('start_backup');
    await until(async () => !(await app.call('job_status')).job.running, 'the backup to end');
    await app.call('clear_job');
    await app.changePc((pc) => {
      delete pc.faults;
    });
    await onSystem(system, 'history');
    await page.locator('table.hist details.notes').first().waitFor();
    await checkPaths(system, 'history-notes', [`${shownLocked[system]}: could not be read`]);
  }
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
