/** The text a failed operation shows: the error's own message (the server's text for REST). */
export const failureText = (e: unknown): string => (e instanceof Error && e.message ? e.message : String(e));
