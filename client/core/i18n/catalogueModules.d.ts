// A catalogue asked for with its gaps filled from English (see completeCatalogues.ts).
declare module '*.json?complete' {
  const table: Readonly<Record<string, string>>;
  export default table;
}
