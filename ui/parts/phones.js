// The phone watch: the one live phone list that the Phones screen, Home's panel, the menu badge
// and the progress card all read, the quick look at each ready phone, and the start of a copy.

import { invoke } from '../core/bridge.js';
import { h, icon, toast } from '../core/dom.js';
import { S, jobRunning } from '../core/state.js';
import { renderShell, renderBadge, whenBooted, whenScreenChanges } from '../core/frame.js';
import { followStart, onJobEnd } from '../core/jobs.js';

// Changed in place; nothing of it outlives the page. `list` is null until the first answer.
export const PH = {
  list: null,
  phoneJobKey: null, // the phone copy this page started
  looking: false,
  timer: 0,
  prev: {},
  open: {},
  justReady: {},
  lookAsked: {},
  lookBusy: {},
  tab: {},
  help: '',
};

// The thanks note shows this long after a phone starts sharing.
const THANKS_MS = 120000;

const WATCH_ON_PHONES_MS = 3000;
const WATCH_ELSEWHERE_MS = 10000;

// Single flight: a call made while a list is being read is dropped, not queued.
export async function loadPhones() {
  if (PH.looking) return;
  PH.looking = true;
  let list;
  try {
    list = await invoke('phones');
  } catch {
    list = PH.list ?? [];
  }
  // Cleared before anything that could throw, so the watch never stalls.
  PH.looking = false;
  noteTurnsReady(list);
  const changed = JSON.stringify(list) !== JSON.stringify(PH.list);
  PH.list = list;
  lookAtPhones();
  if (!changed || S.gate || !S.ov) return;
  if (S.screen === 'phones' || S.screen === 'overview') renderShell();
  else renderNavOnly();
}

// A phone seen first as "ready" did not turn ready; one seen in another state before did.
function noteTurnsReady(list) {
  for (const p of list) {
    const before = PH.prev[p.key];
    if (before !== undefined && before !== 'ready' && p.state === 'ready') {
      PH.justReady[p.key] = Date.now();
    }
    PH.prev[p.key] = p.state;
  }
}

// One quick look per phone each time it becomes ready; looks of several phones may overlap.
function lookAtPhones() {
  if (!PH.list || jobRunning()) return;
  for (const p of PH.list) {
    if (p.state !== 'ready') {
      delete PH.lookAsked[p.key];
      continue;
    }
    if (PH.lookAsked[p.key]) continue;
    PH.lookAsked[p.key] = true;
    PH.lookBusy[p.key] = true;
    lookAt(p.key);
  }
}

async function lookAt(key) {
  try {
    const info = await invoke('phone_look', { key });
    // The list may have been replaced meanwhile; a phone no longer in it is dropped.
    const entry = (PH.list ?? []).find((p) => p.key === key);
    if (entry) entry.info = { ...entry.info, ...info };
  } catch {
    // The look counts as asked all the same.
  } finally {
    delete PH.lookBusy[key];
    // Never over the Terms of Use gate.
    if (S.screen === 'phones' && !S.gate) renderShell();
  }
}

function phoneWatch() {
  clearTimeout(PH.timer);
  const wait = S.screen === 'phones' ? WATCH_ON_PHONES_MS : WATCH_ELSEWHERE_MS;
  PH.timer = setTimeout(watchTick, wait);
}

async function watchTick() {
  try {
    if (!jobRunning() && !S.gate) await loadPhones();
  } finally {
    phoneWatch();
  }
}

const needsStep = (p) =>
  p.state === 'needs_ok' || p.state === 'not_sharing' || (p.state === 'ready' && !p.last_ok);

export function phoneNavBadge() {
  const needs = !!PH.list && PH.list.some(needsStep);
  return h('span', {
    class: needs ? 'navbadge warn' : 'navbadge',
    title: needs ? 'A phone needs a step from you' : null,
    text: needs ? '!' : null,
  });
}

// Only the badge in the side menu changes, so the screen in use is not rebuilt.
function renderNavOnly() {
  renderBadge('phones');
}

// The job in S.job is this phone's copy: started here for it, or its phase names the phone
// (a copy the page did not start, or one of two phones with the same name).
export function isCopyOf(p) {
  const job = S.job?.job;
  if (!job || job.kind !== 'phone') return false;
  return PH.phoneJobKey === p.key || (job.phase ?? '').endsWith(` ${p.name}`);
}

export async function backUpPhone(p) {
  PH.phoneJobKey = p.key;
  delete PH.justReady[p.key];
  try {
    await invoke('start_phone_backup', { key: p.key });
  } catch (error) {
    toast(String(error));
    return;
  }
  await followStart();
}

export function thanksNote(p) {
  const since = PH.justReady[p.key];
  if (p.state !== 'ready' || since === undefined || isCopyOf(p)) return null;
  if (Date.now() - since >= THANKS_MS) return null;
  return h(
    'div',
    { class: 'note green', role: 'status' },
    icon('check'),
    h('div', {
      class: 'grow',
      text:
        `Thanks. ${p.name} now shares its photos with this PC. ` +
        'Click Back up this phone now to copy them.',
    }),
  );
}

whenBooted(() => {
  loadPhones();
  phoneWatch();
});
// The watch's period follows the screen shown.
whenScreenChanges(phoneWatch);
// After a followed job every ready phone is looked at again.
onJobEnd(() => {
  PH.lookAsked = {};
  loadPhones();
});
