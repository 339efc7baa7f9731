import { Trash2 } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { createInvite, listInvites, revokeInvite, type InviteInfo } from '../../core';
import { useLanguage, useT } from '../../core/i18n';
import { CopyField } from '../admin/CopyField';
import { NeonButton } from '../common/NeonButton';
import { alertDialog, confirmDialog } from '../common/inPageDialog';
import { inviteLink } from '../invite/InviteDialog';
import { expiryText, mayRevoke, usesText } from './invites';
import { useRoster } from './roster';
import type { TabProps } from './ServerSettingsDialog';

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** A quick invite link with no expiry and no use limit, and the invites that still let people in. */
export function InviteTab({ server }: TabProps) {
  const t = useT();
  const [lang] = useLanguage();
  const { members, myId, perms } = useRoster(server.id);
  const [busy, setBusy] = useState(false);
  const [link, setLink] = useState('');
  const [invites, setInvites] = useState<InviteInfo[] | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const reload = useCallback(async () => {
    try {
      const list = await listInvites(server.id);
      if (!alive.current) return;
      setInvites(list);
      setLoadFailed(false);
    } catch {
      if (alive.current) setLoadFailed(true);
    }
  }, [server.id]);
  useEffect(() => {
    void reload();
  }, [reload]);

  async function revoke(invite: InviteInfo) {
    if (!(await confirmDialog(t('serverSettings.inviteRevokeConfirm', { code: invite.code }), { danger: true }))) return;
    try {
      await revokeInvite(invite.code);
    } catch (err) {
      await alertDialog(errorText(err));
    }
    await reload();
  }

  const creatorName = (id: string) => {
    const m = members.find((x) => x.user_id === id);
    return m ? m.display_name || m.username : t('serverSettings.inviteFormerMember');
  };

  return (
    <div className="space-y-3">
      <p className="text-sm text-mute">{t('serverSettings.inviteIntro')}</p>
      {link ? (
        <CopyField name="inviteLink" value={link} />
      ) : (
        <NeonButton
          disabled={busy}
          onClick={() => {
            setBusy(true);
            createInvite(server.id)
              .then((code) => {
                setLink(inviteLink(code));
                return reload();
              })
              .catch(() => {})
              .finally(() => setBusy(false));
          }}
        >
          {busy ? t('serverSettings.inviteGenerating') : t('serverSettings.inviteCreate')}
        </NeonButton>
      )}
      <section className="space-y-2" data-section="invites">
        <h4 className="text-xs font-semibold uppercase tracking-wider text-mute">{t('serverSettings.invitesActive')}</h4>
        {loadFailed ? (
          <p role="alert" className="text-sm text-danger">
            {t('serverSettings.invitesLoadFailed')}
          </p>
        ) : invites === null ? (
          <p className="text-sm text-mute">{t('common.loading')}</p>
        ) : invites.length === 0 ? (
          <p className="text-sm text-mute">{t('serverSettings.invitesEmpty')}</p>
        ) : (
          <ul className="space-y-1" data-list="invites">
            {invites.map((inv) => (
              <li key={inv.code} data-invite-row={inv.code} className="flex items-center gap-3 rounded-lg border border-line px-3 py-2">
                <div className="min-w-0 flex-1">
                  <div className="truncate font-mono text-sm tracking-wider text-ink">{inv.code}</div>
                  <div className="truncate text-xs text-mute">
                    {t('serverSettings.inviteBy', { name: creatorName(inv.creator_id) })} · {usesText(inv, t)} · {expiryText(inv, t, lang)}
                  </div>
                </div>
                {mayRevoke(inv, myId, perms) && (
                  <button
                    type="button"
                    data-action="revoke-invite"
                    className="flex shrink-0 items-center gap-1 rounded-md border border-danger/50 px-2 py-1 text-xs text-danger hover:bg-danger/10"
                    onClick={() => void revoke(inv)}
                  >
                    <Trash2 size={14} />
                    {t('serverSettings.inviteRevoke')}
                  </button>
                )}
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
