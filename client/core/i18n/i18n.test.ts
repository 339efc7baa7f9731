import { describe, expect, it } from 'vitest';
import { completeCatalogue } from './completeCatalogues';
import de from './de.json';
import en from './en.json';
import es from './es.json';
import fr from './fr.json';
import ko from './ko.json';
import pt from './pt.json';
import ru from './ru.json';
import zh from './zh.json';
import {
  UI_LANGUAGES,
  createLanguageStore,
  fillPlaceholders,
  loadCatalogue,
  loadedCatalogue,
  translateIn,
  type CatalogueLoader,
  type LanguageEnvironment,
  type UiLanguage,
} from './index';
import { browserStore, memoryStore } from './storage';

// The source files, as translators edit them.
const SOURCES: Record<UiLanguage, Record<string, string>> = { en, es, fr, de, pt, ru, zh, ko };

// The catalogue's keys by screen prefix: "prefix (count): name, name, ...".
const KEY_LIST = `
  common (7): save, cancel, delete, close, ok, loading, screenLoadFailed.
  nav (9): searchMessages, search, channels, members, directMessages, notifications, masterVolume, serverList, volume.
  menu (9): profile, settings, help, pushToTalk, overlay, logout, desktopNotifications, notificationSettings, logoutConfirm.
  members (6): filter, refresh, filterPlaceholder, loading, noServer, noMatch.
  server (8): directMessages, invitePeople, serverSettings, leaveServer, joinServer, createServer, createChannel, noChannels.
  composer (18): message, messageUser, replyToThread, replyingTo, emoji, attachFile, uploadImage, gif, richEmbed, moreTools, embedTitle, embedText, send, uploading, readOnly, readOnlyAnnouncements, serverEmoji, uploadFailed.
  chat (10): pinnedMessages, schedule, beginning, thread, noReplies, encryptionLoading, notInEncryptedGroup, waitingForKeyHolder, lockedLoading, lockedUnreadable.
  dm (5): title, back, empty, select, pick.
  settings (93): title, tab.profile, tab.audio, tab.alerts, tab.theme, tab.language, tab.security, tab.blocked, tab.encryption, interfaceLanguage, interfaceLanguageHint, interfaceLanguageFailed, translateMessagesTo, translateHint, dontTranslate, tab.chat, savedShort, displayName, avatarUrl, uploadAvatar, uploading, saving, saveProfile, micAccessHint, microphone, refresh, systemDefault, microphoneFallback, speakerOutput, speakerFallback, masterVolume, noiseSuppression, noiseSuppressionHint, savedCheck, saveAudio, translateExplain, translateExplainNone, onDeviceSupported, onDeviceUnsupported, engineNotReady, minChars, passphrasesMismatch, keysBackedUp, keysRestored, encryptionExplain, openEncryption, backupKeys, passphrase, confirmPassphrase, backUp, restoreKeys, restore, desktopNotifications, desktopNotificationsHint, notificationsBlocked, notificationsUnsupported, pushToTalk, pushToTalkHint, keySourceX11, keySourceWin32, keySourcePortal, keySourcePending, keySourcePttKey, keySourceCommandKey, keySourceUnavailable, keySourceRefused, keySourceGone, voiceOverlay, voiceOverlayHint, themeHint, active, select, chatHint, chatPreviewSample, font, textSize, backgroundDimming, backgroundDimmingHint, spellcheck, spellcheckHint, resetDefaults, fontDefault, fontSystem, fontSerif, fontMono, inputMode, voiceActivity, pttKey, pttKeyChange, pttKeyPress, pttKeyBrowserHint, sensitivity, sensitivityHint.
  serverSettings (96): title, defaultServerName, tabProfile, tabTemplates, tabRoles, tabMembers, tabEmoji, tabInvite, save, saving, saved, add, templatesHintBefore, templatesHintEmphasis, templatesHintAfter, templateCounts, priority, applying, applyTemplate, applyTemplateConfirm, applyTemplateResult, applyTemplateSkipped, applyTemplateError, categorySingular, categoryPlural, channelSingular, channelPlural, serverNameLabel, iconLabel, bannerLabel, uploadPicture, chatBgLabel, chatBgPlaceholder, chatBgHint, ticketLogLabel, ticketLogNone, ticketLogHint, dangerZone, dangerZoneHint, deleteServer, deleteConfirmPrompt, deleteNameMismatch, emojiIntroBefore, emojiIntroAfter, emojiNamePlaceholder, emojiUrlPlaceholder, emojiNameInvalid, emojiUrlInvalid, emojiAdd, emojiAdding, emojiEmpty, rolesHintBefore, rolesHintBelowOwn, administrator, rolesHintAdmin, newRolePlaceholder, addRankLadder, rankLadderConfirm, roleColor, moveUp, moveDown, deleteRole, everyoneBaseHint, hoistLabel, adminGrantsAll, owner, noRoles, addRoleOption, kick, ban, inviteIntro, inviteGenerating, inviteCreate, tabTickets, ticketLogStaff, ticketLogEveryone, ticketLogPublicWarning, ticketLogCreate, invitesActive, invitesEmpty, invitesLoadFailed, inviteUses, inviteUsesNoLimit, inviteExpires, inviteNeverExpires, inviteBy, inviteFormerMember, inviteRevoke, inviteRevokeConfirm, transferTitle, transferHint, transferTo, transferCode, transfer, transferring, transferConfirm.
  tickets (28): loadOlder, loadOlderFailed, submitTitle, submitted, submittedHintBefore, submittedHintEmphasis, submittedHintAfter, done, intro, subjectPlaceholder, bodyPlaceholder, submitting, submit, queueTitle, empty, statusOpen, statusClaimed, statusClosed, from, handledBy, resolution, claiming, claim, openDm, closeOpen, resolutionPlaceholder, closing, postFix.
  channelPerms (14): fallbackRole, fallbackMember, title, hint, stateAllow, stateDeny, stateNeutral, selectPlaceholder, rolesGroup, membersGroup, addTarget, removeTarget, typeRole, typeMember.
  manageChannel (19): rekeyConfirm, engineNotReady, rekeyDone, deleteConfirm, titleChannel, titleCategory, name, visibleToRoles, visibilityHint, visibilityHintCategory, noRoles, encryption, encryptionHint, reestablish, saving, save, topic, topicPlaceholder, topicHint.
  createServer (5): title, description, namePlaceholder, creating, submit.
  joinServer (8): title, hint, placeholder, error, joining, join, inviteGone, inviteUnusable.
  createChannel (14): title, typeText, typeVoice, typeCategory, placeholderText, placeholderVoice, placeholderCategory, e2ee, category, noCategory, e2eeHint, creating, createCategory, createChannel.
  createEvent (9): title, kindRaid, kindSiege, kindEvent, titlePlaceholder, descriptionPlaceholder, rsvpHint, scheduling, schedule.
  invite (20): title, shareNamedPrefix, shareNamedSuffix, shareGeneric, expiresAfter, maxUses, linkLabel, codeLabel, copy, copied, generating, expiryNever, expiry1Hour, expiry24Hours, expiry7Days, usesNoLimit, uses1, uses5, uses25, uses100.
  search (6): title, placeholder, encryptedHint, searching, noMatches, onDeviceOnly.
  account (9): dataTitle, exportDesc, export, exporting, deleteDesc, delete, deleting, deleteConfirm, deleteCode.
  slowmode (8): label, hint, off, seconds, minutes, hours, on, wait.
  embed (26): needContentAlert, modalTitle, titlePlaceholder, descriptionPlaceholder, linkUrlPlaceholder, imageUrlPlaceholder, footerPlaceholder, fontLabel, titleSizeLabel, textSizeLabel, swatchEmerald, swatchCyan, swatchGold, swatchRose, swatchViolet, swatchOrange, previewLabel, previewPlaceholder, addButton, fontDefault, fontDisplay, fontStat, sizeSmall, sizeMedium, sizeLarge, sizeHuge.
  gif (5): title, searchPlaceholder, poweredBy, loading, loadError.
  forward (7): title, attachmentEmbed, server, channel, noEligibleChannels, forwarded, forward.
  userCard (8): loading, mutualServersOne, mutualServersOther, message, roles, noRoles, addRole, removeRole.
  help (33): title, comingSoon, sectionServers, serversSwitch, serversCreate, serversJoin, serversSettings, sectionChannels, channelsOpen, channelsCreate, channelsRename, channelsLock, sectionChatting, chattingSend, chattingHover, chattingReactions, sectionVoice, voiceJoin, voiceBar, voiceTiles, sectionCommandNet, commandNetPriority, commandNetPtt, sectionMembers, membersProfile, sectionSettings, settingsProfile, settingsAudio, settingsEncryption, settingsDesktop, sectionEncryption, encryptionChannels, encryptionNewDevice.
  welcome (39): inviteFailed, titleSecure, titleTwofa, titleRecovery, titleCreate, titleJoin, title, loading, recommended, secureIntroPre, twoFactorAuth, secureIntroPost, starting, setUpTwofa, skipForNow, scanQr, enterKeyManually, enterCode, confirmPassword, passwordPlaceholder, verifying, confirmEnable, twofaOnSaveCodes, recoveryCodesHint, copyAll, savedContinue, noServersYet, createServer, createServerDesc, joinWithCode, joinWithCodeDesc, nameGuild, serverNamePlaceholder, creating, pasteInvite, invitePlaceholder, joining, joinServer, back.
  twofa (29): regenConfirm, loading, intro, statusPrefix, statusOff, statusOn, starting, enable, step1Scan, enterKeyManually, step2EnterCode, codePlaceholder, step3ConfirmPassword, passwordPlaceholder, verifying, confirmEnable, cancel, onSaveCodes, recoveryHint, copyAll, savedThem, enterPasswordToDisable, disabling, disable, acctRecoveryTitle, acctRecoveryDesc, acctRecoveryHint, generating, generateCodes.
  sessions (9): title, desc, loading, thisDevice, unknownDevice, lastUsed, end, everywhere, everywhereConfirm.
  password (8): title, desc, current, new, code, submit, changing, changed.
  event (12): slotTank, slotHeal, slotDps, maybe, out, goingCount, maybeCount, yes, footer, noChannel, postedIn, openChannel.
  pins (8): title, countSingular, countPlural, emptyTitle, emptyHint, noText, jump, unpin.
  message (27): editPrompt, replyFallback, edited, replyGone, deleteConfirm, roleFounder, roleOfficer, pinned, translating, showTranslation, translatedFrom, e2eeTranslateUnsupported, alreadyInYourLanguage, replyCountOne, replyCountOther, actions, reply, replyInThread, react, translate, unpin, pin, more, edit, copyText, forward, delete.
  thread (1): notInEncryptedChannel.
  voice (28): connecting, voice, mute, unmute, undeafen, deafen, shareScreen, camera, leaveCommandNet, joinCommandNet, disconnect, errorNotSetUp, errorForbidden, errorUnreachable, errorRefused, errorMicDenied, errorMicMissing, errorMicBusy, listenOnly, errorFailed, dismiss, errorNoiseSuppression, volumeFor, userVolume, screenVolume, errorCameraMissing, errorCameraDenied, errorCameraBusy.
  voiceStage (4): clickToExpand, youSuffix, screenSuffix, muted.
  reactions (1): addReaction.
  serverPanel (11): confirmLeave, confirmDeleteChannel, noServers, noServersHint, createServerCta, joinWithCodeCta, categorySettings, channelSettings, deleteChannel, submitTicket, ticketQueue.
  blocks (8): block, unblock, confirm, title, hint, empty, blockedMessage, clickToShow.
  memberMenu (8): ownerGroup, kickConfirm, banConfirm, viewProfile, message, roles, kick, ban.
  auth (36): passwordResetSuccess, resetFailed, createFailed, loginFailed, invalidCode, heroAlt, subtitleReset, subtitleTwofa, subtitleRegister, subtitleLogin, recoverHint, usernamePlaceholder, recoveryCodePlaceholder, newPasswordPlaceholder, resetting, resetPassword, backToSignIn, twofaHint, verifying, verify, back, displayNamePlaceholder, preferredLanguageOption, translateNote, passwordPlaceholder, creating, entering, createAccount, enterTarnholm, alreadyHaveAccount, newHere, signIn, createAnAccount, forgotPassword, invitedNotice, invitedTo.
  notFound (3): title, hint, back.
  offline (1): banner.
  perm (14): administrator, manageServer, manageRoles, manageChannels, createInvite, kickMembers, banMembers, manageEvents, manageMessages, postAnnouncements, prioritySpeaker, muteDisconnect, viewChannels, sendMessages.
  theme (14): baseline, contrast, halloween, synthwave, volcanic, abyss, steampunk, cosmic, joker, sangmar, retro, daylight, parchment, unicorn.
  template (20): basicName, basicDescription, enterpriseName, enterpriseDescription, catInformation, catGeneral, catEvents, catVoice, catCommunity, catLeadership, catOperations, lobby, squad1, squad2, afk, meetingRoom, ops1, ops2, ops3, command.
`;

