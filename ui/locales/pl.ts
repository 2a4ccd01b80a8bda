// Polish messages. Keys it lacks are shown in English.
import type { Catalogue } from './catalogue';

export const pl: Catalogue = {
  'unit.sec': "{n} s",
  'src.defaultName': "Źródło {n}",
  'phase.ready.next': "Kliknij „Synchronizuj”",
  'set.cacheStats': "Pliki: {n} · {mb} MB",
};
