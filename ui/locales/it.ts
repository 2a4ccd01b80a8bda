// Italian messages. Keys it lacks are shown in English.
import type { Catalogue } from './catalogue';

export const it: Catalogue = {
  'unit.sec': "{n} s",
  'src.defaultName': "Sorgente {n}",
  'phase.ready.next': "Premi «Sincronizza»",
  'set.cacheStats': "File: {n} · {mb} MB",
};
