/// <reference types="vitest/config" />
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { pageShell } from './shell/pageShell';
import { completeCatalogues } from './core/i18n/completeCatalogues';

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

// The bundle runs inside the desktop host's web engine (Chromium 102) as well as in browsers.
export default defineConfig({
  root: here('.'),
  publicDir: here('../assets/public'),
  plugins: [react(), pageShell(), completeCatalogues()],
  css: { postcss: here('.') },
  build: {
    target: 'chrome102',
    outDir: here('./dist'),
    emptyOutDir: true,
    assetsDir: 'static',
    rollupOptions: {
      input: {
        index: here('./index.html'),
        login: here('./login.html'),
        overlay: here('./overlay.html'),
        404: here('./404.html'),
      },
    },
  },
  server: { host: '127.0.0.1', port: 5173 },
  test: {
    root: here('.'),
    include: ['**/*.test.{ts,tsx}'],
    exclude: ['**/node_modules/**', 'dist/**', 'e2ee/mls/**/node_modules/**'],
    environment: 'node',
    setupFiles: ['./core/testing/catalogues.ts', './core/testing/domWaits.ts'],
    testTimeout: 15000,
  },
});
