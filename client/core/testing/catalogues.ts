// Vitest setup: screens render once their language's catalogue is in; under test that is English,
// fetched before any test file renders.
import { loadCatalogue } from '../i18n/catalogues';

await loadCatalogue('en');
