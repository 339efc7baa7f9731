import { createServer, joinInvite, useServerStore } from '../../core';
import { reloadServers } from '../shell/operations';
import { extractInviteCode } from './invite';

/** Creates a server, reloads the list and makes the new one active. */
export async function createAndEnter(name: string): Promise<void> {
  const server = await createServer(name.trim());
  await reloadServers();
  useServerStore.getState().setActiveServer(server.id);
}

/** Joins with a pasted invite link or code, reloads the list and makes that server active. */
export async function joinAndEnter(input: string): Promise<void> {
  const serverId = await joinInvite(extractInviteCode(input));
  await reloadServers();
  useServerStore.getState().setActiveServer(serverId);
}

export const failureText = (e: unknown, fallback = '') => (e instanceof Error && e.message ? e.message : fallback);
