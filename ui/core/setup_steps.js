// The first-run setup's steps in order: the screen each shows and its name in the step bar. The
// frame takes the order from here alone.
export const SETUP_STEPS = [
  { screen: 'files', name: 'What to back up' },
  { screen: 'dest', name: 'Where to keep it' },
  { screen: 'schedule', name: 'When it runs' },
];
