// The data report: where the user's files are on this PC and whether each is in the backup. Home's
// side panel shows it and the status card reads its `backup` block.

import { invoke } from '../core/bridge.js';
import { S } from '../core/state.js';
import { renderShell, whenPlaceChanges } from '../core/frame.js';
import { onJobEnd } from '../core/jobs.js';

// `open`: which sections and lines of the panel are open, by their keys, for the page's life.
// `run`: the newest run the overview showed when the report was last asked for.
export const RP = { data: null, busy: false, err: '', open: {}, run: null };

// The whole record, not its time alone: a run's time is in whole seconds, and a scheduled run
// can end within the second of the run before it.
const newestRun = () => JSON.stringify(S.ov?.last ?? null);

// A run the page did not follow (a scheduled one) changes what the report says, Home's heading
// with it: once the overview shows such a run, the held report is behind.
export function reportBehind() {
  return !!RP.data && !RP.busy && !RP.err && RP.run !== newestRun();
}

function redrawHome() {
  if (S.screen === 'overview' && !S.gate) renderShell();
}

// One `data_report` call at a time; a reload asked for meanwhile is dropped, not queued. A
// failure keeps the report held before. `drawing`: the caller is drawing the panel, which shows
// the call on its way by itself.
export async function loadReport(force, drawing = false) {
  if (RP.busy) return;
  RP.busy = true;
  RP.run = newestRun();
  if (!drawing) redrawHome();
  try {
    RP.data = await invoke('data_report', { force: !!force });
    RP.err = '';
  } catch (error) {
    RP.err = String(error);
  }
  RP.busy = false;
  redrawHome();
}

// A job changes what the backup holds; another place holds another backup.
onJobEnd(() => loadReport(true));
whenPlaceChanges(() => loadReport(true));
