// Hungarian messages. Keys it lacks are shown in English.
import type { Catalogue } from './catalogue';

export const hu: Catalogue = {
  'unit.sec': "{n} mp",
  'src.defaultName': "Forrás {n}",
  'phase.ready.next': "Kattints a „Szinkronizálás” gombra",
  'set.cacheStats': "Fájlok: {n} · {mb} MB",
};
