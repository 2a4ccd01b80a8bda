// Turkish messages. Keys it lacks are shown in English.
import type { Catalogue } from './catalogue';

export const tr: Catalogue = {
  'unit.sec': "{n} sn",
  'src.defaultName': "Kaynak {n}",
  'phase.ready.next': "“Senkronize et” düğmesine basın",
  'set.cacheStats': "Dosyalar: {n} · {mb} MB",
};