function parseKeyList(text: string): string[] {
  const keys: string[] = [];
  for (const line of text.split('\n').map((l) => l.trim()).filter(Boolean)) {
    const match = /^(\w+) \((\d+)\): (.*)\.$/.exec(line);
    if (!match) throw new Error(`unreadable key list line: ${line}`);
    const [, prefix, count, names] = match;
    const list = names.split(',').map((n) => n.trim());
    expect(list, prefix).toHaveLength(Number(count));
    keys.push(...list.map((name) => `${prefix}.${name}`));
  }
  return keys;
}

const ALL_KEYS = parseKeyList(KEY_LIST);

// Shown in English in every other language (none today: every text has its translation).
const ENGLISH_ONLY: string[] = [];

const placeholders = (text: string) => [...new Set(text.match(/\{[^{}]+\}/g) ?? [])].sort();

describe('catalogues', () => {
  it('English holds exactly the listed keys, each with a text', () => {
    expect(ALL_KEYS).toHaveLength(761);
    expect(new Set(ALL_KEYS).size).toBe(ALL_KEYS.length);
    expect(Object.keys(SOURCES.en).sort()).toEqual([...ALL_KEYS].sort());
    for (const key of ALL_KEYS) expect(SOURCES.en[key].trim(), key).not.toBe('');
  });

  const translated = UI_LANGUAGES.map((l) => l.code).filter((code): code is UiLanguage => code !== 'en');
  it.each(translated)('%s has every key but the English-only ones, with the same placeholders', (lang) => {
    const table = SOURCES[lang];
    const expected = ALL_KEYS.filter((k) => !ENGLISH_ONLY.includes(k)).sort();
    expect(Object.keys(table).sort()).toEqual(expected);
    for (const key of expected) {
      expect(table[key].trim(), `${lang} ${key}`).not.toBe('');
      expect(placeholders(table[key]), `${lang} ${key}`).toEqual(placeholders(SOURCES.en[key]));
    }
  });

  it('offers the eight interface languages in order with native names', () => {
    expect(UI_LANGUAGES.map((l) => `${l.code}:${l.name}`)).toEqual([
      'en:English',
      'es:Español',
      'fr:Français',
      'de:Deutsch',
      'pt:Português',
      'ru:Русский',
      'zh:中文',
      'ko:한국어',
    ]);
  });
});

