// Subscription tree throughput: insert, match and remove rates over a tree
// of 100,000 subscriptions shaped like a market-data deployment, the match
// rate per subject and per item reported, and the heap memory the tree
// takes per subscription. Run by hand; prints one table: the median of
// seven repetitions (each building a fresh tree) with their minimum and
// maximum.
//
// Subscriptions are "FEED.<region>.<symbol>.<field>" over 8 regions, 5,000
// symbols and 6 fields: 85% exact, 6% "FEED.<region>.<symbol>.*", 4%
// "FEED.*.<symbol>.<field>", 5% "FEED.<region>.<symbol>.>", and 1 in 2,000
// each "FEED.<region>.>" and "FEED.<region>.*.<field>".
// Published subjects are exact subjects of the same space (a few items
// each), then subjects of another feed that nothing matches.
#include <malloc.h>

#include <algorithm>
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
// With 10,000 prepared subjects, each is matched 100 times in a timed pass.
constexpr int kPublished = 1000000;
constexpr int kSymbols = 5000;

const char *const kRegions[] = {"US", "EU", "ASIA", "LATAM", "AFR", "OCE", "ME", "CAN"};
const char *const kFields[] = {"BID", "ASK", "LAST", "VOLUME", "OPEN", "CLOSE"};

std::string Symbol(std::mt19937 &rng) { return "SYM" + std::to_string(rng() % kSymbols); }
const char *Region(std::mt19937 &rng) { return kRegions[rng() % 8]; }
const char *Field(std::mt19937 &rng) { return kFields[rng() % 6]; }

// One draw of 0 to 1999 picks the shape. Values 0 and 1 are the two rare wildcards, and the other
// 1,998 are reduced modulo 100 to a percentage: 1990 becomes 90, below 91, and gives a "*" field,
// while 1997 becomes 97 and gives a trailing ">".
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

// The buffer starts at the largest size a subject can take and is then cut to the length the
// conversion returns. A negative result ends the run, since a missing subject would distort the
// figures.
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

// Match callback: the argument is the caller's counter, so each reported item adds one.
int32_t Count(void *arg, void *) {
  ++*static_cast<long *>(arg);
  return 0;
}

// The address of an entry doubles as the item stored in the tree, and deletion needs the same
// address together with the handle filled in by the insert.
struct Entry {
  SubListHandle handle;
};

size_t HeapInUse() { return mallinfo2().uordblks; }

// One repetition's figures.
struct Figures {
  double insertNs, subjectsPerSecond, itemsPerSecond, nsPerItem, unheardPerSecond, removeNs;
  double bytesPerSubscription, itemsPerSubject;
};

Figures Repetition(const std::vector<std::vector<uint8_t>> &subs,
                   const std::vector<std::vector<uint8_t>> &published,
                   const std::vector<std::vector<uint8_t>> &unheard) {
  Figures f{};
  // Sized once and before the heap is first read, so the entries never move while the tree refers
  // to them and their array is not charged to it.
  std::vector<Entry> entries(kSubscriptions);
  size_t heapBefore = HeapInUse();
  SubList *tree = subListCreate();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSubscriptions; i++) subListInsert(tree, &entries[i].handle, subs[i].data(), &entries[i]);
  f.insertNs = 1e9 * Seconds(start) / kSubscriptions;
  // Read after the insert time is taken and before matching, with the tree at its full size.
  // Growth of 20,000,000 bytes would give 200 per subscription.
  f.bytesPerSubscription = static_cast<double>(HeapInUse() - heapBefore) / kSubscriptions;

  long matched = 0;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPublished; i++) subListMatch(tree, published[i % published.size()].data(), Count, &matched);
  double seconds = Seconds(start);
  f.subjectsPerSecond = kPublished / seconds;
  f.itemsPerSecond = matched / seconds;
  // The whole matching time is spread over the reported items, so the walk through the tree is
  // included: 1 second for 2,500,000 items gives 400 ns each and 2.50 items per subject.
  f.nsPerItem = 1e9 * seconds / matched;
  f.itemsPerSubject = static_cast<double>(matched) / kPublished;
  long missed = 0;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPublished; i++) subListMatch(tree, unheard[i % unheard.size()].data(), Count, &missed);
  f.unheardPerSecond = kPublished / Seconds(start);
  // Every subscription starts with "FEED" and these subjects with "NEWS", so a single hit means
  // the tree matched wrongly and its rates are worthless.
  if (missed != 0) abort();

  start = std::chrono::steady_clock::now();
  // Removal follows insertion order and empties the tree before it is destroyed, so the
  // destruction is not part of the time.
  for (int i = 0; i < kSubscriptions; i++) subListDeleteItem(&entries[i].handle, &entries[i]);
  f.removeNs = 1e9 * Seconds(start) / kSubscriptions;
  subListDestroy(tree);
  return f;
}

// Sorts one member of all repetitions; of seven values, index 3 is the median. Members are sorted
// separately, so two rows may quote different repetitions. The format must take three doubles, in
// the order median, minimum, maximum.
void Row(const char *what, const std::vector<Figures> &reps, double Figures::*field, const char *format) {
  std::vector<double> v;
  for (const Figures &f : reps) v.push_back(f.*field);
  std::sort(v.begin(), v.end());
  char cell[128];
  snprintf(cell, sizeof cell, format, v[v.size() / 2], v.front(), v.back());
  printf("| %s | %s |\n", what, cell);
}

}  // namespace

int main() {
  // The fixed seed lets runs of the same build work on the same subjects, and all repetitions
  // share them, so the spread comes from timing and not from the input.
  std::mt19937 rng(2026);
  std::vector<std::vector<uint8_t>> subs;
  for (int i = 0; i < kSubscriptions; i++) subs.push_back(ToSubj(Subscription(rng)));
  std::vector<std::vector<uint8_t>> published, unheard;
  for (int i = 0; i < 10000; i++) {
    published.push_back(ToSubj(std::string("FEED.") + Region(rng) + "." + Symbol(rng) + "." + Field(rng)));
    unheard.push_back(ToSubj(std::string("NEWS.") + Region(rng) + "." + Symbol(rng) + "." + Field(rng)));
  }
  std::vector<Figures> reps;
  for (int rep = 0; rep < 7; rep++) reps.push_back(Repetition(subs, published, unheard));

  printf("| 100,000 subscriptions, 7 repetitions | median (min-max) |\n|---|---:|\n");
  Row("insert, ns each", reps, &Figures::insertNs, "%.0f (%.0f-%.0f)");
  Row("match, subjects with listeners per second", reps, &Figures::subjectsPerSecond, "%.3g (%.3g-%.3g)");
  Row("match, items reported per second", reps, &Figures::itemsPerSecond, "%.3g (%.3g-%.3g)");
  Row("match, ns per item reported", reps, &Figures::nsPerItem, "%.0f (%.0f-%.0f)");
  Row("items reported per subject", reps, &Figures::itemsPerSubject, "%.2f (%.2f-%.2f)");
  Row("match, subjects nobody listens to per second", reps, &Figures::unheardPerSecond, "%.3g (%.3g-%.3g)");
  Row("remove, ns each", reps, &Figures::removeNs, "%.0f (%.0f-%.0f)");
  Row("heap bytes per subscription", reps, &Figures::bytesPerSubscription, "%.0f (%.0f-%.0f)");
  return 0;
}
