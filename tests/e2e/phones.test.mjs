// The Phones screen against the real program, with phones plugged into the described machine:
// the connection steps as a phone moves through its states, the thanks note, the store button,
// a copy with its progress and result, a phone that shows no photos, and the automatic copy.
import assert from 'node:assert/strict';
import { mkdir, readdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startApp } from './harness.mjs';
import { SETTINGS_FILE, TZ, plain, setUpBackup, textOf, until } from './page_helpers.mjs';

const STORAGE = 'Internal shared storage';

// Portable-device ids as Windows gives them, one per phone.
const deviceId = (vidPid, serial) => `\\\\?\\usb#${vidPid}#${serial}#{6ac27878-a6fa-4155-ba85-f98f491d4f33}`;

const GALAXY = {
  id: deviceId('vid_04e8&pid_6860', 'r5ct20abcde'),
  host: 'phones/galaxy',
  friendly_name: 'Galaxy S23',
  manufacturer: 'Samsung',
  model: 'SM-S911B',
  serial: 'R5CT20ABCDE',
  sharing: false,
};
const IPHONE = {
  id: deviceId('vid_05ac&pid_12a8', '00008110001a2b3c4d5e6f70'),
  host: 'phones/iphone',
  friendly_name: "Ann's iPhone",
  manufacturer: 'Apple Inc.',
  description: 'Apple iPhone',
  model: 'iPhone',
  sharing: false,
};
const PIXEL = {
  id: deviceId('vid_18d1&pid_4ee7', '0a1b2c3d'),
  host: 'phones/pixel',
  friendly_name: 'Pixel 8',
  manufacturer: 'Google',
  model: 'Pixel 8',
  serial: '0A1B2C3D',
};
// Plugged in and sharing, but its camera folder is empty.
const MOTO = {
  id: deviceId('vid_22b8&pid_2e82', 'zy22abcdef'),
  host: 'phones/moto',
  friendly_name: 'moto g54',
  manufacturer: 'Motorola',
  model: 'moto g54',
  serial: 'ZY22ABCDEF',
};
const PIXEL_PHOTOS = ['PXL_20261101_090000.jpg', 'PXL_20261102_090000.jpg', 'PXL_20261103_090000.mp4'];

let app;
let page;
let folder; // the backup folder on E:
before(async () => {
  app = await startApp({ tz: TZ });
  page = app.page;
  for (const name of PIXEL_PHOTOS) await phoneFile(PIXEL, `DCIM/Camera/${name}`, 'x'.repeat(20000));
  await mkdir(path.join(app.dir, MOTO.host, STORAGE, 'DCIM', 'Camera'), { recursive: true });
  await phoneFile(GALAXY, 'DCIM/Camera/20261201_101010.jpg', 'y'.repeat(5000));
  await mkdir(path.join(app.dir, IPHONE.host, 'Internal Storage'), { recursive: true });
  folder = await setUpBackup(app);
  await page.locator('nav.side [data-id="phones"]').click();
});
after(async () => {
  await app?.close();
});

async function phoneFile(phone, rel, content) {
  const file = path.join(app.dir, phone.host, STORAGE, ...rel.split('/'));
  await mkdir(path.dirname(file), { recursive: true });
  await writeFile(file, content);
}

// Plugs in exactly these phones (and USB devices that only charge).
const plug = (phones, usb = []) =>
  app.changePc((pc) => {
    pc.phones = phones.map((p) => ({ ...p }));
    pc.usb_devices = usb;
  });

const card = (name) => page.locator('.phone-card', { has: page.getByRole('heading', { name, exact: true }) });
const fixBox = (name) => card(name).locator('.check-fix');
const stepTitles = (locator) => locator.locator('.help-steps > li b').allTextContents();
const checkStates = (name) => card(name).locator('.check').evaluateAll((all) => all.map((c) => c.className));
const watchIdle = () =>
  until(() => page.evaluate(async () => !(await import('/parts/phones.js')).PH.looking), 'the phone list read');

