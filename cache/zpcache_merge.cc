/*
 * Builds a merged message from a stored one and an update, in a buffer the Merger owns and reuses.
 * Merge walks the stored message first, with ExistingField copying each field or the update's
 * value for it, then walks the update, with NewField adding what is still absent. Both add through
 * Append, which enlarges the buffer when it is full. A callback that fails prints its own line and
 * stops the walk with a nonzero result, and Merge then returns null.
 */
#include "cache/zpcache_merge.h"

#include <cstdlib>
#include <cstring>

#include "zephyl/zperr.h"

namespace {

// A numeric value handed to a walk's procedure lives in the session's scratch
// area, which the next lookup converts into: keeps a copy across a lookup and
// puts it back unless the lookup's own value is to be used.
class ScratchKeeper {
 public:
  // Only a pointer equal to the scratch area's address needs saving; other data lies in the
  // message being walked, which a lookup does not change. Construct it before the lookup, or the
  // value is already gone.
  ScratchKeeper(Session *session, const void *data)
      : session_(session), inScratch_(data == static_cast<const void *>(&session->scratch)) {
    if (inScratch_) memcpy(saved_, &session->scratch, sizeof saved_);
  }
  void Restore() {
    if (inScratch_) memcpy(&session_->scratch, saved_, sizeof saved_);
  }

 private:
  Session *session_;
  bool inScratch_;
  unsigned char saved_[sizeof(Session::scratch)];
};

}  // namespace

// Carries Merge's arguments through the untyped closure of zpmsg_Apply; it lives on Merge's stack
// for the two walks only.
struct Merger::Context {
  Merger *merger;
  const char *subject;
  const ZpMsg *update;
  uint32_t updateLength;
};

Merger::~Merger() { free(space_); }

// The result points into space_, so it holds only until the next Merge or the destructor, and the
// caller must not free it.
const ZpMsg *Merger::Merge(Session *session, const char *subject, const ZpMsg *stored,
                           uint32_t storedLength, const ZpMsg *update, uint32_t updateLength) {
  // Starts a fifth above the larger input: 1000 stored bytes and a 500-byte update ask for 1200.
  // Two messages with few fields in common may need more, which Append supplies.
  uint64_t s = storedLength > updateLength ? storedLength : updateLength;
  s += s / 5;
  if (s > size_) {
    // The old contents are not needed, so free and malloc avoid the copy realloc would make. On
    // failure size_ becomes 0, which makes the next call allocate afresh.
    free(space_);
    space_ = s <= UINT32_MAX ? static_cast<uint8_t *>(malloc(s)) : nullptr;
    if (space_ == nullptr) {
      fprintf(err_, "%s: Unable to allocate %ld bytes of memory to merge messages (%s).\n",
              progname_, static_cast<long>(s), subject);
      size_ = 0;
      return nullptr;
    }
    size_ = static_cast<uint32_t>(s);
  }
  int32_t rc = zpmsg_Init(session, reinterpret_cast<ZpMsg *>(space_), size_);
  if (rc != ZP_OK) {
    fprintf(err_, "%s: Failed to initialize a %ld byte message (%s)\n", progname_,
            static_cast<long>(size_), zpmsg_ErrorText(session, rc));
    return nullptr;
  }
  Context ctx{this, subject, update, updateLength};
  struct Phase {
    const ZpMsg *msg;
    MsgApplyProc proc;
  } phases[] = {{stored, ExistingField}, {update, NewField}};
  // The order matters: the stored fields keep their places, and NewField can tell what is new only
  // by looking in the merged message that the first walk has filled.
  for (const Phase &phase : phases) {
    int32_t stop = 0;
    rc = zpmsg_Apply(session, phase.msg, nullptr, phase.proc, &ctx, &stop);
    // A stored message without fields has nothing to keep: the update's
    // fields make the merged message.
    if (rc == ZP_FIELD_NOT_FOUND && phase.msg == stored) continue;
    // An update without fields is not excused as a stored message is: it ends the merge here.
    if (rc != ZP_OK) {
      fprintf(err_, "%s: Failed to merge update to %s (%s).\n", progname_, subject,
              zpmsg_ErrorText(session, rc));
      return nullptr;
    }
    if (stop != 0) return nullptr;
  }
  return reinterpret_cast<const ZpMsg *>(space_);
}

