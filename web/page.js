// SPDX-License-Identifier: MIT
// Hands the chosen image to tagwrap, compiled to WebAssembly and run in a
// worker, and what it writes to a download. Everything the page says about
// a run is tagwrap's own text, but for what only the browser can know: that
// tagwrap cannot start here, that the file could not be read, or that a run
// stopped.
'use strict';

(() => {
  const form = document.getElementById('form');
  const image = document.getElementById('image');
  const model = document.getElementById('model');
  const tag = document.getElementById('tag');
  const messages = document.getElementById('messages');
  const drop = document.getElementById('drop');

  const say = (text) => { messages.textContent = text; };
  // The browser's reason, as a part of one sentence.
  const reason = (error) => String(error).replace(/\s+/g, ' ').trim()
    .replace(/\.$/, '');
  const cannotStart = (error) =>
    say(`tagwrap cannot start in this browser: ${reason(error)}.`);

  // A dropped file is for the zone only: elsewhere the browser would open
  // it in place of the page, or save a copy of it.
  for (const type of ['dragover', 'drop']) {
    document.addEventListener(type, (event) => {
      event.preventDefault();
      if (!drop.contains(event.target)) event.dataTransfer.dropEffect = 'none';
    });
  }
  const hasFiles = (event) => event.dataTransfer.types.includes('Files');
  drop.addEventListener('dragover', (event) => {
    if (!hasFiles(event)) {
      event.dataTransfer.dropEffect = 'none';
      return;
    }
    event.dataTransfer.dropEffect = 'copy';
    drop.classList.add('over');
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (event) => {
    drop.classList.remove('over');
    // Dropped text or a link is not a file: the choice stays as it was.
    const { files, items } = event.dataTransfer;
    if (files.length === 0) return;
    if (files.length > 1) {
      say(`${files.length} files were dropped; drop one firmware image.`);
      return;
    }
    const entry = items && items[0] && items[0].webkitGetAsEntry &&
      items[0].webkitGetAsEntry();
    if (entry && entry.isDirectory) {
      say(`${files[0].name} is a folder; drop the firmware image itself.`);
      return;
    }
    image.files = files;
    say('');
  });

  let module;
  const source = URL.createObjectURL(new Blob(
    [document.getElementById('worker').textContent],
    { type: 'text/javascript' }));

  // A worker with a fresh instance of tagwrap, ready for one run.
  function prepare() {
    const worker = new Worker(source);
    const ready = new Promise((resolve, reject) => {
      worker.onmessage = ({ data }) => (data.failed
        ? reject(data.failed) : resolve({ worker, models: data.models }));
      worker.onerror = (event) => {
        event.preventDefault();
        reject(event.message);
      };
    });
    worker.postMessage({ module });
    ready.catch(() => worker.terminate());
    return ready;
  }

  // Hands `bytes`, which tagwrap wrote, to the browser as the file `name`.
  function download(bytes, name) {
    const url = URL.createObjectURL(
      new Blob([bytes], { type: 'application/octet-stream' }));
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  // Runs tagwrap in the prepared worker on `input` for the chosen model,
  // and prepares the next worker; returns what the worker reported, or why
  // it could not start.
  let next;
  async function attempt(input) {
    let worker;
    try {
      ({ worker } = await next);
    } catch (error) {
      return { cannotStart: error };
    }
    // Where the page reads the file itself, a run may need a second worker
    // at once, for the whole file.
    const early = !workerReads;
    if (early) {
      next = prepare();
      next.catch(() => {});
    }
    const result = await new Promise((resolve) => {
      worker.onmessage = ({ data }) => resolve(data);
      worker.onerror = (event) => {
        event.preventDefault();
        resolve({ failed: event.message });
      };
      worker.postMessage({ input, key: model.value },
        input && input.data instanceof ArrayBuffer ? [input.data] : []);
    });
    worker.terminate();
    // Else prepared once this run is over, so as not to slow it down.
    if (!early) {
      next = prepare();
      next.catch(() => {});
    }
    return result;
  }

  // Whether a worker can read a file the user chose. WebKit lets no worker
  // of a page opened from disk read any Blob; the page then reads what
  // tagwrap asks for itself: a first part, and the whole file only when
  // tagwrap reads beyond that part.
  let workerReads = true;
  async function input(file, whole) {
    if (!file) return null;
    if (workerReads) return { data: file, size: file.size };
    const part = whole ? file : file.slice(0, 65536);
    return { data: await part.arrayBuffer(), size: file.size };
  }
  const readable = (file) =>
    file.slice(0, 1).arrayBuffer().then(() => true, () => false);

  async function run() {
    const file = image.files[0] || null;
    let result;
    try {
      result = await attempt(await input(file, false));
      if (result.unreadable && workerReads && await readable(file)) {
        workerReads = false;
        result = await attempt(await input(file, false));
      }
      if (result.partial) result = await attempt(await input(file, true));
    } catch (error) {
      // The page itself could not read the file.
      result = { messages: '', unreadable: String(error) };
    }
    if (result.cannotStart) {
      cannotStart(result.cannotStart);
      return;
    }
    if (result.failed) {
      say(`tagwrap stopped before it finished (${reason(result.failed)}), and ` +
        'nothing was saved; press Tag to try again.');
      return;
    }
    let text = result.messages;
    if (result.unreadable) {
      text += `${text.endsWith('\n') || text === '' ? '' : '\n'}` +
        `The browser could not read the file (${reason(result.unreadable)}); if it ` +
        'changed or moved since it was chosen, choose it again.';
    }
    say(text);
    if (result.status === 0) download(result.bytes, result.name);
  }

  // Tag stays enabled, and so keeps the focus, while a run is on; a press
  // during a run, or the second click of a double click, is not another.
  let running = false;
  tag.addEventListener('click', (event) => {
    if (event.detail > 1) event.preventDefault();
  });
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (running) return;
    running = true;
    say('');
    try {
      await run();
    } finally {
      running = false;
    }
  });

  (async () => {
    try {
      const text = document.getElementById('wasm').textContent.trim();
      const bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
      module = await WebAssembly.compile(bytes);
      next = prepare();
      const { models } = await next;
      for (const line of models.split('\n')) {
        if (line === '') continue;
        const [key, head] = line.split('\t');
        model.add(new Option(`${key} (${head})`, key));
      }
      tag.disabled = false;
    } catch (error) {
      cannotStart(error);
    }
  })();
})();