test('a Samsung that only charges shows its steps; once it shares, the page thanks the user', async () => {
  await plug([], ['USB\\VID_04E8&PID_6860\\R5CT20ABCDE']);
  const charging = card('Samsung phone');
  await charging.waitFor();
  assert.equal(await textOf(charging.locator('.badge')), 'Only charging');
  const badge = page.locator('nav.side [data-id="phones"] .navbadge');
  assert.equal(await textOf(badge), '!');
  assert.equal(await badge.getAttribute('title'), 'A phone needs a step from you');
  const fix = fixBox('Samsung phone');
  assert.equal(await textOf(fix.locator('b').first()), 'Switch it from Charging to File transfer');
  assert.match(await textOf(fix), /Do this on the phone \(Samsung Galaxy\):/);
  assert.deepEqual(await stepTitles(fix), [
    'Unlock the phone',
    'Swipe down from the top of the screen',
    'Tap the USB message',
    'Switch it from Charging to "Transferring files"',
  ]);
  assert.equal(await charging.locator('.switch').count(), 0, 'a phone that only charges has no switch');
  assert.ok(await charging.getByRole('button', { name: 'Back up this phone now' }).isDisabled());
  await charging.getByText('Do the step above first. The button wakes up when the phone allows this PC.').waitFor();
  assert.deepEqual(await checkStates('Samsung phone'), ['check ok', 'check bad now', 'check wait', 'check wait']);

  // Switched to file transfer, the phone waits for the user's OK on its screen.
  await plug([GALAXY]);
  const galaxy = card('Galaxy S23');
  await galaxy.locator('.badge', { hasText: 'Waiting for your OK' }).waitFor();
  assert.equal(await card('Samsung phone').count(), 0);
  assert.deepEqual(await stepTitles(fixBox('Galaxy S23')), ['Unlock the phone', 'Tap Allow']);
  await galaxy.getByRole('button', { name: 'Still not working? Tips' }).click();
  assert.deepEqual(await fixBox('Galaxy S23').locator('.tips li').allTextContents(), [
    'Samsung phones ask again each time they are plugged in. Do these steps each time.',
    'Some cheap cables only charge. If "Transferring files" is not offered, try the cable that came with the phone.',
  ]);
  assert.equal(await galaxy.locator('.note.green').count(), 0);

  // Allowed: the next read, at most 3 s later on this screen, shows the thanks note.
  await watchIdle();
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 50));
  await app.changePc((pc) => {
    pc.phones[0].sharing = true;
  });
  await watchIdle();
  await page.clock.runFor(3000);
  const thanks = galaxy.locator('.note.green');
  await thanks.waitFor();
  assert.equal(
    await textOf(thanks),
    'Thanks. Galaxy S23 now shares its photos with this PC. Click Back up this phone now to copy them.',
  );
  assert.equal(await textOf(galaxy.locator('.badge')), 'Ready');
  assert.equal(await galaxy.locator('.check-fix').count(), 0);
  await galaxy.locator('.checks-ok').waitFor();
  // Two minutes on, the note is gone at the next drawing.
  await page.clock.runFor(120000);
  await galaxy.getByRole('button', { name: 'Show the steps' }).click();
  await galaxy.getByRole('button', { name: 'Hide the steps' }).waitFor();
  assert.equal(await galaxy.locator('.note.green').count(), 0);
  await page.clock.resume();
});

test('an iPhone on a PC without Apple\'s driver offers Apple Devices from the Store', async () => {
  await plug([IPHONE]);
  const iphone = card("Ann's iPhone");
  await iphone.locator('.badge', { hasText: 'Waiting for your OK' }).waitFor();
  const fix = fixBox("Ann's iPhone");
  assert.equal(await textOf(fix.locator('b').first()), "Apple's iPhone software is missing");
  assert.deepEqual(await checkStates("Ann's iPhone"), ['check ok', 'check bad now', 'check wait', 'check wait']);
  const details = await iphone.locator('.check .small').allTextContents();
  assert.deepEqual(details.slice(2), ['After the step above.', 'After the steps above.']);
  assert.equal(await fix.getByRole('button', { name: 'Still not working? Tips' }).count(), 0);
  await fix.getByRole('button', { name: 'Get Apple Devices (free)' }).click();
  await until(() => app.callsOf('open_store').length, 'the store call');
  assert.deepEqual(app.callsOf('open_store').map((c) => c.args), [{ app: 'apple-devices' }]);

  // With the driver there, the step to do is the iPhone's trust.
  await app.changePc((pc) => {
    pc.apple_driver = true;
  });
  await fix.getByText('The iPhone has not allowed this PC yet', { exact: true }).waitFor();
  assert.deepEqual(await stepTitles(fix), ['Unlock the iPhone', 'Tap Trust', 'Type your passcode']);
  assert.equal(await page.locator('.overlay').count(), 0, 'no failure shown');
  await app.changePc((pc) => {
    delete pc.apple_driver;
  });
});

