const path = require('node:path');
const rgb = (v) => `rgb(var(${v}) / <alpha-value>)`;
const hsl = (v) => `hsl(var(${v}) / <alpha-value>)`;
/** @type {import('tailwindcss').Config} */
module.exports = {
  content: [path.join(__dirname, '*.html'), path.join(__dirname, '{ui,core,e2ee,voice}/**/*.{ts,tsx}')],
  theme: {
    extend: {
      colors: {
        obsidian: rgb('--c-obsidian'),
        void: rgb('--c-obsidian'),
        panel: rgb('--c-panel'),
        ink: rgb('--c-ink'),
        emerald: { DEFAULT: rgb('--c-emerald'), 400: rgb('--c-emerald-400'), 600: rgb('--c-emerald-600') },
        cyber: rgb('--c-cyber'),
        gold: rgb('--c-gold'),
        danger: rgb('--c-danger'),
        mute: hsl('--muted-foreground'),
        line: hsl('--border'),
        card: hsl('--card'),
        popover: hsl('--popover'),
        secondary: hsl('--secondary'),
      },
      // Text in the accent colour has a tone of its own: some themes' accents are too dark to be
      // read on their panels, though they serve well as fills and borders.
      textColor: {
        emerald: { DEFAULT: rgb('--c-emerald-text'), 400: rgb('--c-emerald-400'), 600: rgb('--c-emerald-600') },
      },
      fontFamily: {
        // The bundled emoji face comes right after each face's own letters (see fonts.gen.mjs).
        sans: ['Inter', '"Tarnholm Emoji"', 'system-ui', 'sans-serif'],
        display: ['Cinzel', '"Tarnholm Emoji"', 'serif'],
        stat: ['Rajdhani', '"Tarnholm Emoji"', 'sans-serif'],
        brand: ['"Grenze Gotisch"', '"Tarnholm Emoji"', 'serif'],
      },
    },
  },
  plugins: [],
};
