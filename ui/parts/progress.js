// Job progress: the running job's card and strip, and the finished job's note.

import { h, icon, note, linkButton } from '../core/dom.js';
import { size, num, duration } from '../core/words.js';
import { S, jobRunning } from '../core/state.js';
import { go, setRunViews } from '../core/frame.js';
import { pct, speed, pauseJob, clearJob } from '../core/jobs.js';
import { openFolder } from '../core/places.js';
import { shownPath } from '../core/paths.js';
import { PH } from './phones.js';

function progressBar() {
  const paused = S.job.progress.paused;
  return h('progress', { class: paused ? 'bar yellow paused' : 'bar yellow', max: '100', value: pct() });
}

function amountText() {
  const p = S.job.progress;
  if (!(p.total > 0)) return '';
  const fmt = p.bytes ? size : num;
  return `${fmt(p.done)} of ${fmt(p.total)}`;
}

// "about ... left", or nothing while the speed is not known.
function timeLeft() {
  const p = S.job.progress;
  const rate = speed();
  if (p.total > 0 && rate > 0 && p.done < p.total) return `about ${duration((p.total - p.done) / rate)} left`;
  return '';
}

function timeLeftText() {
  const p = S.job.progress;
  if (p.paused) return 'Paused';
  const left = timeLeft();
  if (left) return (p.bytes ? `${size(speed())} a second · ` : '') + left;
  if (p.total > 0 && p.done > 0) return 'Working out the time left...';
  return '';
}

// A backup may be held in every phase, checking space too; a phone copy once it counts.
function pauseButton() {
  const { job, progress } = S.job;
  if (!(job.kind === 'backup' || (job.kind === 'phone' && progress.total > 0))) return null;
  return h('button', {
    class: 'btn small',
    text: progress.paused ? 'Resume' : 'Pause',
    onclick: () => pauseJob(!progress.paused),
  });
}

const phoneOfJob = () => (PH.list ?? []).find((p) => p.key === PH.phoneJobKey);

function stuckNote() {
  const { job, progress: p } = S.job;
  const moving = !p.paused && p.moved_at && p.total > 0 && p.done < p.total;
  const quiet = moving ? Math.round((Date.now() - p.moved_at) / 1000) : 0;
  if (job.kind === 'phone' && quiet >= 20) {
    const iphone = phoneOfJob()?.kind === 'iphone';
    return note(
      '',
      'warn',
      h('b', { text: `Nothing has come from the ${iphone ? 'iPhone' : 'phone'} for ${duration(quiet)}.` }),
      h('div', {
        text: iphone
          ? 'iPhones stop sending photos when they lock. Unlock it and keep the screen on, and it ' +
            'carries on by itself. To stop it locking: on the iPhone open Settings, Display & ' +
            'Brightness, Auto-Lock, and pick Never while it copies (set it back afterwards).'
          : 'Unlock the phone and keep the screen on, and check it is still set to File transfer. ' +
            'It carries on by itself.',
      }),
    );
  }
  if (job.kind !== 'phone' && quiet >= 45 && p.current) {
    return note(
      '',
      'info',
      `Still on ${p.current}. A very big file, or one kept only online, can take a while.`,
    );
  }
  return null;
}

function jobNotes() {
  const { job, progress } = S.job;
  const phone = job.kind === 'phone';
  const notes = [];
  if (progress.paused) {
    const end = phone ? '. Keep the phone plugged in.' : '.';
    notes.push(`Paused. Nothing is lost: click Resume to carry on${end}`);
  } else if (phone) {
    notes.push('Keep the phone plugged in and unlocked until this is done. You can keep using your PC.');
  } else {
    notes.push(
      `You can keep using your PC. Closing this window stops the ${
        job.kind === 'restore' ? 'restore.' : 'backup; the next one picks up where it left off.'
      }`,
    );
  }
  if (phone) {
    notes.push('Stopping part way is safe: photos already copied stay copied, and the next copy skips them.');
    const p = phoneOfJob();
    if (p?.kind === 'iphone' && p.info?.connector === 'Lightning') {
      notes.push(
        'This iPhone has a Lightning plug, which copies at USB 2 speed, so a big photo library ' +
          'takes a while. Only the first copy is slow; later copies only take the new photos.',
      );
    }
  }
  return notes;
}

