// The reference server's REST API as the browser tests set up their worlds: users, guilds,
// invites and channels, without clicking through the screens each time.

let seq = 0;
/** A name no other test run on this machine uses. */
export const uniq = (prefix) => `${prefix}${process.pid}x${++seq}`;

/** Calls `origin()` lazily, so a test file can make the client before its server has started. */
export function restClient(origin) {
  async function api(path, { token, method = 'GET', body } = {}) {
    const res = await fetch(`${origin()}/api${path}`, {
      method,
      headers: { 'content-type': 'application/json', ...(token ? { authorization: `Bearer ${token}` } : {}) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : undefined;
  }

  async function registerUser(name, password = 'correct horse 1') {
    const r = await api('/auth/register', {
      method: 'POST',
      body: { username: name, password, display_name: name, preferred_language: null },
    });
    return { id: r.user.id, token: r.access_token, refresh: r.refresh_token, name };
  }

  /** A guild of `owner`'s that each of `members` has joined by an invite. */
  async function guildOf(owner, members = [], name = uniq('guild')) {
    const s = (await api('/servers', { token: owner.token, method: 'POST', body: { name } })).server;
    for (const m of members) await joinGuild(owner, m, s.id);
    return s;
  }
  async function joinGuild(owner, member, serverId) {
    const { code } = await api(`/servers/${serverId}/invites`, { token: owner.token, method: 'POST', body: {} });
    await api(`/invites/${code}`, { token: member.token, method: 'POST', body: {} });
  }

  return { api, registerUser, guildOf, joinGuild };
}
