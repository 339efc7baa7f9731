// Vitest setup: waits in component tests (findBy…, waitFor) get the same patience as the test
// itself. The library's one-second default failed renders on a loaded machine that were only slow.
if (typeof document !== 'undefined') {
  const { configure } = await import('@testing-library/dom');
  configure({ asyncUtilTimeout: 5000 });
}
export {};
