'use strict';

// The command bridge. Each call goes out as one POST; its reply comes back on the page's one
// event stream, matched by id, so a slow call never holds up another. A call resolves with the
// command's JSON value or rejects with its plain error text.
const bridge = (() => {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  const channel = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  const pending = new Map();
  let nextId = 1;

  const events = new EventSource(`/events?channel=${channel}`);
  events.onmessage = (event) => {
    const reply = JSON.parse(event.data);
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if ('error' in reply) call.reject(reply.error);
    else call.resolve(reply.ok);
  };

  function invoke(name, args = {}) {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      fetch('/call', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ channel, id, name, args }),
      })
        .then((response) => {
          if (response.status !== 202) throw new Error(`The program refused the call (${response.status}).`);
        })
        .catch((error) => {
          pending.delete(id);
          reject(error.message);
        });
    });
  }

  return { invoke };
})();

window.holvanta = { invoke: bridge.invoke };

async function showStatus() {
  const status = document.getElementById('status');
  try {
    const job = await bridge.invoke('job_status');
    status.textContent = job.running ? `${job.phase}…` : 'Ready.';
  } catch (error) {
    status.textContent = error;
  }
}

document.addEventListener('DOMContentLoaded', showStatus);
