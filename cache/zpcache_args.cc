/*
 * Turns argv into settings and a list of subjects in two passes over the same array. HandleArgs
 * consumes option and value pairs and returns the index where they stop; the caller passes that
 * index to HandleSubjects, which reads the rest. Both print the usage text on a word they do not
 * accept and leave exiting to the caller. Strings are stored as pointers, not copied, so argv must
 * outlive the results.
 */
#include "cache/zpcache_args.h"

#include <cstdlib>
#include <cstring>

namespace {

const char *const kUsageLines[] = {
    "-store <file-name>       name of the file used as the persistent store",
    "-elements <n>            The expected number of subscriptions (2500)",
    "-service <s>             The service to use for communications (zephyl)",
    "-network <s>             The network to use (host)",
    "-daemon <s>              The daemon to connect to (tcp:7500)",
    "-merge  <subjects>       The following subjects will have fields merged",
    "-replace <subjects>      The following subjects will be replaced (default)",
    "-sync <n>                The number of seconds between syncs (10)",
};

// A decimal number read the way atoi reads one (leading blanks, a sign,
// digits, anything after them ignored; no digits give 0), but in 64 bits and
// saturating, so that a huge value is seen as huge rather than wrapped.
int64_t ReadNumber(const char *text) { return static_cast<int64_t>(strtoll(text, nullptr, 10)); }

}  // namespace

void ShowUsage(FILE *out, const char *progname) {
  fprintf(out, "Usage: %s [option]... subject...\n", progname);
  fprintf(out, "Where option is one of the following:\n");
  for (const char *line : kUsageLines) fprintf(out, "    %s\n", line);
}

int HandleArgs(int argc, char **argv, ZpcacheConfig *config, FILE *err) {
  int i = 1;
  // Each option takes the argument after it as its value.
  for (; i < argc && argv[i][0] == '-'; i += 2) {
    const char *word = argv[i] + 1;
    if (strcmp(word, "replace") == 0 || strcmp(word, "merge") == 0) return i;
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool isStore = strcmp(word, "store") == 0;
    bool isSync = strcmp(word, "sync") == 0;
    bool isElements = strcmp(word, "elements") == 0;
    if (isStore || isSync || isElements) {
      // A missing value reads as 0 only to keep the null pointer from strtoll; the test below
      // refuses it.
      int64_t n = value != nullptr ? ReadNumber(value) : 0;
      // -elements 0 or below means the default; -sync takes 0 up to its limit.
      bool refused = value == nullptr || (isSync && (n < 0 || n > kZpcacheMaxSyncSeconds)) ||
                     (isElements && n > kZpcacheMaxElements);
      if (refused) {
        ShowUsage(err, argv[0]);
        return -1;
      }
      if (isStore) {
        config->storeName = value;
      } else if (isSync) {
        // The limit checked above makes this fit: 4294967 seconds give 4294967000 ms, just under
        // 2^32. The default of 10 seconds is 10000.
        config->syncInterval = static_cast<uint32_t>(n * 1000);
      } else {
        config->nElements = n > 0 ? static_cast<int32_t>(n) : 0;
      }
    } else if (strcmp(word, "service") == 0) {
      config->service = value;
    } else if (strcmp(word, "network") == 0) {
      config->network = value;
    } else if (strcmp(word, "daemon") == 0 || strcmp(word, "demon") == 0) {
      config->daemon = value;
    } else {
      ShowUsage(err, argv[0]);
      return -1;
    }
  }
  if (config->nElements <= 0) config->nElements = 2500;
  // Doubled in 64 bits because the largest accepted count, 2147483647, would overflow an int32_t.
  // 2500 elements give 5000 blocks; from 262144 elements on the cap of 524288 applies.
  int64_t blocks = 2 * int64_t{config->nElements};
  config->cacheSize = static_cast<int32_t>(blocks < kZpcacheMaxCacheBlocks ? blocks : kZpcacheMaxCacheBlocks);
  // A last option without its value moves i past argc: for "zpcache -service", argc is 2 and i
  // ends at 3, so 2 is returned and HandleSubjects finds nothing to read.
  return i < argc ? i : argc;
}

bool HandleSubjects(int argc, char **argv, int first, std::vector<ZpcacheSubject> *subjects,
                    FILE *err) {
  // A mode holds until the next switch: "a -merge b c -replace d" replaces a and d and merges b
  // and c.
  bool replace = true;
  for (int i = first; i < argc; i++) {
    if (strcmp(argv[i], "-merge") == 0) {
      replace = false;
    } else if (strcmp(argv[i], "-replace") == 0) {
      replace = true;
    } else if (argv[i][0] == '-') {
      fprintf(err, "%s: Expected either -merge or -replace. Got %s\n", argv[0], argv[i]);
      ShowUsage(err, argv[0]);
      return false;
    } else {
      subjects->push_back({argv[i], replace});
    }
  }
  return true;
}