type Table = Record<string, string>;

describe('fetched catalogues', () => {
  it.each<{ case: string; own: Table; english: Table; out: Table }>([
    { case: 'a gap is filled from English', own: { a: 'A!' }, english: { a: 'A', b: 'B' }, out: { a: 'A!', b: 'B' } },
    { case: 'own texts win, in English order', own: { b: 'b!', a: 'a!' }, english: { a: 'A', b: 'B' }, out: { a: 'a!', b: 'b!' } },
    { case: 'a key English lacks is dropped', own: { a: 'a!', gone: 'x' }, english: { a: 'A' }, out: { a: 'a!' } },
    { case: 'an empty translation is all English', own: {}, english: { a: 'A' }, out: { a: 'A' } },
  ])('completing a translation: $case', ({ own, english, out }) => {
    const done = completeCatalogue(own, english);
    expect(done).toEqual(out);
    expect(Object.keys(done)).toEqual(Object.keys(out));
  });

  // Through the real build step: each language arrives whole, in its own words where it has them.
  it.each(UI_LANGUAGES.map((l) => l.code))('%s arrives with every key', async (lang) => {
    const table = await loadCatalogue(lang);
    expect(Object.keys(table).sort()).toEqual(Object.keys(SOURCES.en).sort());
    for (const key of Object.keys(SOURCES.en)) {
      const own = SOURCES[lang][key as keyof (typeof SOURCES)[UiLanguage]];
      expect(table[key], `${lang} ${key}`).toBe(own ?? SOURCES.en[key as keyof typeof en]);
    }
    expect(loadedCatalogue(lang)).toBe(table);
  });

  it('callers asking at once share one fetch', async () => {
    const [a, b] = await Promise.all([loadCatalogue('ko'), loadCatalogue('ko')]);
    expect(a).toBe(b);
  });
});

