// The data report: where the user's files are on this PC and whether each is in the backup. Home's
// side panel shows it and the status card reads its `backup` block.

import { invoke } from '../core/bridge.js';
import { S } from '../core/state.js';
import { renderShell, whenPlaceChanges } from '../core/frame.js';
import { onJobEnd } from '../core/jobs.js';

// `open`: which sections and lines of the panel are open, by their keys, for the page's life.
// `of`: what the page showed (the place and its newest run) when the held report was asked for.
export const RP = { data: null, busy: false, err: '', open: {}, of: null };

// The place, whether it is there, and the newest run, as the overview shows them, in one text.
// The whole run record, not its time alone: a run's time is in whole seconds, and a scheduled
// run can end within the second of the run before it.
const shownNow = () =>
  JSON.stringify([S.ov?.settings?.dest ?? null, !!S.ov?.dest?.present, S.ov?.last ?? null]);

// The held report tells of the place Home shows as it is now. One asked for before a run ended
// (the page's own or a scheduled one), before a change of place or before the place came or went
// tells of a backup that was: nothing of it is shown, not even while the new one is built.
export function reportCurrent() {
  return !!RP.data && RP.of === shownNow();
}

// A held report that is not current, and no call on its way to replace it.
export function reportBehind() {
  return !!RP.data && !RP.busy && !RP.err && !reportCurrent();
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
  const asked = shownNow();
  if (!drawing) redrawHome();
  try {
    RP.data = await invoke('data_report', { force: !!force });
    RP.of = asked;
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
