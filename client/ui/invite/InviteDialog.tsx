import { useEffect, useRef, useState } from 'react';
import { createInvite, publicOrigin, useServerStore, type InviteOptions } from '../../core';
import { useT } from '../../core/i18n';
import { CopyField } from '../admin/CopyField';
import { Modal } from '../common/Modal';

export const EXPIRY_OPTIONS = [
  { label: 'invite.expiryNever', hours: null },
  { label: 'invite.expiry1Hour', hours: 1 },
  { label: 'invite.expiry24Hours', hours: 24 },
  { label: 'invite.expiry7Days', hours: 168 },
] as const;

export const USES_OPTIONS = [
  { label: 'invite.usesNoLimit', uses: null },
  { label: 'invite.uses1', uses: 1 },
  { label: 'invite.uses5', uses: 5 },
  { label: 'invite.uses25', uses: 25 },
  { label: 'invite.uses100', uses: 100 },
] as const;

/** The request body for a choice of the two lists; an unlimited option is left out. */
export function inviteOptions(expiry: number, uses: number): InviteOptions {
  const out: InviteOptions = {};
  const hours = EXPIRY_OPTIONS[expiry]?.hours ?? null;
  const max = USES_OPTIONS[uses]?.uses ?? null;
  if (hours !== null) out.expires_in_hours = hours;
  if (max !== null) out.max_uses = max;
  return out;
}

export function inviteLink(code: string): string {
  return publicOrigin() + '/?invite=' + code;
}

/** Makes a fresh invite for the active server whenever it opens or an option changes. */
export function InviteDialog({ onClose }: { onClose: () => void }) {
  const t = useT();
  const serverId = useServerStore((s) => s.activeServerId);
  const serverName = useServerStore((s) => s.servers.find((x) => x.id === s.activeServerId)?.name ?? '');
  const [expiry, setExpiry] = useState(0);
  const [uses, setUses] = useState(0);
  const [code, setCode] = useState('');
  const [creating, setCreating] = useState(true);
  const request = useRef(0);

  useEffect(() => {
    if (!serverId) return;
    const mine = ++request.current;
    setCreating(true);
    setCode('');
    createInvite(serverId, inviteOptions(expiry, uses))
      .then((c) => {
        if (mine === request.current) setCode(c);
      })
      .catch(() => {})
      .finally(() => {
        if (mine === request.current) setCreating(false);
      });
  }, [serverId, expiry, uses]);

  return (
    <Modal title={t('invite.title')} onClose={onClose} width={440}>
      <div className="space-y-4" data-dialog="invite">
        <p className="text-sm text-mute">
          {serverName ? (
            <>
              {t('invite.shareNamedPrefix')}
              <strong className="text-ink">{serverName}</strong>
              {t('invite.shareNamedSuffix')}
            </>
          ) : (
            t('invite.shareGeneric')
          )}
        </p>
        <div className="grid grid-cols-2 gap-3">
          <label className="space-y-1 text-xs font-semibold uppercase tracking-wider text-mute">
            <span>{t('invite.expiresAfter')}</span>
            <select className="field normal-case tracking-normal" name="expiry" value={expiry} onChange={(e) => setExpiry(Number(e.target.value))}>
              {EXPIRY_OPTIONS.map((o, i) => (
                <option key={o.label} value={i}>
                  {t(o.label)}
                </option>
              ))}
            </select>
          </label>
          <label className="space-y-1 text-xs font-semibold uppercase tracking-wider text-mute">
            <span>{t('invite.maxUses')}</span>
            <select className="field normal-case tracking-normal" name="uses" value={uses} onChange={(e) => setUses(Number(e.target.value))}>
              {USES_OPTIONS.map((o, i) => (
                <option key={o.label} value={i}>
                  {t(o.label)}
                </option>
              ))}
            </select>
          </label>
        </div>
        <div className="space-y-1">
          <div className="text-xs font-semibold uppercase tracking-wider text-mute">{t('invite.linkLabel')}</div>
          <CopyField name="inviteLink" value={creating ? t('invite.generating') : code ? inviteLink(code) : ''} disabled={creating} />
        </div>
        <div className="space-y-1">
          <div className="text-xs font-semibold uppercase tracking-wider text-mute">{t('invite.codeLabel')}</div>
          <CopyField name="inviteCode" value={creating ? '…' : code} disabled={creating} className="font-mono tracking-[0.3em]" />
        </div>
      </div>
    </Modal>
  );
}
