// SPDX-License-Identifier: MIT
// One instance of tagwrap in a worker of its own, for one run: it reads the
// chosen file in place, slice by slice as tagwrap asks for it, and hands
// back what tagwrap printed and wrote. A fresh worker for each run means
// that whatever happens in one run cannot leave the next one broken.
'use strict';

let tagwrap;
// Thrown when tagwrap reads beyond the part of the file it was given.
class Partial extends Error {}
// Why the browser could not read the chosen file, once it could not.
let unreadable = '';
const reader = new FileReaderSync();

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

async function start(module) {
  tagwrap = await new Promise((resolve, reject) => {
    createTagwrap({
      // The page compiled the module once; nothing is fetched.
      instantiateWasm(imports, receive) {
        WebAssembly.instantiate(module, imports)
          .then((instance) => receive(instance, module), reject);
        return {};
      },
      print() {},
      printErr() {},
    }).then(resolve, reject);
  });
  const { FS } = tagwrap;
  // The input is the chosen File, or the bytes of its first part or of all
  // of it. A File is read in place: what tagwrap asks for first, which
  // tells it whether it is an image to copy, then in slices of 16 MiB, so
  // that a copy takes few calls. A read the
  // browser refuses becomes an input error to tagwrap, which then fails as
  // on a disk that cannot be read.
  let slice = { start: 0, bytes: new Uint8Array(0) };
  FS.filesystems.WORKERFS.stream_ops.read =
    (stream, buffer, offset, length, position) => {
      const { node } = stream;
      const data = node.contents;
      const end = Math.min(position + length, node.size);
      if (unreadable) throw new FS.ErrnoError(29);  // EIO
      if (position >= end) return 0;
      let bytes = data;
      let from = position;
      if (data instanceof Blob) {
        if (position < slice.start ||
            end > slice.start + slice.bytes.length) {
          const want = Math.min(node.size, position +
            (slice.bytes.length === 0 ? length : Math.max(length, 1 << 24)));
          slice = { start: position, bytes: readSlice(data, position, want) };
        }
        bytes = slice.bytes;
        from = position - slice.start;
      } else if (end > data.length) {
        throw new Partial();
      }
      const part = bytes.subarray(from, from + end - position);
      buffer.set(part, offset);
      return part.length;
    };
  function readSlice(file, start, end) {
    try {
      const bytes = new Uint8Array(
        reader.readAsArrayBuffer(file.slice(start, end)));
      if (bytes.length === end - start) return bytes;
      unreadable = `only ${bytes.length} of ${end - start} bytes could be read`;
    } catch (error) {
      unreadable = String(error);
    }
    throw new FS.ErrnoError(29);  // EIO
  }
  FS.mkdir('/input');
  FS.mkdir('/work');
  FS.chdir('/work');
  return tagwrap.UTF8ToString(call('tagwrap_models'));
}

// Runs tagwrap on `input`: the chosen file, or the bytes of its first part
// or of all of it, with the file's `size`, for the model `key`.
function run(input, key) {
  const { FS } = tagwrap;
  let path = '';
  if (input) {
    path = '/input/generic.bin';
    const data = input.data instanceof Blob ? input.data
      : new Uint8Array(input.data);
    FS.mount(FS.filesystems.WORKERFS,
      { blobs: [{ name: 'generic.bin', data }] }, '/input');
    FS.lookupPath(path).node.size = input.size;
    if (data instanceof Blob) {
      // Some browsers measure a file that was removed as empty.
      try {
        reader.readAsArrayBuffer(data.slice(0, 1));
      } catch (error) {
        unreadable = String(error);
      }
    }
  }
  // Without a file, tagwrap says that one is missing.
  const status = call('tagwrap_run', path, key);
  const result = {
    status, unreadable,
    messages: tagwrap.UTF8ToString(call('tagwrap_messages')),
  };
  if (status === 0) {
    result.name = tagwrap.UTF8ToString(call('tagwrap_output_name', key));
    const node = FS.lookupPath(result.name).node;
    result.bytes = node.contents.subarray(0, node.usedBytes);
  }
  return result;
}

onmessage = async ({ data }) => {
  try {
    if (data.module) {
      postMessage({ models: await start(data.module) });
      return;
    }
    const result = run(data.input, data.key);
    // Handed over, not copied: this worker ends with this run.
    postMessage(result, result.bytes ? [result.bytes.buffer] : []);
  } catch (error) {
    postMessage(error instanceof Partial ? { partial: true }
      : { failed: String(error) });
  }
};
