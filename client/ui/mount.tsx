import { StrictMode, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import { languageReady } from '../core/i18n';
import './fonts';
import './theme.css';

export function mount(node: ReactNode): void {
  const el = document.getElementById('root');
  if (!el) throw new Error('page has no #root element');
  // Texts come from the language's own catalogue, fetched apart from the page's scripts: rendering
  // before it is in would flash keys.
  void languageReady().then(() => createRoot(el).render(<StrictMode>{node}</StrictMode>));
}
