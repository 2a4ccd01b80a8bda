// The shape of a message catalogue: message key to text, keyed by the English catalogue.
import type { MessageKey } from './en';

export type { MessageKey } from './en';

/** A language's catalogue; a key it lacks falls back to English. */
export type Catalogue = Partial<Record<MessageKey, string>>;
