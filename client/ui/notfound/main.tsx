import { mount } from '../mount';

mount(
  <main data-page="404" className="p-6">
    <h1 className="font-display text-2xl">Not found</h1>
    <a className="text-cyber underline" href="/">
      Back to Tarnholm
    </a>
  </main>,
);
