/** The addresses the application shell answers; any other address that reaches it is not found. */
export function isShellPath(pathname: string): boolean {
  return ['/', '/index', '/index.html'].includes(pathname.replace(/(.)\/+$/, '$1'));
}
