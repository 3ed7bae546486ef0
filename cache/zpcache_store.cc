/*
 * Keeps the latest value of each cached subject in a record file and answers new listens from it.
 * Init and OpenStore must both succeed before Load, which fills the subject tree from the open
 * file. After that an update flows from HandleUpdate, through a read and a merge when old and new
 * values are both messages and no replacement is asked for, into StoreItem, which appends the new
 * record and then drops the old one. Reads and stores share one item buffer, so a value read back
 * lasts until the next read or store.
 */
#include "cache/zpcache_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cache/zpcache_item.h"
#include "foundation/subject.h"
#include "zephyl/zperr.h"
#include "zephyl/zpmsg.h"

const char ZpCache::kListenPrefix[] = "_ZP.INFO.SYSTEM.LISTEN.START.";

namespace {

// AddEntry runs after Find has come back empty, so a subject has one entry and the first item met
// is the answer.
int32_t TakeItem(void *arg, void *item) {
  *static_cast<void **>(arg) = item;
  return 1;
}

}  // namespace

ZpCache::ZpCache(const char *progname, FILE *err)
    : progname_(progname), err_(err), merger_(progname, err) {}

ZpCache::~ZpCache() {
  CloseStore();
  // The tree links through handles that sit inside the entries, so they are taken out here, before
  // the vector frees the entries. If Init failed before creating the tree, there are no entries
  // and the loop never touches the null tree.
  for (auto &entry : entries_) subListDeleteItem(&entry->handle, entry.get());
  if (subjects_ != nullptr) subListDestroy(subjects_);
  free(item_);
}

int ZpCache::Init() {
  item_ = static_cast<uint8_t *>(malloc(kFirstItemSize));
  if (item_ == nullptr) {
    fprintf(err_, "%s: Unable to allocate a minimum sized cache item.\n", progname_);
    return 2;
  }
  itemSize_ = kFirstItemSize;
  subjects_ = subListCreate();
  if (subjects_ == nullptr) {
    fprintf(err_, "%s: Unable to create a subscription list.\n", progname_);
    return 4;
  }
  return 0;
}

int ZpCache::OpenStore(const char *name, int32_t cacheSize) {
  storeName_ = name;
  int32_t rc = bsOpen(&store_, name, cacheSize, 0);
  // A new file is made only when none exists; other open errors must not lead to creating over an
  // existing store. bsCreate takes no cache size, so it is set afterwards.
  if (rc == BS_NOFILE) {
    rc = bsCreate(&store_, name, 0600, 0);
    if (rc == BS_OK) bsSetCacheSize(store_, cacheSize);
  }
  if (rc == BS_OK) return 0;
  // The store's own texts have none for a file locked by another process.
  const char *why = rc == BS_IOERROR && errno == EWOULDBLOCK
                        ? "The store is in use by another process"
                        : bsErrorText(rc);
  fprintf(err_, "%s: Failed to open/create %s (%s).\n", progname_, name, why);
  return 3;
}

int ZpCache::Load() {
  int32_t rc = bsScan(store_, LoadEntry, this);
  if (rc != BS_OK) {
    fprintf(err_, "%s: Failed reading store %s (%s).\n", progname_, storeName_, bsErrorText(rc));
    CloseStore();
    return 5;
  }
  // LoadEntry leaves its exit status here when it stops the scan, since its own return value only
  // says whether to go on.
  if (loadFailure_ != 0) {
    CloseStore();
    return loadFailure_;
  }
  return 0;
}

