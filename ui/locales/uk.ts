// Ukrainian messages. Keys it lacks are shown in English.
import type { Catalogue } from './catalogue';

export const uk: Catalogue = {
  'unit.sec': "{n} с",
  'src.defaultName': "Джерело {n}",
  'phase.ready.next': "Натисніть «Синхронізувати»",
  'set.cacheStats': "Файлів: {n} · {mb} МБ",
};
