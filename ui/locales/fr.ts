// French messages. Keys it lacks are shown in English.
import type { Catalogue } from './catalogue';

export const fr: Catalogue = {
  'unit.sec': "{n} s",
  'src.defaultName': "Source {n}",
  'phase.ready.next': "Appuyez sur « Synchroniser »",
  'set.cacheStats': "Fichiers : {n} · {mb} Mo",
};
