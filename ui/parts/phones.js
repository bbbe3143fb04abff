// The phone list and its watch (the Phones screen itself comes with the phone commands).

import { invoke, commandMissing } from '../core/bridge.js';
import { h } from '../core/dom.js';
import { S, jobRunning } from '../core/state.js';
import { renderBadge, renderShell, whenBooted, whenScreenChanges } from '../core/frame.js';
import { onJobEnd } from '../core/jobs.js';

// `known`: the back end answered `phones` at least once; the Phones entry shows only then.
export const PH = { list: null, looking: false, timer: 0, known: false, missing: false };

export async function loadPhones() {
  if (PH.looking || PH.missing) return;
  PH.looking = true;
  let list;
  const first = !PH.known;
  try {
    list = await invoke('phones');
    PH.known = true;
  } catch (error) {
    PH.looking = false;
    if (commandMissing(error)) PH.missing = true;
    return;
  }
  const changed = JSON.stringify(list) !== JSON.stringify(PH.list);
  PH.list = list;
  PH.looking = false;
  if (!changed || S.gate || !S.ov) return;
  if (first || S.screen === 'phones' || S.screen === 'overview') renderShell();
  else renderBadge('phones');
}

export function phoneWatch() {
  clearTimeout(PH.timer);
  if (PH.missing) return;
  PH.timer = setTimeout(
    async () => {
      if (!jobRunning() && !S.gate) await loadPhones();
      phoneWatch();
    },
    S.screen === 'phones' ? 3000 : 10000,
  );
}

export function phoneNavBadge() {
  const needs = (PH.list ?? []).some(
    (p) => p.state === 'needs_ok' || p.state === 'not_sharing' || (p.state === 'ready' && !p.last_ok),
  );
  return h('span', {
    class: needs ? 'navbadge warn' : 'navbadge',
    title: needs ? 'A phone needs a step from you' : null,
    text: needs ? '!' : null,
  });
}

whenBooted(() => {
  loadPhones();
  phoneWatch();
});
// The watch's period follows the screen shown.
whenScreenChanges(phoneWatch);
onJobEnd(loadPhones);
