// The page's copy of the schedule rules against the cases the back end's rules are held to
// (tests/schedule/slots.json, read by the back end's tests too).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { nextSlots } from '../../ui/core/schedule.js';

const { cases } = JSON.parse(
  readFileSync(new URL('../schedule/slots.json', import.meta.url), 'utf8'),
);

const pad2 = (n) => String(n).padStart(2, '0');

// "YYYY-MM-DD HH:MM" in the process's zone, both ways.
function localDate(text) {
  const [, y, mo, d, h, mi] = /^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d)$/.exec(text).map(Number);
  return new Date(y, mo - 1, d, h, mi);
}
const localText = (date) =>
  `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())} ` +
  `${pad2(date.getHours())}:${pad2(date.getMinutes())}`;

test('the page finds the same next slots as the back end', (t) => {
  const zone = process.env.TZ;
  t.after(() => {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  });
  assert.ok(cases.length > 10);
  for (const c of cases) {
    // Node reads the zone again whenever TZ is set.
    process.env.TZ = c.zone;
    const slots = nextSlots(c.schedule, localDate(c.from), c.count).map(localText);
    assert.deepEqual(slots, c.next, c.what);
  }
});
