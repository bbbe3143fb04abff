// The state several modules share: one record, made at load and changed in place; the page
// keeps nothing between runs. A screen or part keeps what only it reads in its own module.
//   ov        the last overview (the frame reads it; ov.settings is edited in place by the
//             plan screens); jobs reads it again when a job ends
//   screen    the screen shown; setup, the first-run step (0 outside the setup); gate, 'terms'
//             while the Terms of Use hold the page: the frame
//   job       the last job_status reply, null once a result is dismissed: jobs
//   folders   the user folders, null until read: What to back up; Home's scan panel drops them
//   destPick, destMsg, net
//             Where it is kept's choice and its note, and the network folder form (which alone
//             holds the share's password while open): the screen and its form
//   home      Home's backed-up files, null until read: Home; the file search reads it

export const S = {
  ov: null,
  screen: 'overview',
  setup: 0,
  gate: null,
  job: null,
  folders: null,
  destPick: null,
  destMsg: null,
  net: null,
  home: null,
};

export const settings = () => S.ov.settings;

export const jobRunning = () => !!S.job?.job?.running;
