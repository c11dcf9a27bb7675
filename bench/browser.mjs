// What the page benchmarks share: Playwright and the system's Chromium as the browser test finds
// them (without them there is nothing to measure, and the benchmark says so and ends), and the
// pages to measure, given as NAME=DIR arguments.
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const uiDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'tests', 'ui');
export const { chromium } = createRequire(path.join(uiDir, 'package.json'))('playwright-core');
const { chromiumOptions } = await import(path.join(uiDir, 'browser.mjs'));

// Chromium's launch options; a benchmark called `name` is skipped when it is not to be found.
export function launchOptionsOr(name) {
  try {
    return chromiumOptions();
  } catch (err) {
    console.log(`${name}: ${err.message}; skipped`);
    process.exit(0);
  }
}

// NAME=DIR arguments as { name, dir }.
export function pagesFrom(args) {
  return args.map((a) => ({ name: a.slice(0, a.indexOf('=')), dir: a.slice(a.indexOf('=') + 1) }));
}