export function runningCard() {
  const { job, progress: p } = S.job;
  let title = 'Backing up';
  if (p.paused) title = 'Paused';
  else if (job.kind === 'restore') title = 'Getting your files back';
  else if (job.kind === 'phone') title = job.phase || 'Copying photos';
  else if (job.phase === 'Checking space') title = 'Checking that the backup fits';
  else if (job.phase === 'Ejecting the drive') title = 'Ejecting the drive';
  return h(
    'div',
    { id: 'runcard', class: 'card runcard', 'aria-live': 'polite' },
    h(
      'div',
      { class: 'row' },
      h('h1', { class: 'grow', text: title }),
      h('b', { class: 'pct', text: p.total > 0 ? `${pct()}%` : '' }),
      pauseButton(),
    ),
    progressBar(),
    h(
      'div',
      { class: 'row small muted' },
      h('span', { class: 'grow', text: amountText() }),
      h('span', { text: timeLeftText() }),
    ),
    !p.paused && p.current
      ? h('div', { class: 'small muted path', text: `Now copying: ${shownPath(p.current)}` })
      : null,
    job.kind === 'backup' && job.est_files > 0
      ? h('div', {
          class: 'small muted',
          text:
            `Looking at ${num(job.est_files)} new or changed files (${size(job.est_bytes)}). ` +
            'Files that did not change are skipped.',
        })
      : null,
    stuckNote(),
    jobNotes().map((text) => h('div', { class: 'small muted', text })),
  );
}

function runStrip() {
  const { job, progress: p } = S.job;
  let label = 'Backing up';
  if (p.paused) label = 'Paused';
  else if (job.kind === 'restore') label = 'Getting files back';
  else if (job.kind === 'phone') label = 'Copying phone photos';
  const info = [amountText(), p.paused ? '' : timeLeft()].filter(Boolean).join(' · ');
  const details = { phone: 'phones', restore: 'restore' }[job.kind] ?? 'overview';
  return h(
    'div',
    { id: 'runstrip', class: 'runstrip', role: 'status' },
    p.paused ? null : h('span', { class: 'spin small' }),
    h('b', { class: 'strip-label', text: label }),
    progressBar(),
    h('b', { class: 'pct', text: p.total > 0 ? `${pct()}%` : '' }),
    h('span', { class: 'small muted strip-info', text: info }),
    pauseButton(),
    linkButton('Details', () => go(details)),
  );
}

export function phoneLine(run) {
  let rest;
  if (run.problem) rest = run.problem;
  else if (run.files > 0) rest = `${num(run.files)} new photos and videos copied (${size(run.bytes)}).`;
  else rest = 'no new photos or videos.';
  return [h('b', { text: `${run.name}: ` }), rest];
}

// The finished job's note, until OK dismisses it.
export function lastResultNote() {
  if (!S.job || jobRunning() || !S.job.job.kind) return null;
  const { job } = S.job;
  const r = job.result;
  const ok = linkButton('OK', clearJob);
  if (job.error) {
    const text = h('div', { class: 'grow', text: job.error });
    return h('div', { class: 'note red', role: 'alert' }, icon('warn'), text, ok);
  }
  if (!r) return null;
  const green = (...kids) => h('div', { class: 'note green', role: 'status' }, icon('check'), ...kids, ok);
  if (job.kind === 'phone') {
    return green(
      h(
        'div',
        { class: 'grow' },
        phoneLine(r.phone),
        ' They are in ',
        h('b', { text: shownPath(r.phone.folder || r.folder) }),
        '.',
      ),
      linkButton('See the phone', () => go('phones')),
    );
  }
  if (job.kind === 'backup') {
    const count = (r.problems?.length ?? 0) + (r.more_problems ?? 0);
    return green(
      h(
        'div',
        { class: 'col grow' },
        h(
          'div',
          null,
          h('b', { text: 'Backup finished. ' }),
          `${num(r.files_new)} new and ${num(r.files_changed)} changed files copied ` +
            `(${size(r.bytes_added)}) in ${duration(r.seconds)}.`,
        ),
        count
          ? h('div', {
              text:
                (count === 1 ? 'There is 1 note' : `There are ${num(count)} notes`) +
                ' about this backup, like a file that was open in a program and could not be ' +
                'copied. See History for the list.',
            })
          : null,
        (r.phones ?? []).map((p) => h('div', null, phoneLine(p))),
      ),
    );
  }
  if (job.kind === 'restore') {
    const one = r.files === 1;
    return green(
      h(
        'div',
        { class: 'grow' },
        h('b', { text: one ? 'Your file is back. ' : `${num(r.files)} files are back. ` }),
        one ? 'It is in ' : 'They are in ',
        h('span', { class: 'path', text: shownPath(r.dest) }),
      ),
      h('button', { class: 'btn small', text: 'Open the folder', onclick: () => openFolder(r.dest) }),
    );
  }
  return null;
}

setRunViews(runningCard, runStrip);
