// German messages. Keys it lacks are shown in English.
import type { Catalogue } from './catalogue';

export const de: Catalogue = {
  'unit.sec': "{n} s",
  'src.defaultName': "Quelle {n}",
  'phase.ready.next': "Auf „Synchronisieren“ klicken",
  'set.cacheStats': "Dateien: {n} · {mb} MB",
};