test('"Back up this phone now" shows the copy in the card, then its counts; the photos are on the drive', async () => {
  await plug([PIXEL]);
  const pixel = card('Pixel 8');
  await pixel.locator('.checks-ok', { hasText: 'Connected: all 4 steps done' }).waitFor();
  const count = plain(await pixel.locator('.checks-ok .small').textContent());
  assert.equal(count, '3 photos and videos (60 KB) on the phone.');
  const badge = page.locator('nav.side [data-id="phones"] .navbadge');
  assert.equal(await textOf(badge), '!', 'a ready phone never copied needs a step');

  await app.setCopyRate(8000);
  await pixel.getByRole('button', { name: 'Back up this phone now' }).click();
  await pixel.locator('#runcard').waitFor();
  assert.equal(await page.locator('#runstrip').count(), 0, 'no strip beside the card');
  await app.setCopyRate(0);
  const done = pixel.locator('.note.phone-done');
  await done.waitFor();
  assert.equal(await textOf(done.locator('b').first()), 'Done. Pixel 8 is backed up.');
  assert.match(await textOf(done), /3 photos and videos copied this time \(60 KB\)\./);
  assert.match(await textOf(done), /All 3 of its photos and videos are in this folder:/);
  const saved = await textOf(done.locator('.path'));
  assert.ok(saved.startsWith(`${folder}\\Phones\\`), saved);
  const copied = await readdir(app.host(saved), { recursive: true });
  for (const name of PIXEL_PHOTOS) assert.ok(copied.some((f) => f.endsWith(name)), `${name} in ${copied}`);

  await done.getByRole('button', { name: 'OK' }).click();
  await done.waitFor({ state: 'detached' });
  await until(async () => (await textOf(badge)) === '', 'the badge to clear once the phone is copied');
  // Its first copy remembered the phone, to be copied by itself from now on.
  const automatic = pixel.getByRole('button', { name: 'Copy new photos from Pixel 8 by itself when it is plugged in' });
  assert.equal(await automatic.getAttribute('aria-pressed'), 'true');
});

test('a phone that shows no photos gives the steps to try', async () => {
  await plug([MOTO]);
  const moto = card('moto g54');
  const fix = fixBox('moto g54');
  await fix.getByText('The phone shows this PC no photos.').waitFor();
  assert.equal(await textOf(fix.locator('b').first()), 'Photos visible to this PC');
  assert.deepEqual(await stepTitles(fix), [
    'Unlock it and keep the screen on',
    'Check it is still on File transfer',
    'Look again',
  ]);
  assert.equal(await fix.locator('.linkbtn').count(), 0, 'no tips');

  await moto.getByRole('button', { name: 'Back up this phone now' }).click();
  // The copy looks at the phone nine times, 5 s apart, before it gives up.
  const fail = moto.locator('.note.phone-fail');
  await fail.waitFor({ timeout: 120000 });
  assert.match(await textOf(fail), /did not show any photos/);
  await fail.getByText('What to try', { exact: true }).waitFor();
  assert.deepEqual(await stepTitles(fail), ['Switch it from Charging to File transfer', 'Look in File Explorer']);
  await fail.getByRole('button', { name: 'OK' }).click();
  await fail.waitFor({ state: 'detached' });
});

test('the automatic-copy switch writes the setting; an away phone switched off leaves the list', async () => {
  const sharing = { ...GALAXY, sharing: true };
  await plug([sharing, PIXEL]);
  // The Pixel copies by itself, as after its first copy, whatever the tests before it did.
  const pixelKey = (await app.call('phones')).find((p) => p.name === 'Pixel 8').key;
  await app.call('set_phone', { key: pixelKey, on: true });
  const galaxy = card('Galaxy S23');
  const name = 'Copy new photos from Galaxy S23 by itself when it is plugged in';
  const galaxySwitch = galaxy.getByRole('button', { name });
  assert.equal(await galaxySwitch.getAttribute('aria-pressed'), 'false');
  await galaxySwitch.click();
  await until(async () => (await galaxySwitch.getAttribute('aria-pressed')) === 'true', 'the switch to show on');
  const remembered = JSON.parse(await app.read(SETTINGS_FILE)).phones.find((p) => p.name === 'Galaxy S23');
  assert.equal(remembered.on, true);
  await galaxy.getByText('On. When this phone is plugged in', { exact: false }).waitFor();

  // Unplugged, both stay as away phones, to be copied by themselves when they come back.
  await plug([]);
  const pixel = card('Pixel 8');
  await pixel.locator('.badge', { hasText: 'Not plugged in' }).waitFor();
  await galaxy.locator('.badge', { hasText: 'Not plugged in' }).waitFor();
  assert.equal(await pixel.locator('.checks, .checks-ok, .phone-go').count(), 0);
  await pixel.getByRole('button', { name: 'Copy new photos from Pixel 8 by itself when it is plugged in' }).click();
  await pixel.waitFor({ state: 'detached' });
  assert.equal(JSON.parse(await app.read(SETTINGS_FILE)).phones.find((p) => p.name === 'Pixel 8').on, false);
  assert.equal(await galaxy.count(), 1);
  assert.deepEqual(app.pageErrors, []);
});

