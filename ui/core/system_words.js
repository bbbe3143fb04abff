// The words that name a part of the system the program runs on: Windows' own on a Windows PC,
// a Linux desktop's where the overview's pc.system says "linux". Every such word of the page
// comes from here; both tables hold the same keys.

import { S } from './state.js';

const WINDOWS = {
  // Settings' About list.
  systemLabel: 'Windows',
  systemDriveLabel: 'Drive C:',
  // What to back up: folders from outside the user folder.
  otherDrives: 'C: or another drive',
  otherDrivesTitle: 'From C: and other drives',
  otherDrivesEmpty:
    'Nothing added yet. Add a folder that lives outside your user folder, like ' +
    'C:\\Projects or a folder on drive D:.',
  // Where it is kept: a folder in the user's files, a network folder, cloud storage.
  folderHint: 'Like Documents\\Backups on this PC. Handy as an extra copy, but not safe on its own',
  shareExample: '\\\\NAS\\Backups',
  shareHelp:
    'Two backslashes, the name of the NAS or PC (or its number, like 192.168.1.20), a ' +
    'backslash, then the shared folder. Add more to use a folder inside it, like ' +
    '\\\\NAS\\Backups\\Tolla.',
  cloudNone:
    'No cloud storage app found on this PC. To back up to OneDrive, Google Drive, Dropbox or ' +
    'iCloud Drive, install its app on this PC and sign in, then click Look again.',
  cloudMissing: (names) =>
    `Use ${names} instead? Install its app on this PC and sign in, then click Look again.`,
  // Get files back.
  openInFileManager: 'Open in File Explorer',
  firstRowsNote: 'Showing the first 3,000. Click Open in File Explorer to see all of them.',
  // The network folder form.
  rememberLogin: 'Remember this login on this PC (kept by Windows, so backups can log in on their own)',
  // Ejecting a drive.
  ejectFailed: 'Windows could not eject the drive. Close any windows showing files on it and try again.',
  ejectSeenAgain:
    'After an eject, Windows only sees the drive again once it is unplugged and plugged ' +
    'back in. A drive that stays plugged in would be missed next time.',
  // What to back up: what every backup leaves out.
  alwaysSkipped: ['Temporary files', 'Recycle Bin', 'Windows system files', 'Program caches (AppData\\Local)'],
  // A phone's connection steps. `model` is empty or " (" + the model + ")".
  phoneSeen: (word, model) => `Windows sees the ${word}${model}.`,
  appleSoftwareOn: [
    "Apple's iPhone software is on this PC",
    "Apple Devices (or iTunes) lets Windows reach an iPhone's photos.",
  ],
  appleSoftwareMissing: [
    "Apple's iPhone software is missing",
    "Windows needs Apple's free Apple Devices app to see an iPhone's photos.",
  ],
  appleSoftwareFix: {
    store: 'apple-devices',
    label: 'Get Apple Devices (free)',
    steps: [
      ['Install Apple Devices', 'The button opens it in the Microsoft Store. Click Get.'],
      ['Restart this PC', "So Windows loads Apple's iPhone driver."],
      ['Plug the iPhone in again', 'Unlocked. This page notices it by itself.'],
    ],
    tips: [],
  },
  // What to try when a phone copy saw no photos, after unplugging and plugging in again.
  emptyPhoneLook: {
    iphone: [
      [
        'Look in File Explorer',
        'Open File Explorer, click This PC, then Apple iPhone, then Internal Storage. If a DCIM folder ' +
          'is there, click Back up this phone now again.',
      ],
      [
        'Empty there too?',
        'Then Windows itself cannot see the photos yet. Install Apple\'s free "Apple Devices" app from ' +
          'the Microsoft Store, restart the PC, and plug the iPhone in again.',
      ],
    ],
    android: [
      [
        'Look in File Explorer',
        'Open File Explorer, click This PC, then the phone, then its storage. If a DCIM folder is ' +
          'there, click Back up this phone now again.',
      ],
    ],
  },
  // The iCloud tab of an iPhone's details; no button where `icloudButton` is null.
  icloudFound: (where) =>
    `iCloud for Windows is set up on this PC. Your iCloud Photos are in ${where}, inside ` +
    "Pictures, so they are backed up with this PC's files (when Pictures is in your backup " +
    'plan). That covers photos kept only in iCloud too.',
  icloudHowTo:
    'To back those up too: install iCloud for Windows, sign in, and turn on Photos. Holvanta ' +
    "then backs up your iCloud Photos folder with this PC's files.",
  icloudButton: 'Get iCloud for Windows (free)',
};

