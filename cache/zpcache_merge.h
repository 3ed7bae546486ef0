// Merging a nested-message update into a stored nested message, field by
// field: the stored fields in their order, each with the update's value when
// the update has a field of that name, then the update's other fields in
// their order. Unnamed fields never match a name.
//
// The Merger owns its output buffer (grown as merges need and kept for the
// next); the message it hands back lives in that buffer until the next
// Merge. Diagnostics go to the stream given, led by the program's name.
// Pure: no store, no session beyond the scratch area of the one given.
#ifndef ZEPHYL_CACHE_ZPCACHE_MERGE_H
#define ZEPHYL_CACHE_ZPCACHE_MERGE_H

#include <cstdint>
#include <cstdio>

#include "zephyl/zpmsg.h"

class Merger {
 public:
  Merger(const char *progname, FILE *err) : progname_(progname), err_(err) {}
  ~Merger();
  Merger(const Merger &) = delete;
  Merger &operator=(const Merger &) = delete;

  // The merged message, or null after a failure (its line printed). Both
  // messages must have passed zpmsg_Validate; storedLength is the stored
  // message's length.
  const ZpMsg *Merge(Session *session, const char *subject, const ZpMsg *stored,
                     uint32_t storedLength, const ZpMsg *update, uint32_t updateLength);

  uint32_t size() const { return size_; }

 private:
  struct Context;
  static int32_t ExistingField(Session *session, const char *name, uint32_t type, uint32_t size,
                               void *data, void *closure);
  static int32_t NewField(Session *session, const char *name, uint32_t type, uint32_t size,
                          void *data, void *closure);
  // True, with the walk's line printed, for a field without a host form.
  bool NoHostForm(uint32_t type, const char *text);
  // Appends one field, growing the output when it has no room: 0, or the
  // walk's stop value after a printed failure.
  int32_t Append(Session *session, Context *ctx, const char *name, uint32_t type, uint32_t size,
                 const void *data, const char *growText);

  const char *progname_;
  FILE *err_;
  uint8_t *space_ = nullptr;  // the output buffer (mergeSpace)
  uint32_t size_ = 0;         // its size (mergeSize)
};

#endif
