// zpcache's item records of arbitrary bytes, as a damaged store would hand
// them back: the check, and for what it accepts the conversion to host form
// and (for nested messages) a merge of the value with itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "cache/zpcache_item.h"
#include "cache/zpcache_merge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> record(data, data + size);  // exact size: overruns are caught
  ItemView item;
  const char *why = nullptr;
  if (!ItemCheck(record.data(), record.size(), &item, &why)) return 0;
  std::vector<uint8_t> host(item.length + 1);
  ItemValueToHost(item.type, item.length, item.value, host.data());
  if (item.type == ZPMSG_MSG) {
    static FILE *sink = fopen("/dev/null", "w");
    Merger merger("fuzz", sink);
    Session session{};
    const ZpMsg *msg = reinterpret_cast<const ZpMsg *>(item.value);
    merger.Merge(&session, item.subject, msg, item.length, msg, item.length);
  }
  return 0;
}
