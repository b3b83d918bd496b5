// SPDX-License-Identifier: MIT
// Hands the chosen image to tagwrap, compiled to WebAssembly and run in a
// worker, and what it writes to a download. #messages shows tagwrap's own
// text, exactly; #notes says what only the page knows: whether the file
// was saved and what to do next, what tagwrap found of the image's own
// header, that the file changed, or that tagwrap cannot start here.
'use strict';

(() => {
  let image = document.getElementById('image');
  const model = document.getElementById('model');
  const tag = document.getElementById('tag');
  const messages = document.getElementById('messages');
  const notes = document.getElementById('notes');
  const anyway = document.getElementById('anyway');
  const drop = document.getElementById('drop');

  const say = (text) => { messages.textContent = text; };
  // `outcome` is 'saved', 'not-saved' or '' while nothing is decided; the
  // words say which, and the style shows it as well.
  const note = (text, outcome = 'not-saved') => {
    notes.textContent = text;
    notes.className = outcome;
  };
  // The browser's own words are for developers, not for the page.
  const detail = (what, error) =>
    console.info(`tagwrap: ${what}:`, String(error));
  const cannotStart = (error) => {
    detail('cannot start', error);
    note('tagwrap cannot start in this browser: it does not let this page ' +
      'run the program. Try another browser, or open the page from disk.');
  };
  // The file the browser gave is of no more use: the choice is cleared, so
  // that choosing the same file again gives it anew.
  const chooseAgain = (what, file) => {
    const device = file.size === 0
      ? 'If it is a pipe or a device, choose the image file itself; if '
      : 'If ';
    note(`${what} Nothing was saved. ${device}you changed, moved or rebuilt ` +
      'it after choosing it, choose it again.');
    image.value = '';
    chosen = null;
  };

  // The chosen file, and where the browser gives one, its entry, which
  // gives the file as it is now: some browsers keep the size and date a
  // File had when it was chosen, and read past its new end, or stop short.
  let chosen = null;
  const fileOf = (entry) =>
    new Promise((resolve, reject) => entry.file(resolve, reject));
  const same = (a, b) => a.size === b.size && a.lastModified === b.lastModified;
  // An entry is used only once it has given a file of the same name: WebKit
  // gives one that gives nothing for a file made in the page.
  const choose = (file, entry) => {
    chosen = file ? { file, entry: Promise.resolve(null) } : null;
    if (!file || !entry || !entry.isFile || entry.name !== file.name) return;
    chosen.entry = fileOf(entry).then(
      (now) => (now.name === file.name ? entry : null), () => null);
  };
  // WebKit works out an input's entries once and gives them again for every
  // later choice: each choice is kept in an input of its own, so that the
  // next one has entries of its own.
  const chooseInput = () => {
    choose(image.files[0], image.webkitEntries && image.webkitEntries[0]);
    const fresh = image.cloneNode();
    fresh.files = image.files;
    const focused = document.activeElement === image;
    image.replaceWith(fresh);
    image = fresh;
    image.addEventListener('change', chooseInput);
    if (focused) image.focus();
  };
  image.addEventListener('change', chooseInput);
  const current = async () => {
    const entry = await chosen.entry;
    return entry ? fileOf(entry) : chosen.file;
  };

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
    say('');
    if (files.length > 1) {
      note(`${files.length} files were dropped; drop one firmware image.`, '');
      return;
    }
    const entry = items && items[0] && items[0].webkitGetAsEntry &&
      items[0].webkitGetAsEntry();
    if (entry && entry.isDirectory) {
      note(`${files[0].name} is a folder; drop the firmware image itself.`, '');
      return;
    }
    image.files = files;
    choose(files[0], entry);
    note('', '');
  });

  let module;
  // Whether a worker can read a file the user chose; WebKit lets no worker
  // of a page opened from disk read one, and the page reads it instead.
  let workerReads = true;
  // Files up to this size are read whole before tagwrap starts; of a larger
  // one, which tagwrap refuses, only its first part is read.
  const WHOLE = 1 << 24;
  const source = URL.createObjectURL(new Blob(
    [document.getElementById('worker').textContent],
    { type: 'text/javascript' }));

  // A worker with a fresh instance of tagwrap, ready for one run.
  function prepare(warmUp = false) {
    let worker;
    const ready = new Promise((resolve, reject) => {
      // A policy that forbids the worker may throw here or report later.
      worker = new Worker(source);
      worker.onmessage = ({ data }) => (data.failed
        ? reject(data.failed) : resolve({ worker, ...data }));
      worker.onerror = (event) => {
        event.preventDefault();
        reject(event.message || 'the worker did not start');
      };
      worker.postMessage({ module, probe: new Blob(['HDR0']), whole: WHOLE,
        warmUp });
    });
    ready.catch(() => worker && worker.terminate());
    return ready;
  }

  // Runs tagwrap in the prepared worker on `input` for the chosen model;
  // returns what the worker reported, or why it could not start. The next
  // worker is prepared once the run's outcome is out, so as not to slow it
  // down, or at once where a second run needs one.
  let next = null;
  async function attempt(input) {
    if (next === null) next = prepare();
    let worker;
    try {
      ({ worker } = await next);
    } catch (error) {
      return { cannotStart: error };
    } finally {
      next = null;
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
    return result;
  }
  const prepareNext = () => {
    if (next !== null) return;
    next = prepare();
    next.catch(() => {});
  };

  // What the worker reads of `file`: the File itself, or, where the page
  // reads it, all of it, or the first part of a large one, and all of it
  // when tagwrap read beyond that part.
  async function input(file, whole) {
    const { name, size } = file;
    if (workerReads) return { data: file, name, size };
    const want = whole || size <= WHOLE ? size : 65536;
    const data = await (want === size ? file : file.slice(0, want))
      .arrayBuffer();
    // Padded or cut, by a browser that read the file as it is now.
    if (data.byteLength !== want) throw new Error('the file changed');
    return { data, name, size };
  }

  // Hands `output`, which tagwrap wrote, to the browser as the file `name`.
  function download(output, name) {
    const url = URL.createObjectURL(
      new Blob([output], { type: 'application/octet-stream' }));
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }
  const saved = (name) => note(`Saved: ${name} is in your browser's ` +
    'downloads. Next, open your router\'s firmware update page and ' +
    'upload that file.', 'saved');

  // The output of a damaged image, kept until the user says to save it.
  let held = null;
  anyway.addEventListener('click', () => {
    if (!held) return;
    download(held.output, held.name);
    saved(held.name);
    held = null;
    anyway.hidden = true;
  });

  async function run() {
    // Some browsers fire no change for the same file chosen again.
    if (image.files[0] && (!chosen || chosen.file !== image.files[0])) {
      chooseInput();
    }
    if (!chosen) {
      // tagwrap says that a file is missing.
      const result = await attempt(null);
      if (result.cannotStart) return cannotStart(result.cannotStart);
      say(result.messages);
      return note('Nothing was saved: choose the firmware image first.');
    }
    let file;
    let result;
    try {
      file = await current();
      result = await attempt(await input(file, false));
      if (result.partial) result = await attempt(await input(file, true));
    } catch (error) {
      // The browser could not give the file as it is now, or read it.
      detail('the file cannot be read', error);
      return chooseAgain(`${chosen.file.name} cannot be read.`, chosen.file);
    }
    if (result.cannotStart) return cannotStart(result.cannotStart);
    if (result.failed) {
      detail('the run stopped', result.failed);
      return note('tagwrap stopped before it finished, and nothing was ' +
        'saved; press Tag to try again.');
    }
    // Read against the file as it is once the run is over: a file that
    // changed meanwhile may have given bytes that are neither its old nor
    // its new ones.
    let now = null;
    try {
      now = await current();
    } catch (error) {
      detail('the file cannot be read again', error);
    }
    if (result.unreadable || result.changed || !now || !same(file, now)) {
      if (result.unreadable) {
        detail('the file cannot be read', result.unreadable);
      }
      return chooseAgain(`${file.name} changed or moved after it was chosen.`,
        file);
    }
    say(result.messages);
    if (result.status !== 0) {
      return note('Nothing was saved: tagwrap says why above.' +
        (file.size === 0 ? ' The browser reads this file as empty; a pipe ' +
          'or a device reads as empty too, so choose the image file itself.'
          : ''));
    }
    if (result.check === 1) return note(result.note);
    if (result.check === 2) {
      held = result;
      anyway.hidden = false;
      return note(result.note);
    }
    download(result.output, result.name);
    return saved(result.name);
  }

  // Tag keeps the focus while a run is on; a press during a run, the
  // second click of a double click, and Enter held down are not another.
  let running = false;
  tag.addEventListener('keydown', (event) => {
    if (event.repeat && event.key === 'Enter') event.preventDefault();
  });
  tag.addEventListener('click', async (event) => {
    if (event.detail > 1 || running) return;
    running = true;
    say('');
    note('', '');
    held = null;
    anyway.hidden = true;
    try {
      await run();
    } finally {
      running = false;
      setTimeout(prepareNext);
    }
  });

  (async () => {
    try {
      const text = document.getElementById('wasm').textContent.trim();
      const bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
      module = await WebAssembly.compile(bytes);
      next = prepare(true);
      const { models, version, blobs } = await next;
      workerReads = blobs;
      document.getElementById('version').textContent = version;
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
