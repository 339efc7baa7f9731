// A figure measured with a setting changed from its default (the gateway rate, a server binary or
// bundle of its own, the round count) is not comparable with one measured without: every benchmark
// says which settings it ran with before it prints figures.

/** Prints the server settings taken from the environment and the benchmark's own knobs. */
export function announceSettings(knobs = {}) {
  const fromEnv = Object.entries(process.env).filter(([k]) => k.startsWith('TARNHOLM_'));
  for (const [k, v] of fromEnv) console.log(`overridden: ${k}=${v}`);
  if (fromEnv.length === 0) console.log('server settings: defaults (no TARNHOLM_* variable set)');
  const own = Object.entries(knobs).map(([k, v]) => `${k}=${v}`);
  if (own.length > 0) console.log(`benchmark settings: ${own.join(', ')}`);
}
