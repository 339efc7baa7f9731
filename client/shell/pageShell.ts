// Build step for what every page carries in its head before any module runs: the shell's early
// sign-in check, the stored theme and chat look (no flash of the default theme), the application
// manifest and icons, and the registration of the offline shell's service worker. It also emits
// the manifest and the worker, the worker prefixed with this build's version and the list of files
// the pages need.
// The head script is a file of its own, not inline text: pages are served under a
// Content-Security-Policy that runs only scripts from our origin. A plain (not module) script
// in the head still blocks the first paint, so the stored theme is in place before it.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import type { HtmlTagDescriptor, Plugin } from 'vite';
import { earlyGuardScript } from '../ui/shell/earlyGuard';
import { appearanceScript } from '../ui/settings/appearance';

/** Same text as the core's BRIDGE_MARKER (the head scripts run before any module can import it). */
export const HOST_BRIDGE_MARKER = '__HOST_BRIDGE__';

/** Registers "/sw.js" once the page has loaded, in a browser only; a failure is ignored. */
export function registrationScript(): string {
  return (
    `if (!window[${JSON.stringify(HOST_BRIDGE_MARKER)}] && 'serviceWorker' in navigator) ` +
    `window.addEventListener('load', function () { navigator.serviceWorker.register('/sw.js').catch(function () {}); });`
  );
}

/** What runs in every page's head before the first paint, and the content-hashed file that holds it. */
export function headScript(): { fileName: string; source: string } {
  const source = `${earlyGuardScript()}\n${appearanceScript()}\n${registrationScript()}\n`;
  const hash = createHash('sha256').update(source).digest('hex').slice(0, 12);
  return { fileName: `static/head-${hash}.js`, source };
}

export const WEB_ICONS = ['/favicon-32.png', '/apple-touch-icon.png', '/icons/icon-192.png', '/icons/icon-512.png', '/icons/maskable-512.png'];

/** Files of the build that the offline shell stores when it installs (fonts and pictures load on use). */
export function shellFiles(emitted: string[]): string[] {
  const code = emitted.filter((f) => /^static\/.*\.(js|css|wasm)$/.test(f)).map((f) => '/' + f);
  return ['/index.html', ...code.sort(), '/manifest.webmanifest', ...WEB_ICONS];
}

export function pageShell(): Plugin {
  const here = (p: string) => new URL(p, import.meta.url);
  const head = headScript();
  return {
    name: 'tarnholm-page-shell',
    configureServer(server) {
      // The development server builds no bundle: it hands out the head script itself.
      server.middlewares.use(`/${head.fileName}`, (_req, res) => {
        res.setHeader('Content-Type', 'text/javascript');
        res.end(head.source);
      });
    },
    transformIndexHtml(html) {
      // Right after the charset declaration, ahead of every stylesheet and script.
      const charset = /<meta charset="utf-8"\s*\/?>/i;
      if (!charset.test(html)) throw new Error('page without <meta charset="utf-8">');
      const tags: HtmlTagDescriptor[] = [
        { tag: 'link', attrs: { rel: 'manifest', href: '/manifest.webmanifest' }, injectTo: 'head' },
        { tag: 'link', attrs: { rel: 'icon', type: 'image/png', sizes: '32x32', href: '/favicon-32.png' }, injectTo: 'head' },
        { tag: 'link', attrs: { rel: 'apple-touch-icon', href: '/apple-touch-icon.png' }, injectTo: 'head' },
      ];
      return { html: html.replace(charset, (m) => `${m}\n    <script src="/${head.fileName}"></script>`), tags };
    },
    generateBundle(_options, bundle) {
      this.emitFile({ type: 'asset', fileName: head.fileName, source: head.source });
      const emitted = Object.keys(bundle);
      const files = shellFiles(emitted.includes(head.fileName) ? emitted : [...emitted, head.fileName]);
      // The pages name their content-hashed files, so their text identifies the build.
      const hash = createHash('sha256');
      for (const name of Object.keys(bundle).sort()) {
        const item = bundle[name];
        hash.update(name);
        if (item.type === 'asset' && name.endsWith('.html')) hash.update(item.source);
      }
      const version = hash.digest('hex').slice(0, 16);
      this.emitFile({ type: 'asset', fileName: 'manifest.webmanifest', source: readFileSync(here('./manifest.webmanifest')) });
      this.emitFile({
        type: 'asset',
        fileName: 'sw.js',
        source: `self.SHELL = ${JSON.stringify({ version, files })};\n` + readFileSync(here('./sw.js'), 'utf8'),
      });
    },
  };
}
