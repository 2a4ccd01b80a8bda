// Korean messages. Keys it lacks are shown in English.
import type { Catalogue } from './catalogue';

export const ko: Catalogue = {
  'unit.sec': "{n}초",
  'src.defaultName': "소스 {n}",
  'phase.ready.next': "‘동기화’를 누르세요",
  'set.cacheStats': "파일: {n} · {mb} MB",
};
