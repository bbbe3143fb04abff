// The data report (Home's side panel comes with the report commands).

import { invoke, commandMissing } from '../core/bridge.js';
import { S } from '../core/state.js';
import { renderShell } from '../core/frame.js';
import { onJobEnd } from '../core/jobs.js';

export const RP = { data: null, busy: false, err: '', missing: false };

export async function loadReport(force) {
  if (RP.busy || RP.missing) return;
  RP.busy = true;
  try {
    RP.data = await invoke('data_report', { force });
    RP.err = '';
  } catch (error) {
    RP.busy = false;
    if (commandMissing(error)) RP.missing = true;
    else RP.err = String(error);
    return;
  }
  RP.busy = false;
  if (S.screen === 'overview' && !S.gate) renderShell();
}

// A job changes what the backup holds.
onJobEnd(() => loadReport(true));
