// What the chat screens do with a message action or a send: plain channels send text as it is,
// encrypted ones send only ciphertext, by the encrypted-conversation rules of the e2ee module.
import { gateway, noteSent, slowModeWait, type Attachment, type Embed, type MessageEntry } from '../../core';
import { translate } from '../../core/i18n';
import { E2EE_TEXT, encryptOutgoing, sendFailureText } from '../../e2ee/conversations';
import { alertDialog } from '../common/inPageDialog';
import { openSettings } from '../shell/dialogs';

/** The ciphertext of `text`, or null after telling the user (in the page) why nothing was sent. */
function encryptFor(composer: 'stage' | 'thread', channelId: string, text: string): Uint8Array | null {
  const outcome = encryptOutgoing(channelId, text);
  if (outcome.ok) return outcome.ciphertext;
  const key = sendFailureText(outcome, composer);
  if (!key) return null;
  if (key === E2EE_TEXT.loading) {
    void alertDialog(translate(key));
  } else {
    // the way out of "this device is not in the group": restoring a key backup
    void alertDialog(translate(key), { action: { label: translate('settings.openEncryption'), run: () => openSettings('encryption') } });
  }
  return null;
}

/**
 * A send from the stage's composer; resolves to whether it went out (a refusal leaves the reply
 * target, says why in the page, and the composer gives the typed text back).
 */
export async function sendFromStage(
  channelId: string,
  encrypted: boolean,
  replyToId: string | null,
  text: string,
  attachments: Attachment[],
  embeds: Embed[],
): Promise<boolean> {
  if (!channelId || slowModeWait(channelId) > 0) return false;
  if (encrypted) {
    const ct = encryptFor('stage', channelId, text);
    if (!ct) return false;
    gateway().sendMessage(channelId, '', replyToId, ct);
  } else {
    gateway().sendMessage(channelId, text, replyToId, null, null, attachments, embeds);
  }
  noteSent(channelId);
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
  if (slowModeWait(channelId) > 0) return false;
  if (encrypted) {
    const ct = encryptFor('thread', channelId, text);
    if (!ct) return false;
    gateway().sendMessage(channelId, '', null, ct, rootId);
  } else {
    gateway().sendMessage(channelId, text, null, null, rootId, attachments, embeds);
  }
  noteSent(channelId);
  return true;
}

/** An edit of one's own message; in an encrypted channel nothing is sent when encryption refuses. */
export async function editMessage(channelId: string, encrypted: boolean, messageId: string, text: string): Promise<void> {
  if (!encrypted) {
    gateway().editMessage(messageId, text);
    return;
  }
  const outcome = encryptOutgoing(channelId, text);
  if (outcome.ok) gateway().editMessage(messageId, '', outcome.ciphertext);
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