int32_t ZpCache::LoadEntry(BsHandle *, uint32_t recordNumber, const void *data,
                           int32_t dataLength, int16_t key, int32_t, void *closure) {
  ZpCache *self = static_cast<ZpCache *>(closure);
  if (key != kItemKey) return 0;
  ItemView item;
  const char *why = "";
  if (!ItemCheck(static_cast<const uint8_t *>(data), static_cast<size_t>(dataLength), &item,
                 &why)) {
    fprintf(self->err_, "%s: Skipping record %lu of %s: %s.\n", self->progname_,
            static_cast<unsigned long>(recordNumber), self->storeName_, why);
    return 0;
  }
  // Raised even by a record that loses below, so that the next StoreItem numbers above everything
  // read. With records 7 and 5 for one subject, 7 wins in either order and the next store gets 8.
  if (item.sequence > self->timestamp_) self->timestamp_ = item.sequence;
  CacheEntry *entry = self->Find(item.subject);
  if (entry != nullptr && item.sequence <= entry->sequence) return 0;  // the newer one stays
  if (entry == nullptr) entry = self->AddEntry(item.subject);
  if (entry == nullptr) {
    fprintf(self->err_, "%s: Unable to allocate memory for a subscription.\n", self->progname_);
    self->loadFailure_ = 6;
    return 1;
  }
  entry->recordNumber = recordNumber;
  entry->dataLength = static_cast<uint32_t>(dataLength);
  entry->messageLength = item.length;
  entry->messageType = item.type;
  entry->sequence = item.sequence;
  return 0;
}

// Gives null both for an unknown subject and for a text that is no valid subject.
CacheEntry *ZpCache::Find(const char *subject) {
  uint8_t subj[SUBJ_TEXT_MAX_LENGTH];
  if (subjFromString(subj, sizeof subj, subject, '.') < 0) return nullptr;
  void *found = nullptr;
  subListFind(subjects_, subj, TakeItem, &found, 0);
  return static_cast<CacheEntry *>(found);
}

CacheEntry *ZpCache::AddEntry(const char *subject) {
  uint8_t subj[SUBJ_TEXT_MAX_LENGTH];
  if (subjFromString(subj, sizeof subj, subject, '.') < 0) return nullptr;
  CacheEntry *entry = new (std::nothrow) CacheEntry;
  if (entry == nullptr) return nullptr;
  // The vector must own the entry before the tree points to it. If growing the vector throws,
  // nothing owns the entry yet, so it is deleted by hand; once it is in, pop_back frees it.
  try {
    entries_.emplace_back(entry);
  } catch (const std::bad_alloc &) {
    delete entry;
    return nullptr;
  }
  if (subListInsert(subjects_, &entry->handle, subj, entry) != 1) {
    entries_.pop_back();
    return nullptr;
  }
  return entry;
}

void ZpCache::HandleUpdate(Session *session, const char *subject, uint32_t type, uint32_t size,
                           const void *data, bool replace) {
  if (!ItemSubjectFits(subject)) {
    fprintf(err_, "%s: Subject %s is too long to be cached.\n", progname_, subject);
    return;
  }
  if (data == nullptr || !ItemValueValid(type, size, data)) {
    fprintf(err_, "%s: Dropping a malformed value for %s.\n", progname_, subject);
    return;
  }
  CacheEntry *entry = Find(subject);
  if (entry == nullptr) {
    entry = AddEntry(subject);
    if (entry == nullptr) {
      fprintf(err_, "%s: Unable to allocate space for a new message (%s).\n", progname_, subject);
      return;
    }
    // If this store fails, the entry stays with record number 0. Later updates then skip the
    // merge, and listens get no initial value, until a store succeeds.
    StoreItem(session, subject, entry, type, size, data);
    return;
  }
  // ReadItem comes last because it does the file access and fills item_ with the stored message
  // for the merge. When it fails, the update is stored whole in place of the unreadable value.
  if (!replace && type == ZPMSG_MSG && entry->messageType == ZPMSG_MSG && entry->recordNumber != 0 &&
      ReadItem(entry, subject)) {
    const ZpMsg *merged =
        merger_.Merge(session, subject, reinterpret_cast<const ZpMsg *>(item_ + kItemValueOffset),
                      entry->messageLength, static_cast<const ZpMsg *>(data), size);
    // A failed merge leaves the stored value and its entry as they were.
    if (merged == nullptr) return;
    uint32_t length = 0;
    // The merged message can be longer than the update, so its own length is stored, not size.
    zpmsg_Length(session, merged, &length);
    StoreItem(session, subject, entry, ZPMSG_MSG, length, merged);
    return;
  }
  StoreItem(session, subject, entry, type, size, data);
}

