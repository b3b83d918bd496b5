// SPDX-License-Identifier: MIT
// Hands the chosen image to tagwrap, compiled to WebAssembly, and what it
// writes to a download. Everything the page says about a run is tagwrap's
// own text.
'use strict';

(async () => {
  const form = document.getElementById('form');
  const image = document.getElementById('image');
  const model = document.getElementById('model');
  const tag = document.getElementById('tag');
  const messages = document.getElementById('messages');
  const drop = document.getElementById('drop');

  const tagwrap = await createTagwrap();
  // Calls tagwrap's function `name` with strings; returns the string it
  // returns.
  const text = (name, ...args) =>
    tagwrap.ccall(name, 'string', args.map(() => 'string'), args);
  const FS = tagwrap.FS;
  FS.mkdir('/work');
  FS.chdir('/work');

  for (const line of text('tagwrap_models').split('\n')) {
    if (line === '') continue;
    const [key, head] = line.split('\t');
    model.add(new Option(`${key} (${head})`, key));
  }
  tag.disabled = false;

  drop.addEventListener('dragover', (event) => {
    event.preventDefault();
    drop.classList.add('over');
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    image.files = event.dataTransfer.files;
  });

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

  async function run() {
    const file = image.files[0];
    const input = 'generic.bin';
    if (file) {
      // The file system takes the bytes over instead of copying them.
      FS.writeFile(input, new Uint8Array(await file.arrayBuffer()),
        { canOwn: true });
    }
    try {
      // Without a file, tagwrap says that one is missing.
      const status = tagwrap.ccall('tagwrap_run', 'number',
        ['string', 'string'], [file ? input : '', model.value]);
      messages.textContent = text('tagwrap_messages');
      if (status !== 0) return;
      const output = text('tagwrap_output_name', model.value);
      // A view of the file in memory, not a copy.
      const node = FS.lookupPath(output).node;
      download(node.contents.subarray(0, node.usedBytes), output);
    } finally {
      for (const name of FS.readdir('.')) {
        if (name !== '.' && name !== '..') FS.unlink(name);
      }
    }
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    tag.disabled = true;
    messages.textContent = '';
    try {
      await run();
    } finally {
      tag.disabled = false;
    }
  });
})();
