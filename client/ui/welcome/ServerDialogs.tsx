import { useState, type FormEvent } from 'react';
import { useT } from '../../core/i18n';
import { Modal } from '../common/Modal';
import { NeonButton } from '../common/NeonButton';
import { createAndEnter, failureText, joinAndEnter } from './actions';
import { inviteFailureText } from './invite';

export function CreateServerDialog({ onClose }: { onClose: () => void }) {
  const t = useT();
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  async function submit(e: FormEvent) {
    e.preventDefault();
    if (!name.trim() || busy) return;
    setBusy(true);
    setError('');
    try {
      await createAndEnter(name);
      onClose();
    } catch (err) {
      setError(failureText(err));
      setBusy(false);
    }
  }
  return (
    <Modal title={t('createServer.title')} onClose={onClose}>
      <form onSubmit={submit} className="space-y-3" data-dialog="create-server">
        <p className="text-sm text-mute">{t('createServer.description')}</p>
        <input className="field" name="serverName" autoFocus maxLength={100} placeholder={t('createServer.namePlaceholder')} value={name} onChange={(e) => setName(e.target.value)} />
        {error && <p role="alert" className="text-sm text-danger">{error}</p>}
        <NeonButton type="submit" className="w-full" disabled={busy || !name.trim()}>
          {busy ? t('createServer.creating') : t('createServer.submit')}
        </NeonButton>
      </form>
    </Modal>
  );
}

export function JoinServerDialog({ onClose }: { onClose: () => void }) {
  const t = useT();
  const [input, setInput] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  async function submit(e: FormEvent) {
    e.preventDefault();
    if (!input.trim() || busy) return;
    setBusy(true);
    setError('');
    try {
      await joinAndEnter(input);
      onClose();
    } catch (err) {
      setError(inviteFailureText(err, t, t('joinServer.error')));
      setBusy(false);
    }
  }
  return (
    <Modal title={t('joinServer.title')} onClose={onClose}>
      <form onSubmit={submit} className="space-y-3" data-dialog="join-server">
        <p className="text-sm text-mute">{t('joinServer.hint')}</p>
        <input className="field" name="invite" autoFocus placeholder={t('joinServer.placeholder')} value={input} onChange={(e) => setInput(e.target.value)} />
        {error && <p role="alert" className="text-sm text-danger">{error}</p>}
        <NeonButton type="submit" className="w-full" disabled={busy || !input.trim()}>
          {busy ? t('joinServer.joining') : t('joinServer.join')}
        </NeonButton>
      </form>
    </Modal>
  );
}