// Old contents are not carried over, and pointers into item_ die when it grows. The old buffer is
// freed only once the new one exists, so a failure leaves item_ and itemSize_ usable.
bool ZpCache::GrowItemBuffer(uint64_t size) {
  if (size <= itemSize_) return true;
  void *bigger = size <= UINT32_MAX ? malloc(size) : nullptr;
  if (bigger == nullptr) return false;
  free(item_);
  item_ = static_cast<uint8_t *>(bigger);
  itemSize_ = static_cast<uint32_t>(size);
  return true;
}

bool ZpCache::StoreItem(Session *, const char *subject, CacheEntry *entry, uint32_t type,
                        uint32_t size, const void *value) {
  // Summed in 64 bits so that a size near 4294967295 cannot wrap to a small need. The limit is
  // INT32_MAX because bsAppend takes a signed 32-bit length.
  uint64_t need = uint64_t{size} + kItemValueOffset;
  if (need > INT32_MAX || !GrowItemBuffer(need)) {
    fprintf(err_, "%s: Failed to expand the item to %ld bytes.\n", progname_,
            static_cast<long>(need));
    return false;
  }
  // The merged value may live in the merger's buffer, never in the item's.
  ItemBuild(item_, subject, type, size, value, ++timestamp_);
  uint32_t number = 0;
  int32_t rc = bsAppend(store_, &number, item_, static_cast<int32_t>(need), kItemKey, 0);
  // Counted even when the append failed, so the next Sync still runs.
  needsSync_++;
  if (rc != BS_OK) {
    fprintf(err_, "%s: Failed to update entry for %s (%s).\n", progname_, subject, bsErrorText(rc));
    return false;
  }
  // The entry moves to the new record only after the append worked; until then it names the old
  // one. Appending before deleting means that a stop in between leaves two records, and LoadEntry
  // picks the higher sequence.
  uint32_t old = entry->recordNumber;
  entry->recordNumber = number;
  entry->dataLength = static_cast<uint32_t>(need);
  entry->messageLength = size;
  entry->messageType = type;
  entry->sequence = timestamp_;
  if (old != 0) {
    rc = bsDelete(store_, old);
    if (rc != BS_OK) {
      // The old record stays beside the new one; its lower sequence number
      // loses at the next start.
      fprintf(err_, "%s: Failed to update entry for %s (%s).\n", progname_, subject,
              bsErrorText(rc));
      return false;
    }
  }
  numStores_++;
  return true;
}

bool ZpCache::ReadItem(CacheEntry *entry, const char *subject) {
  if (!GrowItemBuffer(entry->dataLength)) {
    fprintf(err_, "%s: Failed to  allocate %ld bytes to reads message %s\n", progname_,
            static_cast<long>(entry->dataLength), subject);
    return false;
  }
  void *buffer = item_;
  int32_t length = 0;
  int16_t key = 0;
  // The whole buffer is offered, not just dataLength, so a record of another length that still
  // fits is caught by the comparison below.
  int32_t rc = bsGet(store_, entry->recordNumber, &buffer, static_cast<int32_t>(itemSize_),
                     &length, &key, nullptr);
  if (rc != BS_OK) {
    fprintf(err_, "%s: Failed to read %s from store (%s)\n", progname_, subject, bsErrorText(rc));
    return false;
  }
  if (static_cast<uint32_t>(length) != entry->dataLength || key != kItemKey) {
    fprintf(err_, "%s: Inconsistency reading %s lengths: (%ld, %ld), keys: (%d, %d)\n", progname_,
            subject, static_cast<long>(entry->dataLength), static_cast<long>(length), kItemKey,
            key);
    return false;
  }
  ItemView item;
  const char *why = "";
  // Each comma sets the reason before its test runs, so the line printed names the test that
  // failed. ItemCheck must come first, as it fills the item that the other two read.
  if (!ItemCheck(item_, static_cast<size_t>(length), &item, &why) ||
      (why = "it belongs to another subject", strcmp(item.subject, subject) != 0) ||
      (why = "it disagrees with its entry",
       item.type != entry->messageType || item.length != entry->messageLength)) {
    fprintf(err_, "%s: Skipping the stored value of %s: %s.\n", progname_, subject, why);
    return false;
  }
  return true;
}

