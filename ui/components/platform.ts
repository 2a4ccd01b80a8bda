// What the page draws differently on Linux: Ctrl+ in key caps, no room for macOS window buttons.
import { shellPlatform } from '../client/backend';
import { inShell } from '../client/backend';
import { linuxWording } from '../locales/linux';
import { settingsStore } from '../stores/settings';

export const platform = shellPlatform();

/** A key cap such as "⌘F" as this platform writes it, in the language of the moment. */
export function linuxKeys(text: string): string {
  return platform === 'linux' ? linuxWording(text, settingsStore.getState().lang) : text;
}

/** The header leaves room for the window's own buttons only in a macOS shell. */
export const reserveTitlebarRoom = inShell && platform !== 'linux';
