// The four typefaces, as WOFF2 in the bundle; each subset loads only when a page uses its range.
import './fonts.css';
