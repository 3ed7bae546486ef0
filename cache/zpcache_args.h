// zpcache's command line: options, then subjects with their mode.
//
// Called once by main before anything else; pure (prints only the usage
// text and the one diagnostic of a bad subject argument to the stream it is
// given). The strings in ZpcacheConfig point into argv.
#ifndef ZEPHYL_CACHE_ZPCACHE_ARGS_H
#define ZEPHYL_CACHE_ZPCACHE_ARGS_H

#include <cstdint>
#include <cstdio>
#include <vector>

struct ZpcacheConfig {
  const char *storeName = "/tmp/zpcache.db";
  const char *service = nullptr;  // NULL: the library's default
  const char *network = nullptr;
  const char *daemon = nullptr;
  int32_t nElements = 2500;       // expected number of subjects
  int32_t cacheSize = 5000;       // store cache in blocks: twice nElements, capped
  uint32_t syncInterval = 10000;  // milliseconds
};

struct ZpcacheSubject {
  const char *subject;
  bool replace;  // false: merge nested-message updates field by field
};

// The store cache never exceeds this many blocks (256 MiB).
constexpr int32_t kZpcacheMaxCacheBlocks = 1 << 19;
// "-sync" and "-elements" values above these are refused with the usage.
constexpr int64_t kZpcacheMaxSyncSeconds = 4294967;  // still fits a u32 of ms
constexpr int64_t kZpcacheMaxElements = 0x7fffffff;

// Prints the usage text with the program's name.
void ShowUsage(FILE *out, const char *progname);

// Reads the options from argv[1] on: the index of the first argument after
// them (a subject, "-merge" or "-replace"), or -1 after a usage error (the
// usage text has been printed). Computes cacheSize.
int HandleArgs(int argc, char **argv, ZpcacheConfig *config, FILE *err);

// Reads the subjects from argv[first] on, "-merge" and "-replace" switching
// the mode of those after them (replace at first). False after any other
// "-" argument: its line and the usage text have been printed.
bool HandleSubjects(int argc, char **argv, int first, std::vector<ZpcacheSubject> *subjects,
                    FILE *err);

#endif
