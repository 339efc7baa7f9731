import { guard } from './guard';

// Signed out, the visitor goes straight to the sign-in page: the shell and the UI library are only
// fetched when the shell will be shown.
if (guard()) void import('./start');
