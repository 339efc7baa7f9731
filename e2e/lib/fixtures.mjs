// Data every browser test shares: the English interface texts the tests click by, and the smallest
// image an upload accepts.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT } from './server.mjs';

export const en = JSON.parse(readFileSync(join(ROOT, 'client/core/i18n/en.json'), 'utf8'));

/** A 1×1 PNG. */
export const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64',
);
