// Subscription tree throughput: insert, match and remove rates over a tree
// of 100,000 subscriptions shaped like a market-data deployment. Run by
// hand; prints one table.
//
// Subscriptions are "FEED.<region>.<symbol>.<field>" over 8 regions, 5,000
// symbols and 6 fields: 85% exact, 6% "FEED.<region>.<symbol>.*", 4%
// "FEED.*.<symbol>.<field>", 5% "FEED.<region>.<symbol>.>", and 1 in 2,000
// each "FEED.<region>.>" and "FEED.<region>.*.<field>".
// Published subjects are exact subjects of the same space (a few items
// each), then subjects of another feed that nothing matches.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "foundation/subject.h"
#include "foundation/sublist.h"

namespace {

constexpr int kSubscriptions = 100000;
constexpr int kPublished = 1000000;
constexpr int kSymbols = 5000;

const char *const kRegions[] = {"US", "EU", "ASIA", "LATAM", "AFR", "OCE", "ME", "CAN"};
const char *const kFields[] = {"BID", "ASK", "LAST", "VOLUME", "OPEN", "CLOSE"};

std::string Symbol(std::mt19937 &rng) { return "SYM" + std::to_string(rng() % kSymbols); }
const char *Region(std::mt19937 &rng) { return kRegions[rng() % 8]; }
const char *Field(std::mt19937 &rng) { return kFields[rng() % 6]; }

std::string Subscription(std::mt19937 &rng) {
  unsigned kind = rng() % 2000;
  if (kind == 0) return std::string("FEED.") + Region(rng) + ".>";
  if (kind == 1) return std::string("FEED.") + Region(rng) + ".*." + Field(rng);
  kind %= 100;
  if (kind < 85) return std::string("FEED.") + Region(rng) + "." + Symbol(rng) + "." + Field(rng);
  if (kind < 91) return std::string("FEED.") + Region(rng) + "." + Symbol(rng) + ".*";
  if (kind < 95) return std::string("FEED.*.") + Symbol(rng) + "." + Field(rng);
  return std::string("FEED.") + Region(rng) + "." + Symbol(rng) + ".>";
}

std::vector<uint8_t> ToSubj(const std::string &text) {
  std::vector<uint8_t> buf(SUBJ_TEXT_MAX_LENGTH);
  int32_t n = subjFromString(buf.data(), SUBJ_TEXT_MAX_LENGTH, text.c_str(), '.');
  if (n < 0) abort();
  buf.resize(n);
  return buf;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int32_t Count(void *arg, void *) {
  ++*static_cast<long *>(arg);
  return 0;
}

struct Entry {
  SubListHandle handle;
};

}  // namespace

int main() {
  std::mt19937 rng(2026);
  std::vector<std::vector<uint8_t>> subs;
  for (int i = 0; i < kSubscriptions; i++) subs.push_back(ToSubj(Subscription(rng)));
  std::vector<std::vector<uint8_t>> published, unheard;
  for (int i = 0; i < 10000; i++) {
    published.push_back(ToSubj(std::string("FEED.") + Region(rng) + "." + Symbol(rng) + "." + Field(rng)));
    unheard.push_back(ToSubj(std::string("NEWS.") + Region(rng) + "." + Symbol(rng) + "." + Field(rng)));
  }

  SubList *tree = subListCreate();
  std::vector<Entry> entries(kSubscriptions);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSubscriptions; i++) subListInsert(tree, &entries[i].handle, subs[i].data(), &entries[i]);
  double insertSeconds = Seconds(start);

  long matched = 0;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPublished; i++) subListMatch(tree, published[i % published.size()].data(), Count, &matched);
  double matchSeconds = Seconds(start);
  long missed = 0;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPublished; i++) subListMatch(tree, unheard[i % unheard.size()].data(), Count, &missed);
  double missSeconds = Seconds(start);

  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSubscriptions; i++) subListDeleteItem(&entries[i].handle, &entries[i]);
  double removeSeconds = Seconds(start);
  subListDestroy(tree);

  printf("%-34s %14s %12s\n", "operation (100,000 subscriptions)", "per second", "ns each");
  printf("%-34s %14.0f %12.0f\n", "insert", kSubscriptions / insertSeconds, 1e9 * insertSeconds / kSubscriptions);
  printf("%-34s %14.0f %12.0f\n", "match (subjects with listeners)", kPublished / matchSeconds,
         1e9 * matchSeconds / kPublished);
  printf("%-34s %14.0f %12.0f\n", "match (subjects nobody listens to)", kPublished / missSeconds,
         1e9 * missSeconds / kPublished);
  printf("%-34s %14.0f %12.0f\n", "remove", kSubscriptions / removeSeconds, 1e9 * removeSeconds / kSubscriptions);
  printf("%-34s %14.2f\n", "items reported per match", static_cast<double>(matched) / kPublished);
  if (missed != 0) abort();
  return 0;
}
