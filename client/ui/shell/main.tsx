import { mount } from '../mount';

function Shell() {
  return (
    <main data-page="shell" className="p-6">
      <h1 className="font-brand text-3xl text-emerald">Tarnholm</h1>
    </main>
  );
}

mount(<Shell />);