describe('translateIn', () => {
  it('falls back to English, then to the key itself', async () => {
    await loadCatalogue('de');
    expect(translateIn('de', 'settings.spellcheck')).toBe('Rechtschreibprüfung');
    expect(translateIn('de', 'settings.title')).toBe(SOURCES.de['settings.title']);
    expect(translateIn('de', 'no.suchKey')).toBe('no.suchKey');
    expect(translateIn('xx', 'auth.signIn')).toBe('Sign in');
    // Inherited object properties are not catalogue entries.
    expect(translateIn('en', 'constructor')).toBe('constructor');
    expect(translateIn('en', '__proto__')).toBe('__proto__');
  });

  it('fills named placeholders', () => {
    expect(translateIn('en', 'memberMenu.kick', { name: 'Ana' })).toBe('Kick Ana');
    expect(translateIn('en', 'memberMenu.kick')).toBe('Kick {name}');
    expect(translateIn('en', 'serverSettings.templateCounts', { categories: 4, channels: 14, unused: 'x' })).toBe(
      '4 categories · 14 channels',
    );
    // A missing parameter leaves its placeholder as written.
    expect(translateIn('en', 'serverSettings.templateCounts', { channels: 0 })).toBe('{categories} categories · 0 channels');
  });

  it('inserts values literally, never expanding them again', () => {
    expect(fillPlaceholders('{a} and {b} and {a}', { a: '{b}', b: '$& $1' })).toBe('{b} and $& $1 and {b}');
  });
});