test('the details of a phone: model, plug, storage and months, whatever the phone reports', async () => {
  const facts = (phones) =>
    page.evaluate(async (list) => {
      const { phoneDetails, phoneFacts } = await import('/parts/phone_details.js');
      return list.map((p) => {
        const terms = [...phoneDetails(p).querySelectorAll('dt')];
        return [Object.fromEntries(terms.map((dt) => [dt.textContent, dt.nextSibling.textContent])), phoneFacts(p)];
      });
    }, phones);
  const look = { files: 12, bytes: 3e9, media: 10, oldest: '2024-03', newest: '2026-11', storage_total: 128e9 };
  const last = { files: 4, kept: 2, media: 6, oldest: '2025-07', newest: '2025-07' };
  last.on_phone_files = 8;
  last.on_phone_bytes = 2e9;
  const phone = (state, info, more = {}) => ({ key: 'k', name: 'Bo', kind: 'android', state, info, ...more });
  const [away, fast, lightning, odd, none, copied] = await facts([
    phone('away', { brand: 'apple', look: null }, { kind: 'iphone' }),
    phone('ready', {
      model: 'Pixel 8',
      model_code: 'GKWS6',
      os: 'Android 15',
      connector: 'USB-C',
      fast_usb: true,
      look,
    }),
    phone('ready', { model: 'iPhone 12', model_code: 'iPhone 12', connector: 'Lightning', fast_usb: true, look: null }),
    // More free room than the phone's size, and a month the page cannot read.
    phone('ready', { model: 'X', look: { ...look, storage_free: 200e9, oldest: '2024-3', newest: '2024-3' } }),
    phone('ready', { model: 'Y', look: { ...look, files: 0, media: 0, oldest: '', newest: '' } }, { last }),
    phone('away', { model: 'Z', look: null }, { last, last_ok: 1765000000, folder: 'E:\\B\\Phones\\Z' }),
  ]);
  assert.deepEqual(away, [{ Model: 'Bo' }, []]);
  assert.deepEqual(fast[0], {
    Model: 'Pixel 8 (GKWS6)',
    Software: 'Android 15',
    Plug: 'USB-C (USB 3 speed with a USB 3 cable)',
    Storage: '128 GB used of 128 GB',
    'Photos and videos': '10 (3.0 GB)',
    Taken: 'March 2024 to November 2026',
  });
  assert.deepEqual(lightning[0], {
    Model: 'iPhone 12',
    Plug: 'Lightning (USB 2 speed)',
    'Photos and videos': 'Looking...',
  });
  assert.equal(odd[0].Storage, '1 KB used of 128 GB');
  assert.equal(odd[0].Taken, '2024-3');
  assert.deepEqual(none[0], { Model: 'Y', Storage: '128 GB used of 128 GB', 'Photos and videos': '6 (2.0 GB)' });
  assert.deepEqual(copied[1].map(([label]) => label), ['Photos and videos', 'Last copied', 'Taken', 'Saved in']);
  assert.deepEqual(copied[1][2], ['Taken', 'July 2025']);
  assert.equal(copied[0].Taken, 'July 2025');
});

test('the Phones screen as it looks with a phone at each state', async () => {
  await plug([{ ...GALAXY, sharing: true }, PIXEL, IPHONE], ['USB\\VID_2717&PID_FF48\\5F1D2A3B']);
  await card('Pixel 8').locator('.checks-ok').waitFor();
  await card("Ann's iPhone").locator('.check-fix').waitFor();
  await page.locator('main').evaluate((main) => (main.scrollTop = 0));
  await app.shot('phones');
  assert.deepEqual(app.pageErrors, []);
});
