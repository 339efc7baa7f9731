// What the chat screens do with a message action or a send: plain channels send text as it is,
// encrypted ones send only ciphertext made by the group key manager.
import { gateway, type Attachment, type Embed, type MessageEntry } from '../../core';
import { translate } from '../../core/i18n';
import { alertDialog } from '../common/inPageDialog';
import { openSettings } from '../shell/dialogs';
import { ENCRYPTION_LOADING_ALERT, NOT_IN_GROUP_ALERT, stageKeyManager } from './keys';

/** The way out of "this device is not in the group": restoring a key backup. */
function alertNotInGroup(text: string): void {
  void alertDialog(text, { action: { label: translate('settings.openEncryption'), run: () => openSettings('encryption') } });
}

async function encrypt(channelId: string, text: string): Promise<Uint8Array | 'no-manager' | 'failed'> {
  const km = stageKeyManager();
  if (!km) return 'no-manager';
  try {
    return await km.encryptMessage(channelId, text);
  } catch {
    return 'failed';
  }
}

/**
 * A send from the stage's composer; resolves to whether it went out (the alerts leave the reply
 * target, and the composer gives the typed text back).
 */
export async function sendFromStage(
  channelId: string,
  encrypted: boolean,
  replyToId: string | null,
  text: string,
  attachments: Attachment[],
  embeds: Embed[],
): Promise<boolean> {
  if (!channelId) return false;
  if (encrypted) {
    const ct = await encrypt(channelId, text);
    if (ct === 'no-manager') {
      void alertDialog(ENCRYPTION_LOADING_ALERT);
      return false;
    }
    if (ct === 'failed') {
      alertNotInGroup(NOT_IN_GROUP_ALERT);
      return false;
    }
    gateway().sendMessage(channelId, '', replyToId, ct);
    return true;
  }
  gateway().sendMessage(channelId, text, replyToId, null, null, attachments, embeds);
  return true;
}

/** A send from the thread panel's composer. */
export async function sendInThread(
  channelId: string,
  encrypted: boolean,
  rootId: string,
  text: string,
  attachments: Attachment[],
  embeds: Embed[],
): Promise<boolean> {
  if (encrypted) {
    const ct = await encrypt(channelId, text);
    if (ct === 'no-manager') return false;
    if (ct === 'failed') {
      alertNotInGroup(translate('thread.notInEncryptedChannel'));
      return false;
    }
    gateway().sendMessage(channelId, '', null, ct, rootId);
    return true;
  }
  gateway().sendMessage(channelId, text, null, null, rootId, attachments, embeds);
  return true;
}

export async function editMessage(channelId: string, encrypted: boolean, messageId: string, text: string): Promise<void> {
  if (!encrypted) {
    gateway().editMessage(messageId, text);
    return;
  }
  const ct = await encrypt(channelId, text);
  if (ct instanceof Uint8Array) gateway().editMessage(messageId, '', ct);
}

/** One click toggles: a reaction the user already has is taken away. */
export function toggleReaction(m: MessageEntry, emoji: string): void {
  const mine = m.reactions?.find((r) => r.emoji === emoji)?.reacted === true;
  gateway().react(m.id, emoji, mine);
}

export function togglePin(m: MessageEntry): void {
  gateway().pinMessage(m.id, !m.pinned);
}

export function deleteMessage(m: MessageEntry): void {
  gateway().deleteMessage(m.id);
}
