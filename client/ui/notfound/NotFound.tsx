import { useT } from '../../core/i18n';

/** The page for an address the bundle has no page for. */
export function NotFound() {
  const t = useT();
  return (
    <main data-page="404" className="relative flex h-full items-center justify-center bg-obsidian p-6 text-ink">
      <div className="absolute inset-0 bg-cover bg-center opacity-25" style={{ backgroundImage: 'url("/assets/login-bg.jpg")' }} />
      <div className="relative flex max-w-md flex-col items-center gap-3 text-center">
        <span className="font-brand text-5xl tracking-widest text-emerald">TARNHOLM</span>
        <h1 className="font-display text-2xl">{t('notFound.title')}</h1>
        <p className="text-sm text-mute">{t('notFound.hint')}</p>
        <a className="rounded-lg border border-emerald/60 bg-emerald/15 px-4 py-2 text-sm font-semibold text-emerald hover:bg-emerald/25" href="/">
          {t('notFound.back')}
        </a>
      </div>
    </main>
  );
}