const LINUX = {
  systemLabel: 'System',
  systemDriveLabel: 'System drive',
  otherDrives: 'outside your user folder',
  otherDrivesTitle: 'From other folders and drives',
  otherDrivesEmpty:
    'Nothing added yet. Add a folder that lives outside your user folder, like ' +
    '/srv/projects or a folder on a USB drive.',
  folderHint: 'Like Documents/Backups on this PC. Handy as an extra copy, but not safe on its own',
  shareExample: 'smb://NAS/Backups',
  shareHelp:
    'Type smb://, then the name of the NAS or PC (or its number, like 192.168.1.20), a slash ' +
    'and the shared folder. Add more to use a folder inside it, like smb://NAS/Backups/Tolla.',
  // No Linux app of the usual cloud services keeps a folder the program finds by itself.
  cloudNone:
    'No cloud storage folder found on this PC. To back up to cloud storage, use a folder that ' +
    "a sync client keeps, such as Nextcloud's, or a cloud drive mounted in the file manager: " +
    'pick it with A folder in my files or A folder on a drive.',
  cloudMissing: () =>
    "Use other cloud storage? Pick a folder that a sync client keeps, such as Nextcloud's, or " +
    'a cloud drive mounted in the file manager, with A folder in my files or A folder on a drive.',
  openInFileManager: 'Open in the file manager',
  firstRowsNote: 'Showing the first 3,000. Click Open in the file manager to see all of them.',
  rememberLogin: 'Remember this login on this PC (kept in the keyring, so backups can log in on their own)',
  ejectFailed: 'Could not eject the drive. Close any windows showing files on it and try again.',
  ejectSeenAgain:
    'After an eject, this PC only sees the drive again once it is unplugged and plugged ' +
    'back in. A drive that stays plugged in would be missed next time.',
  alwaysSkipped: ['Temporary files', 'Trash', 'System files', 'Program caches (~/.cache, ~/.local/share)'],
  phoneSeen: (word, model) => `This PC sees the ${word}${model}.`,
  // An iPhone is reached through the usbmuxd service, which runs while an iPhone is plugged in.
  appleSoftwareOn: ['usbmuxd runs on this PC', "The usbmuxd service lets this PC reach an iPhone's photos."],
  appleSoftwareMissing: ['usbmuxd is not running', "This PC needs the usbmuxd service to see an iPhone's photos."],
  appleSoftwareFix: {
    store: null,
    label: null,
    steps: [
      ['Install usbmuxd', 'It is the package usbmuxd. In a terminal, type: sudo apt install usbmuxd'],
      ['Start it', 'It starts by itself when an iPhone is plugged in. If not, type: sudo systemctl start usbmuxd'],
      ['Plug the iPhone in again', 'By USB, unlocked. This page notices it by itself.'],
    ],
    tips: [],
  },
  emptyPhoneLook: {
    iphone: [
      [
        'Look in the file manager',
        'Open the file manager and click the iPhone in its side bar. If a DCIM folder is there, ' +
          'click Back up this phone now again.',
      ],
      [
        'Empty there too?',
        'Then this PC itself cannot see the photos yet. Check that the usbmuxd service runs ' +
          '(sudo systemctl start usbmuxd), then plug the iPhone in again, unlocked, and tap Trust.',
      ],
    ],
    android: [
      [
        'Look in the file manager',
        'Open the file manager and click the phone in its side bar, then its storage. If a DCIM ' +
          'folder is there, click Back up this phone now again.',
      ],
    ],
  },
  icloudFound: (where) =>
    `An iCloud Photos folder is in ${where}, inside Pictures, so it is backed up with this ` +
    "PC's files (when Pictures is in your backup plan).",
  icloudHowTo:
    'To back those up too: open icloud.com in a web browser, sign in, and download them from ' +
    "Photos into your Pictures folder. Holvanta then backs them up with this PC's files.",
  icloudButton: null,
};

export const SYSTEM_WORDS = { windows: WINDOWS, linux: LINUX };

// The words of the system the last overview names; Windows' before the first overview.
export function systemWords() {
  const system = S.ov?.pc?.system;
  return Object.hasOwn(SYSTEM_WORDS, system) ? SYSTEM_WORDS[system] : WINDOWS;
}
