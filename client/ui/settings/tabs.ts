// The tabs of the user settings dialog, in the order they are listed.
export const SETTINGS_TABS = ['profile', 'audio', 'alerts', 'chat', 'theme', 'language', 'security', 'blocked', 'encryption'] as const;
export type SettingsTab = (typeof SETTINGS_TABS)[number];

export const isSettingsTab = (v: unknown): v is SettingsTab => (SETTINGS_TABS as readonly unknown[]).includes(v);
