// Simplified Chinese messages. Keys it lacks are shown in English.
import type { Catalogue } from './catalogue';

export const zh: Catalogue = {
  'unit.sec': "{n} 秒",
  'src.defaultName': "素材源 {n}",
  'phase.ready.next': "请点击“同步”",
  'set.cacheStats': "文件：{n} · {mb} MB",
};