describe('LanguageStore', () => {
  function env(stored: string | null, platform: string | undefined) {
    const storage = memoryStore();
    if (stored !== null) storage.set('tmh_ui_lang', stored);
    const root = { lang: 'en' };
    const e: LanguageEnvironment = { storage, platformLanguage: () => platform, root: () => root };
    return { e, storage, root };
  }

  // Catalogues that arrive (or fail) when the test says so; `have` lists the ones already fetched.
  function catalogues(have: UiLanguage[] = ['en']) {
    const fetched = new Set<UiLanguage>(have);
    const waiting = new Map<UiLanguage, { arrive: () => void; fail: () => void }>();
    const loader: CatalogueLoader = {
      loaded: (lang) => fetched.has(lang),
      load: (lang) =>
        fetched.has(lang)
          ? Promise.resolve()
          : new Promise<void>((ok, fail) =>
              waiting.set(lang, {
                arrive: () => (fetched.add(lang), ok()),
                fail: () => fail(new Error(`no ${lang}`)),
              }),
            ),
    };
    const settle = async (lang: UiLanguage, how: 'arrive' | 'fail') => {
      waiting.get(lang)![how]();
      waiting.delete(lang);
      await new Promise((r) => setTimeout(r, 0));
    };
    return { loader, settle, waiting };
  }

  it.each([
    { stored: null, platform: 'zh-TW', lang: 'zh' },
    { stored: null, platform: 'pt-BR', lang: 'pt' },
    { stored: null, platform: 'ja-JP', lang: 'en' },
    { stored: null, platform: 'DE', lang: 'de' },
    { stored: null, platform: undefined, lang: 'en' },
    { stored: 'it', platform: 'fr-FR', lang: 'fr' },
    { stored: 'it', platform: 'ja', lang: 'en' },
    { stored: 'ko', platform: 'fr-FR', lang: 'ko' },
  ])('starts in $lang with stored $stored and platform $platform', async ({ stored, platform, lang }) => {
    const { e, root } = env(stored, platform);
    const { loader, settle, waiting } = catalogues([]);
    const store = createLanguageStore(e, loader);
    expect(store.getState().lang).toBe(lang);
    // Only the start language is fetched, and the page is ready once it is in.
    expect([...waiting.keys()]).toEqual([lang]);
    let ready = false;
    void store.getState().ready.then(() => (ready = true));
    await settle(lang as UiLanguage, 'arrive');
    expect(ready).toBe(true);
    expect(root.lang).toBe('en');
  });

  it('starts in English when the start language cannot be fetched, keeping the choice for next time', async () => {
    const { e, storage } = env('ru', undefined);
    const { loader, settle } = catalogues([]);
    const store = createLanguageStore(e, loader);
    await settle('ru', 'fail');
    await settle('en', 'arrive');
    await store.getState().ready;
    expect(store.getState()).toMatchObject({ lang: 'en', failed: 'ru' });
    expect(storage.get('tmh_ui_lang')).toBe('ru');
  });

  it('setLang switches at once to a fetched catalogue, storing the code, marking the document, notifying once', () => {
    const { e, storage, root } = env(null, 'en-US');
    const store = createLanguageStore(e, catalogues(['en', 'ru']).loader);
    const seen: string[] = [];
    store.subscribe((s) => seen.push(s.lang));
    void store.getState().setLang('ru');
    expect(store.getState().lang).toBe('ru');
    expect(storage.get('tmh_ui_lang')).toBe('ru');
    expect(root.lang).toBe('ru');
    expect(seen).toEqual(['ru']);
    expect(createLanguageStore(e, catalogues(['ru']).loader).getState().lang).toBe('ru');
  });

  it('setLang keeps the page in its language until the new catalogue is in', async () => {
    const { e, storage, root } = env(null, 'en-US');
    const { loader, settle } = catalogues();
    const store = createLanguageStore(e, loader);
    const switched = store.getState().setLang('fr');
    expect(store.getState().lang).toBe('en');
    expect(storage.get('tmh_ui_lang')).toBeNull();
    await settle('fr', 'arrive');
    await switched;
    expect(store.getState().lang).toBe('fr');
    expect(root.lang).toBe('fr');
  });

  it('a catalogue that cannot be fetched is reported and changes nothing; choosing again retries', async () => {
    const { e, storage, root } = env('es', undefined);
    const { loader, settle } = catalogues(['es']);
    const store = createLanguageStore(e, loader);
    void store.getState().setLang('zh');
    await settle('zh', 'fail');
    expect(store.getState()).toMatchObject({ lang: 'es', failed: 'zh' });
    expect(storage.get('tmh_ui_lang')).toBe('es');
    expect(root.lang).toBe('en');
    void store.getState().setLang('zh');
    await settle('zh', 'arrive');
    expect(store.getState()).toMatchObject({ lang: 'zh', failed: null });
  });

  it('only the last choice counts when catalogues arrive out of order', async () => {
    const { e, storage } = env(null, 'en');
    const { loader, settle } = catalogues();
    const store = createLanguageStore(e, loader);
    void store.getState().setLang('de');
    void store.getState().setLang('ko');
    await settle('ko', 'arrive');
    await settle('de', 'arrive');
    expect(store.getState().lang).toBe('ko');
    expect(storage.get('tmh_ui_lang')).toBe('ko');
    // A late failure of an abandoned choice is not reported either.
    void store.getState().setLang('pt');
    void store.getState().setLang('en');
    await settle('pt', 'fail');
    expect(store.getState()).toMatchObject({ lang: 'en', failed: null });
  });

  it('refuses a code the catalogue does not have', async () => {
    const { e, storage, root } = env('de', undefined);
    const { loader, waiting } = catalogues(['de']);
    const store = createLanguageStore(e, loader);
    await store.getState().setLang('it');
    await store.getState().setLang('constructor');
    expect(waiting.size).toBe(0);
    expect(store.getState().lang).toBe('de');
    expect(storage.get('tmh_ui_lang')).toBe('de');
    expect(root.lang).toBe('en');
  });

  it('keeps working in memory when local storage is unusable', () => {
    const throwing = browserStore(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    expect(throwing.get('tmh_ui_lang')).toBeNull();
    throwing.set('tmh_ui_lang', 'fr');
    expect(throwing.get('tmh_ui_lang')).toBe('fr');

    const full = {
      getItem: () => null,
      setItem: () => {
        throw new DOMException('full', 'QuotaExceededError');
      },
    } as unknown as Storage;
    const quota = browserStore(() => full);
    const store = createLanguageStore({ storage: quota, platformLanguage: () => 'en', root: () => null }, catalogues(['en', 'es']).loader);
    expect(() => store.getState().setLang('es')).not.toThrow();
    expect(store.getState().lang).toBe('es');
    expect(quota.get('tmh_ui_lang')).toBe('es');
  });
});
