export function LoginPage() {
  return (
    <main data-page="login" className="flex min-h-full items-center justify-center p-6">
      <form className="w-full max-w-sm space-y-4 rounded-xl bg-panel p-8 shadow-xl">
        <h1 className="text-center font-brand text-4xl text-emerald">Tarnholm</h1>
        <label className="block text-sm text-mute">
          Username
          <input name="username" autoComplete="username" className="mt-1 w-full rounded bg-void p-2 text-ink" />
        </label>
        <label className="block text-sm text-mute">
          Password
          <input name="password" type="password" autoComplete="current-password" className="mt-1 w-full rounded bg-void p-2 text-ink" />
        </label>
        <button type="submit" className="w-full rounded bg-emerald p-2 font-semibold text-void">
          Sign in
        </button>
      </form>
    </main>
  );
}
