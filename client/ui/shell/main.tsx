import { isShellPath } from '../notfound/paths';
import { guard } from './guard';

// Every unknown address is answered with this page (the bundle's lookup rule): say so instead of
// opening the application under a wrong address. Signed out, the visitor goes straight to the
// sign-in page: the shell and the UI library are only fetched when the shell will be shown.
if (!isShellPath(window.location.pathname)) void import('../notfound/main');
else if (guard()) void import('./start');
