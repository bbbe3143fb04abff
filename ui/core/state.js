// The page state: one record, made at load and changed in place; the page keeps nothing
// between runs. Who writes which field:
//   ov, screen, setup, gate      the frame (ov.settings is edited in place by the plan screens)
//   job                          jobs (the last job_status reply; null once a result is dismissed)
//   folders, sizes               What to back up
//   drives, destPick, destMsg,   Where it is kept (net: its network folder form, which alone
//     clouds, placesLoading,       holds the share's password while open)
//     folderName, renameTo, net
//   path, entries, root,         Get files back (the folder open, what it holds, the backup
//     browseErr, browseSeq         root, the last error, the newest request)
//   home, homeErr, homeLoading,  Home (its lists; each loader keeps one call at a time)
//     hist, histLoading
//   terms                        the Terms of Use part
//   phoneJobKey                  the phone copy the page started
// Fields that a screen adds when it first needs them start out undefined.

export const S = {
  ov: null,
  screen: 'overview',
  setup: 0,
  job: null,
  folders: null,
  sizes: {},
  drives: null,
  destPick: null,
  destMsg: null,
  path: null,
  entries: null,
  gate: null,
  browseSeq: 0,
};

export const settings = () => S.ov.settings;

export const jobRunning = () => !!S.job?.job?.running;
