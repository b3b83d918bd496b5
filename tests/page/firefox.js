// SPDX-License-Identifier: MIT
// Drives Firefox over WebDriver BiDi for test_page.py: one command a line
// on standard input, as JSON, and one answer a line on standard output.
'use strict';

const readline = require('node:readline');
const puppeteer = require('puppeteer-core');

let browser;
let page;
// The page, or its first frame, which the commands drive.
let target;
const seen = [];
const requests = [];

const commands = {
  async launch({ binary, profile, downloads, dark, width, height }) {
    browser = await puppeteer.launch({
      browser: 'firefox',
      executablePath: binary,
      headless: true,
      userDataDir: profile,
      protocolTimeout: 60000,
      extraPrefsFirefox: {
        'browser.download.dir': downloads,
        'browser.download.folderList': 2,
        'browser.download.useDownloadDir': true,
        'browser.download.always_ask_before_handling_new_types': false,
        'browser.download.start_downloads_in_tmp_dir': false,
        // The panel would take the focus from the page at each download.
        'browser.download.alwaysOpenPanel': false,
        'layout.css.prefers-color-scheme.content-override': dark ? 0 : 1,
        // A headless window never has the system's focus; without this,
        // nothing in it would count as focused.
        'focusmanager.testmode': true,
      },
    });
    // A page of its own has the focus, which the first one lacks.
    const [first] = await browser.pages();
    page = await browser.newPage();
    if (first) await first.close();
    await page.setViewport({ width, height });
    target = page;
    page.on('console', (message) => {
      if (['error', 'warn'].includes(message.type())) {
        seen.push(`console ${message.type()}: ${message.text()}`);
      }
    });
    page.on('pageerror', (error) => seen.push(`page error: ${error}`));
    page.on('request', (request) => requests.push(request.url()));
  },
  goto: ({ url }) => page.goto(url, { waitUntil: 'load' }).then(() => null),
  run: ({ expression }) => target.evaluate(expression),
  files: async ({ selector, paths }) => {
    const input = await target.$(selector);
    await input.uploadFile(...paths);
  },
  click: ({ selector, count }) => target.click(selector, { count }),
  frame: ({ inside }) => {
    target = inside ? page.mainFrame().childFrames()[0] : page;
    return null;
  },
  // A key held down: repeated presses, `pause` seconds apart.
  hold: async ({ key, repeats, pause }) => {
    for (let i = 0; i < repeats; i++) {
      await page.keyboard.down(key);
      await new Promise((resolve) => setTimeout(resolve, pause * 1000));
    }
    await page.keyboard.up(key);
  },
  mouse: ({ x, y }) => page.mouse.click(x, y),
  keys: async ({ keys }) => {
    for (const key of keys) await page.keyboard.press(key);
  },
  screenshot: () => page.screenshot({ encoding: 'base64' }),
  viewport: ({ width, height }) => page.setViewport({ width, height }),
  // What the browser reported, and asked for, since the last call.
  seen: () => seen.splice(0),
  requests: () => requests.splice(0),
  quit: async () => {
    await browser.close();
    return null;
  },
};

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', async (line) => {
  const { command, ...args } = JSON.parse(line);
  let answer;
  try {
    const value = await commands[command](args);
    answer = { value: value === undefined ? null : value };
  } catch (error) {
    answer = { error: String(error && error.stack || error) };
  }
  process.stdout.write(`${JSON.stringify(answer)}\n`);
  if (command === 'quit') process.exit(0);
});
lines.on('close', () => {
  if (browser) browser.close().finally(() => process.exit(0));
});