int32_t Merger::ExistingField(Session *session, const char *name, uint32_t type, uint32_t size,
                              void *data, void *closure) {
  Context *ctx = static_cast<Context *>(closure);
  Merger *m = ctx->merger;
  if (m->NoHostForm(type, "%s: Error occurred traversing exiting subject (mPhase1)\n")) return 1;
  uint32_t newType, newSize;
  void *newData;
  ScratchKeeper keeper(session, data);
  // A field without a name cannot be looked up, so it is kept as stored. A found field brings its
  // own type and size, so an update may change a field's type.
  if (name != nullptr &&
      zpmsg_Get(session, ctx->update, name, &newType, &newSize, &newData) == ZP_OK) {
    type = newType, size = newSize, data = newData;
  } else {
    keeper.Restore();
  }
  return m->Append(session, ctx, name, type, size, data,
                   "%s: Unable to reallocate space (%ld bytes ) for merged message (%s).\n");
}

int32_t Merger::NewField(Session *session, const char *name, uint32_t type, uint32_t size,
                         void *data, void *closure) {
  Context *ctx = static_cast<Context *>(closure);
  Merger *m = ctx->merger;
  if (m->NoHostForm(type, "%s: Error traversing new subject (mphase2)\n")) return 1;
  // Unnamed fields skip the lookup and are added every time, beside any unnamed ones kept from the
  // stored message.
  if (name != nullptr) {
    ScratchKeeper keeper(session, data);
    uint32_t t, s;
    void *d;
    int32_t rc = zpmsg_Get(session, reinterpret_cast<ZpMsg *>(m->space_), name, &t, &s, &d);
    // The name is already there, either from the first walk or from an earlier field of this
    // update, so a new name that occurs twice in the update is added once, with its first value.
    if (rc == ZP_OK) return 0;
    if (rc != ZP_FIELD_NOT_FOUND) {
      fprintf(m->err_, "%s: Unable to get field %s from merged message %s (%s).\n", m->progname_,
              name, ctx->subject, zpmsg_ErrorText(session, rc));
      return 3;
    }
    keeper.Restore();
  }
  return m->Append(session, ctx, name, type, size, data,
                   "%s: Unable to reallocate space (%ld bytes) for merged message (%s).\n");
}

// The text serves as the format and must hold exactly one %s, for the program name.
bool Merger::NoHostForm(uint32_t type, const char *text) {
  if (type != ZPMSG_BADDATA) return false;
  fprintf(err_, text, progname_);
  return true;
}

int32_t Merger::Append(Session *session, Context *ctx, const char *name, uint32_t type,
                       uint32_t size, const void *data, const char *growText) {
  // Retries the same field after each enlargement. Every round adds at least 10 bytes, so the loop
  // ends with success, another error or a size beyond 32 bits.
  for (;;) {
    int32_t rc = zpmsg_Append(session, reinterpret_cast<ZpMsg *>(space_), size_, name, type,
                              size, data);
    if (rc == ZP_OK) return 0;
    if (rc != ZP_NO_SPACE) {
      fprintf(err_, "%s: Unable to merge field %s to update %s (%s).\n", progname_,
              name != nullptr ? name : "", ctx->subject, zpmsg_ErrorText(session, rc));
      return 2;
    }
    // Room for name, value and 8 bytes more, plus a quarter: a 5-character name with a 4-byte
    // value gives 17, so the buffer grows by 21.
    uint64_t n = (name != nullptr ? strlen(name) : 0) + uint64_t{size} + 8;
    uint64_t grown = size_ + n + n / 4;
    void *bigger = grown <= UINT32_MAX ? realloc(space_, grown) : nullptr;
    if (bigger == nullptr) {
      fprintf(err_, growText, progname_, static_cast<long>(grown), ctx->subject);
      // A failed realloc leaves the old block allocated, so it is freed here; null and 0 keep the
      // destructor and the next Merge correct.
      free(space_);
      space_ = nullptr;
      size_ = 0;
      return 1;
    }
    // The block may have moved, so pointers into the merged message from before this call are no
    // longer valid.
    space_ = static_cast<uint8_t *>(bigger);
    size_ = static_cast<uint32_t>(grown);
  }
}
