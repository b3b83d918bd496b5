// SPDX-License-Identifier: MIT
// One instance of tagwrap in a worker of its own, for one run: it hands
// tagwrap the chosen file as tagwrap reads it, and hands back what tagwrap
// printed and wrote, and what tagwrap found of the image's own header. A
// fresh worker for each run means that whatever happens in one run cannot
// leave the next one broken.
'use strict';

let tagwrap;
// The chosen file: a File, or its bytes, all of them or its first part,
// with its name and size.
let input = null;
// Thrown when tagwrap reads beyond the part of the file it was given.
class Partial extends Error {}
// Why the browser could not read the chosen file, once it could not; and
// whether its bytes were not as many as its size, once they were not.
let unreadable = '';
let changed = false;
// Firefox reads a File whole as the file is now, past the size it had when
// chosen; but a pipe or a device, which it measures as empty, it would
// read without end.
const readsWithoutEnd = /\bGecko\/\d/.test(navigator.userAgent);
// Files up to this size are read whole before tagwrap starts; of a larger
// one, which tagwrap refuses, it reads only its first bytes, in place.
let whole = 0;
const reader = new FileReaderSync();

// Reads the chosen File whole, if it is small enough, and tells what
// shows that it changed since it was chosen: more or fewer bytes than its
// size, where the browser reads the file as it is now, or an error, where
// the browser checks the file against what it was. Chromium measures a
// file that is gone as empty, and only a read shows that it is gone.
async function readWhole() {
  const { data, size } = input;
  if (!(data instanceof Blob) || size > whole) return;
  if (size === 0 && readsWithoutEnd) return;
  try {
    const bytes = await data.arrayBuffer();
    if (bytes.byteLength !== size) changed = true;
    input = { ...input, data: bytes };
  } catch (error) {
    unreadable = String(error);
  }
}

// What tagwrap's input_file_web.cpp calls: the chosen file's size, and a
// read of it.
const files = {
  size: () => (input ? input.size : -1),
  read(into, offset) {
    if (unreadable || changed) return -1;
    const end = Math.min(offset + into.length, input.size);
    if (offset >= end) return 0;
    const { data } = input;
    if (data instanceof Blob) {
      let bytes;
      try {
        bytes = new Uint8Array(
          reader.readAsArrayBuffer(data.slice(offset, end)));
      } catch (error) {
        unreadable = String(error);
        return -1;
      }
      if (bytes.length !== end - offset) changed = true;
      into.set(bytes);
      return bytes.length;
    }
    if (end > data.byteLength) throw new Partial();
    into.set(new Uint8Array(data, offset, end - offset));
    return end - offset;
  },
};

// Calls tagwrap's function `name` with strings, copied to its heap rather
// than its stack, so that no value is too long to pass.
function call(name, ...args) {
  const pointers = args.map((arg) => {
    const size = tagwrap.lengthBytesUTF8(arg) + 1;
    const pointer = tagwrap._malloc(size);
    if (pointer === 0) throw new Error('out of memory');
    tagwrap.stringToUTF8(arg, pointer, size);
    return pointer;
  });
  try {
    return tagwrap[`_${name}`](...pointers);
  } finally {
    pointers.forEach(tagwrap._free);
  }
}
const text = (name, ...args) => tagwrap.UTF8ToString(call(name, ...args));

async function start(module, probe, wholeSize) {
  whole = wholeSize;
  tagwrap = await new Promise((resolve, reject) => {
    createTagwrap({
      // The page compiled the module once; nothing is fetched.
      instantiateWasm(imports, receive) {
        WebAssembly.instantiate(module, imports)
          .then((instance) => receive(instance, module), reject);
        return {};
      },
      input: files,
      print() {},
      printErr() {},
    }).then(resolve, reject);
  });
  // WebKit lets no worker of a page opened from disk read a Blob.
  let blobs = true;
  try {
    reader.readAsArrayBuffer(probe);
  } catch {
    blobs = false;
  }
  return { models: text('tagwrap_models'), version: text('tagwrap_version'),
    blobs };
}

// Runs tagwrap on `chosen`, the chosen file or the bytes the page read of
// it with its size, or nothing, for the model `key`.
async function run(chosen, key) {
  input = chosen;
  if (input) await readWhole();
  // Without a file, tagwrap says that one is missing.
  const status = call('tagwrap_run', input ? input.name : '', key);
  const result = { status, unreadable, changed,
    messages: text('tagwrap_messages') };
  if (status !== 0) return result;
  result.name = text('tagwrap_output_name');
  result.check = call('tagwrap_check_image', key);
  result.note = text('tagwrap_note');
  if (result.check !== 1) {
    const at = tagwrap._tagwrap_output();
    result.output = tagwrap.HEAPU8
      .slice(at, at + tagwrap._tagwrap_output_size()).buffer;
  }
  return result;
}

onmessage = async ({ data }) => {
  try {
    if (data.module) {
      postMessage(await start(data.module, data.probe, data.whole));
      if (data.warmUp) setTimeout(() => tagwrap._tagwrap_warm_up());
      return;
    }
    const result = await run(data.input, data.key);
    // Handed over, not copied: this worker ends with this run.
    postMessage(result, result.output ? [result.output] : []);
  } catch (error) {
    postMessage(error instanceof Partial ? { partial: true }
      : { failed: String(error) });
  }
};
