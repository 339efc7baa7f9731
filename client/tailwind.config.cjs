const path = require('node:path');
/** @type {import('tailwindcss').Config} */
module.exports = {
  content: [path.join(__dirname, '*.html'), path.join(__dirname, '{ui,core,e2ee,voice}/**/*.{ts,tsx}')],
  theme: {
    extend: {
      colors: {
        void: 'var(--c-void)',
        panel: 'var(--c-panel)',
        ink: 'var(--c-ink)',
        mute: 'var(--c-mute)',
        emerald: 'var(--c-emerald)',
        cyber: 'var(--c-cyber)',
        gold: 'var(--c-gold)',
        danger: 'var(--c-danger)',
      },
      fontFamily: {
        sans: ['Inter', 'system-ui', 'sans-serif'],
        display: ['Cinzel', 'serif'],
        stat: ['Rajdhani', 'sans-serif'],
        brand: ['"Grenze Gotisch"', 'serif'],
      },
    },
  },
  plugins: [],
};
