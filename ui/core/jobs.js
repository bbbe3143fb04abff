// Following jobs: the job_status poll and its ends, the speed samples, the starts, pause.

import { invoke } from './bridge.js';
import { toast } from './dom.js';
import { S, jobRunning } from './state.js';
import { systemWords } from './system_words.js';

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let polling = false;

// Run, in the order they came, when a job the page followed has ended and the overview has
// been read again, before the page is drawn anew: each drops what it read from the backup.
const endHooks = [];

export function onJobEnd(hook) {
  endHooks.push(hook);
}

// How the page is drawn again after news of a job: `running` redraws the running job in place,
// `screen` the screen shown, `page` the whole page, `overview` reads the overview and draws the
// page. The frame fills them in, so this module never imports what draws the page.
const draw = { running() {}, screen() {}, page() {}, overview() {} };

export function whenJobsDraw(handlers) {
  Object.assign(draw, handlers);
}

// Set by a start that succeeded: the next poll handles the job's end even when the job was
// over before the page first saw it running.
let justStarted = false;

// Follows the job until it stops, one loop at a time.
export async function pollJob() {
  if (polling) return;
  polling = true;
  let followed = false;
  try {
    for (;;) {
      const started = justStarted;
      justStarted = false;
      let reply;
      try {
        reply = await invoke('job_status');
      } catch {
        if (!started && !followed && !jobRunning()) return;
        followed = true;
        await wait(1500);
        continue;
      }
      const was = started || followed || jobRunning();
      S.job = reply;
      if (reply.job.running) {
        followed = true;
        sampleSpeed(reply);
        draw.running();
        await wait(700);
        continue;
      }
      followed = false;
      if (was) await jobEnded();
      if (!justStarted) return;
    }
  } finally {
    polling = false;
  }
}

async function jobEnded() {
  try {
    S.ov = await invoke('overview');
  } catch {
    // The last overview stays; the 30 s timer reads it again.
  }
  for (const hook of endHooks) hook();
  draw.page();
}

const RATE = { started: 0, samples: [] };

export function pct() {
  const p = S.job?.progress;
  if (!p || !p.total) return 0;
  return Math.min(99, Math.floor((p.done * 100) / p.total));
}

function sampleSpeed(reply) {
  const { job, progress } = reply;
  if (RATE.started !== job.started || progress.paused) {
    RATE.started = job.started;
    RATE.samples = [];
  }
  if (progress.paused) return;
  const now = Date.now();
  RATE.samples.push([now, progress.done]);
  while (RATE.samples.length > 2 && now - RATE.samples[0][0] > 30000) RATE.samples.shift();
}

export function speed() {
  const samples = RATE.samples;
  if (samples.length < 2) return 0;
  const [t0, d0] = samples[0];
  const [t1, d1] = samples[samples.length - 1];
  if (t1 - t0 < 5000) return 0;
  return Math.max(0, (d1 - d0) / ((t1 - t0) / 1000));
}

export async function pauseJob(on) {
  try {
    await invoke('pause_job', { on });
  } catch (error) {
    toast(String(error));
  }
  try {
    S.job = await invoke('job_status');
  } catch {
    // The poll brings the display up to date.
  }
  RATE.samples = [];
  if (jobRunning()) draw.running();
}

export async function clearJob() {
  try {
    await invoke('clear_job');
  } catch {
    return;
  }
  S.job = null;
  draw.screen();
}

// Follows a job that a start of this page has just begun. A job that is already over is drawn
// by the poll once the overview has been read again, so its note never stands beside an old
// status card.
export async function followStart() {
  justStarted = true;
  try {
    S.job = await invoke('job_status');
  } catch {
    // pollJob asks again.
  }
  if (jobRunning()) draw.screen();
  pollJob();
}

export async function backUpNow() {
  try {
    await invoke('start_backup');
  } catch (error) {
    toast(String(error));
    return;
  }
  S.screen = 'overview';
  await followStart();
}

export async function startRestore(path, name) {
  try {
    await invoke('start_restore', { path, name, into: null });
  } catch (error) {
    toast(String(error));
    return;
  }
  await followStart();
}

export async function ejectNow() {
  let ejected;
  try {
    ejected = (await invoke('eject_now')) === true;
  } catch (error) {
    // The back end says why it could not eject (udisks missing on Linux, say): that beats a guess.
    toast(String(error));
    draw.overview();
    return;
  }
  toast(ejected ? 'The drive was ejected. It is safe to unplug.' : systemWords().ejectFailed);
  draw.overview();
}