void ZpCache::SendInitialValue(Session *session, const char *subject, const char *reply,
                               SendProc send, void *context) {
  if (reply == nullptr || strncmp(subject, kListenPrefix, kPrefixLength) != 0) return;
  // Only a new listen's inbox gets the value, never a subject of others.
  if (strncmp(reply, "_INBOX.", 7) != 0) return;
  // For "_ZP.INFO.SYSTEM.LISTEN.START.A.B" this points at "A.B", 29 characters in.
  const char *listened = subject + kPrefixLength;
  CacheEntry *entry = Find(listened);
  if (entry == nullptr || entry->recordNumber == 0 || !ReadItem(entry, listened)) return;
  // A value of no bytes cannot be sent: size 0 asks the library to measure.
  if (entry->messageLength == 0) return;
  const uint8_t *value = item_ + kItemValueOffset;
  alignas(double) uint8_t host[12];
  const void *data = value;
  // Values of up to 12 bytes go through ItemValueToHost into an aligned local copy; a longer one
  // is sent straight from the item buffer. Either way the bytes last only for the send call.
  if (entry->messageLength <= sizeof host) {
    ItemValueToHost(entry->messageType, entry->messageLength, value, host);
    data = host;
  }
  int32_t rc = send(context, reply, entry->messageType, entry->messageLength, data);
  if (rc != ZP_OK) {
    fprintf(err_, "%s: Failed to send initial value for %s (%s).\n", progname_, listened,
            zp_ErrorText(session, rc));
    return;
  }
  numInits_++;
}

int ZpCache::Sync(uint32_t syncInterval) {
  if (needsSync_ == 0) return 0;
  int32_t rc = bsSync(store_);
  if (rc != BS_OK) {
    fprintf(err_, "%s: Failed to sync store %s (%s). Exiting\n", progname_, storeName_,
            bsErrorText(rc));
    // Read before CloseStore, which gives up the store handle.
    if (rc == BS_IOERROR) fprintf(err_, "\tErrno = %d\n", bsLastErrno(store_));
    CloseStore(false);  // its own sync fails the same way: the two lines say it
    return 21;
  }
  needsSync_ = 0;
  // Failed stores raise needsSync_ but not numStores_, so this can be 0. For 12 stores at an
  // interval of 5000, seconds is 5 and the rate printed is 2.
  long n = numStores_ - lastSyncStores_;
  long seconds = static_cast<long>(syncInterval / 1000);
  // Below a second between syncs the rate is the count itself.
  fprintf(err_, "%s: %s sync'd, %ld update,  %ld per sec.\n", progname_, storeName_, n,
          seconds > 0 ? n / seconds : n);
  lastSyncStores_ = numStores_;
  return 0;
}

void ZpCache::Finish() {
  fprintf(err_, "%s exiting\n", progname_);
  fprintf(err_, "%s: %d updates %d initial values served.\n", progname_, numStores_, numInits_);
  CloseStore();
}

void ZpCache::CloseStore(bool report) {
  if (store_ == nullptr) return;
  int32_t rc = bsClose(store_);
  // Cleared even when the close failed, so a second call, such as the destructor's after Finish,
  // does nothing.
  store_ = nullptr;
  if (rc != BS_OK && report)
    fprintf(err_, "%s: Error closing store %s (%s).\n", progname_, storeName_, bsErrorText(rc));
}
