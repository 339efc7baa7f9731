import { loadCatalogue } from '../../core/i18n/catalogues';
import { startLanguage } from '../../core/i18n/choice';
import { isShellPath } from '../notfound/paths';
import { guard } from './guard';

// Every unknown address is answered with this page (the bundle's lookup rule): say so instead of
// opening the application under a wrong address. Signed out, the visitor goes straight to the
// sign-in page: the shell and the UI library are only fetched when the shell will be shown. The
// shell's catalogue is fetched alongside its scripts rather than after them.
if (!isShellPath(window.location.pathname)) void import('../notfound/main');
else if (guard()) {
  loadCatalogue(startLanguage()).catch(() => {}); // the language store reports a failure itself
  void import('./start');
}
