// The command bridge: the page's one way to call the back end.

// Commands the back end runs one at a time in arrival order. Their calls leave the page in the
// order they were made: each is posted only once the one before has been accepted, so a newer
// save_settings never overtakes an older one. Every other command is posted at once. The back
// end's tests hold this list to the commands its dispatcher registers as sync.
const SYNC_COMMANDS = new Set([
  'job_status',
  'pause_job',
  'clear_job',
  'start_backup',
  'start_restore',
  'start_phone_backup',
  'history',
  'save_settings',
  'terms_info',
  'accept_terms',
  'decline_terms',
  'open_store',
]);

// Each call goes out as one POST; its reply comes back on the page's one event stream, matched
// by id, so a slow call never holds up another. A call resolves with the command's JSON value
// or rejects with its plain error text.
const bridge = (() => {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  const channel = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  const pending = new Map();
  let nextId = 1;
  let syncQueue = Promise.resolve();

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
    const reply = new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
    // Never rejects: a call that could not be posted rejects its own reply instead.
    const post = () =>
      fetch('/call', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ channel, id, name, args }),
      })
        .then((response) => {
          if (response.status !== 202) {
            throw new Error(`The program refused the call (${response.status}).`);
          }
        })
        .catch((error) => {
          const call = pending.get(id);
          if (!call) return;
          pending.delete(id);
          call.reject(error.message);
        });
    if (SYNC_COMMANDS.has(name)) syncQueue = syncQueue.then(post);
    else post();
    return reply;
  }

  return { invoke };
})();

// Scripts driving the page (the browser tests) call commands through this.
window.holvanta = { invoke: bridge.invoke };

export const invoke = bridge.invoke;
