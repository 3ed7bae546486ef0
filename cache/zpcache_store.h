// zpcache's state and its store side: one entry per concrete subject ever
// stored, the item buffer, the merge, and the record store file.
//
// main owns the one ZpCache. Its operations are called from the client
// library's listener callbacks and the event manager's timer and signal
// callbacks, one at a time; none of them calls back into the library except
// through the send procedure given to SendInitialValue. Diagnostics go to
// the stream given at construction, each line led by the program's name.
// Results named "exit status" are the program's exit statuses (0: go on).
#ifndef ZEPHYL_CACHE_ZPCACHE_STORE_H
#define ZEPHYL_CACHE_ZPCACHE_STORE_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "cache/bstore/bstore.h"
#include "cache/zpcache_merge.h"
#include "foundation/sublist.h"
#include "zephyl/zptypes.h"

// One subject's stored value. Never freed while the program runs.
struct CacheEntry {
  uint32_t recordNumber = 0;   // 0: no record yet
  uint32_t dataLength = 0;     // the record's data length
  uint32_t messageLength = 0;  // the value's length
  uint32_t messageType = 0;
  uint32_t sequence = 0;
  SubListHandle handle{};
};

class ZpCache {
 public:
  // Sends a value to a reply subject (zp_Send in the program).
  using SendProc = int32_t (*)(void *context, const char *reply, uint32_t type, uint32_t size,
                               const void *data);

  static constexpr uint32_t kFirstItemSize = 32768;
  // "_ZP.INFO.SYSTEM.LISTEN.START." and its length.
  static const char kListenPrefix[];
  static constexpr size_t kPrefixLength = 29;

  ZpCache(const char *progname, FILE *err);
  ~ZpCache();
  ZpCache(const ZpCache &) = delete;
  ZpCache &operator=(const ZpCache &) = delete;

  // The item buffer (exit status 2) and the subject tree (4).
  int Init();
  // Opens the store, or creates it when it does not exist: exit status 0 or 3.
  int OpenStore(const char *name, int32_t cacheSize);
  // Reads every item back: exit status 0, 5 or 6 (the store is closed then).
  int Load();

  // A message on a configured subject (or its companion inbox).
  void HandleUpdate(Session *session, const char *subject, uint32_t type, uint32_t size,
                    const void *data, bool replace);
  // A listen advisory: sends the stored value of the listened subject to the
  // advisory's reply subject when that is an inbox.
  void SendInitialValue(Session *session, const char *subject, const char *reply,
                        SendProc send, void *context);
  // Forces the store to disk when updates wait: exit status 0, or 21 after a
  // failure (the store is closed then).
  int Sync(uint32_t syncInterval);
  // The two ending lines, then the store closed.
  void Finish();
  // Closes the store if open; a failure is only printed, and only when
  // report.
  void CloseStore(bool report = true);

  CacheEntry *Find(const char *subject);
  BsHandle *store() const { return store_; }
  uint32_t timestamp() const { return timestamp_; }
  int32_t numStores() const { return numStores_; }
  int32_t numInits() const { return numInits_; }
  int32_t needsSync() const { return needsSync_; }

 private:
  static int32_t LoadEntry(BsHandle *store, uint32_t recordNumber, const void *data,
                           int32_t dataLength, int16_t key, int32_t value, void *closure);
  CacheEntry *AddEntry(const char *subject);
  bool StoreItem(Session *session, const char *subject, CacheEntry *entry, uint32_t type,
                 uint32_t size, const void *value);
  bool ReadItem(CacheEntry *entry, const char *subject);
  bool GrowItemBuffer(uint64_t size);

  const char *progname_;
  FILE *err_;
  const char *storeName_ = "";
  BsHandle *store_ = nullptr;
  SubList *subjects_ = nullptr;
  std::vector<std::unique_ptr<CacheEntry>> entries_;
  uint8_t *item_ = nullptr;
  uint32_t itemSize_ = 0;
  Merger merger_;
  uint32_t timestamp_ = 0;
  int32_t numStores_ = 0, numInits_ = 0, needsSync_ = 0, lastSyncStores_ = 0;
  int loadFailure_ = 0;
};

#endif
