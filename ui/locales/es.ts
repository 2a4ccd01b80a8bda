// Spanish messages. Keys it lacks are shown in English.
import type { Catalogue } from './catalogue';

export const es: Catalogue = {
  'unit.sec': "{n} s",
  'src.defaultName': "Fuente {n}",
  'phase.ready.next': "Pulsa «Sincronizar»",
  'set.cacheStats': "Archivos: {n} · {mb} MB",
};
