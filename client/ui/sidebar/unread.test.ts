import { beforeEach, describe, expect, it } from 'vitest';
import { localStore, useChannelStore } from '../../core';
import { isUnread, newer, READ_MARKS_PREFIX, useReadMarks } from './unread';

describe('message id order', () => {
  const cases: [string, string, string | undefined, boolean][] = [
    ['anything is newer than nothing', '5', undefined, true],
    ['numeric ids by value, not as text', '10', '9', true],
    ['an older numeric id', '9', '10', false],
    ['the same id', '42', '42', false],
    ['opaque ids: any other id', 'abc', 'abd', true],
  ];
  it.each(cases)('%s', (_, a, b, want) => expect(newer(a, b)).toBe(want));
});

describe('read marks', () => {
  beforeEach(() => {
    localStore.remove(READ_MARKS_PREFIX + 'u1');
    useReadMarks.setState({ userId: '', latest: {}, seen: {} });
    useChannelStore.setState({ activeChannelId: '' });
  });

  it('a channel is unread until it is read, and the mark survives a reload of this device', () => {
    const marks = useReadMarks.getState();
    marks.load('u1');
    marks.noteLatest('c1', '7');
    expect(isUnread(useReadMarks.getState(), 'c1')).toBe(true);
    useReadMarks.getState().markSeen('c1');
    expect(isUnread(useReadMarks.getState(), 'c1')).toBe(false);
    useReadMarks.getState().noteLatest('c1', '6'); // an older message (a deletion) never marks it unread
    expect(isUnread(useReadMarks.getState(), 'c1')).toBe(false);

    useReadMarks.setState({ userId: '', latest: {}, seen: {} });
    useReadMarks.getState().load('u1');
    useReadMarks.getState().noteLatest('c1', '7');
    expect(isUnread(useReadMarks.getState(), 'c1')).toBe(false);
    useReadMarks.getState().noteLatest('c1', '8');
    expect(isUnread(useReadMarks.getState(), 'c1')).toBe(true);
  });

  it('messages arriving in the channel being read leave it read', () => {
    useReadMarks.getState().load('u1');
    useChannelStore.setState({ activeChannelId: 'c2' });
    useReadMarks.getState().noteLatest('c2', '3');
    expect(isUnread(useReadMarks.getState(), 'c2')).toBe(false);
  });

  it('a damaged stored entry only costs the marks', () => {
    localStore.set(READ_MARKS_PREFIX + 'u1', '{not json');
    useReadMarks.getState().load('u1');
    expect(useReadMarks.getState().seen).toEqual({});
  });
});
