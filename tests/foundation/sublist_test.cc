/*
 * Checks a subscription tree keyed by dotted subjects: matching, exact lookup, covering queries,
 * rebuilding a subject from a handle, and pruning of emptied nodes. Text is encoded by S, filed by
 * Tree under an Entry, and callbacks turn reported items back into texts that are compared as
 * lists. Fixed examples pin the report order, while a seeded random run compares sorted results
 * with rules written over token lists. Handles live inside the entries, so an entry must keep its
 * address while it is filed.
 */
#include "foundation/sublist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/dynset.h"
#include "foundation/subject.h"

namespace {

// The scratch buffer is cut to the length the encoder returns, so two encoded subjects compare
// equal as vectors. A failed conversion records a test failure and gives an empty vector.
std::vector<uint8_t> S(const std::string &text) {
  std::vector<uint8_t> buf(1000);
  int32_t n = subjFromString(buf.data(), 1000, text.c_str(), '.');
  EXPECT_GT(n, 0) << text;
  buf.resize(n > 0 ? n : 0);
  return buf;
}

// The tail after the last dot is pushed even when no dot is found, so the result has at least one
// token. Matches and Covers index the first and last token on the strength of that.
std::vector<std::string> Split(const std::string &text) {
  std::vector<std::string> tokens;
  size_t start = 0;
  for (size_t dot; (dot = text.find('.', start)) != std::string::npos; start = dot + 1) {
    tokens.push_back(text.substr(start, dot - start));
  }
  tokens.push_back(text.substr(start));
  return tokens;
}

// Items are the subscription texts themselves, so reports read as names.
struct Entry {
  std::string text;
  // Filled in by the insert and handed back by address to delete the subscription or rebuild its
  // subject.
  SubListHandle handle;
};

class Tree {
 public:
  Tree() : root_(subListCreate()) {}
  // Items are collected first and deleted afterwards, so the walk does not run over a tree that is
  // changing. Just the handle inside each entry is deleted here: a test that files an entry under
  // another handle must delete that one itself, or the check on the root's children fails.
  ~Tree() {
    DynSet all{0, 0, nullptr};
    subListFind(root_, nullptr, Collect, &all, 0);
    for (int32_t i = 0; i < all.count; i++) {
      Entry *e = reinterpret_cast<Entry *>(all.elements[i]);
      subListDeleteItem(&e->handle, e);
    }
    free(all.elements);
    EXPECT_EQ(0u, assocNumItems(root_->children)) << "every node but the root pruned";
    subListDestroy(root_);
  }

  Entry *Add(const std::string &text) {
    // Each entry has its own allocation because the tree is given both the entry's address and its
    // handle's, and growth of the vector must not move them. Removed entries stay owned until the
    // Tree goes, so a test may still use their pointers.
    entries_.push_back(std::make_unique<Entry>(Entry{text, {}}));
    Entry *e = entries_.back().get();
    EXPECT_EQ(1, subListInsert(root_, &e->handle, S(text).data(), e));
    return e;
  }
  void Remove(Entry *e) { subListDeleteItem(&e->handle, e); }

  std::vector<std::string> Match(const std::string &text) {
    std::vector<std::string> seen;
    subListMatch(root_, S(text).data(), Note, &seen);
    return seen;
  }
  // Reports of Find/FindWC; the text "" stands for a null subject.
  template <typename Op>
  std::vector<std::string> Walk(Op op, const std::string &text, bool sorted, int32_t *result = nullptr,
                                const std::string &stopAt = "") {
    // The op's return value goes to result, which is how a test sees the code a callback stopped
    // the walk with.
    Reports reports{{}, stopAt};
    std::vector<uint8_t> subj = text.empty() ? std::vector<uint8_t>() : S(text);
    int32_t r = op(root_, text.empty() ? nullptr : subj.data(), NoteOrStop, &reports, sorted);
    if (result != nullptr) *result = r;
    return reports.seen;
  }

  SubList *root() { return root_; }

 private:
  struct Reports {
    std::vector<std::string> seen;
    std::string stopAt;
  };
  static int32_t Note(void *arg, void *item) {
    static_cast<std::vector<std::string> *>(arg)->push_back(static_cast<Entry *>(item)->text);
    return 1;  // ignored by matching
  }
  static int32_t NoteOrStop(void *arg, void *item) {
    Reports *r = static_cast<Reports *>(arg);
    // The text is recorded before the comparison, so the item that stops the walk is the last one
    // in the list.
    r->seen.push_back(static_cast<Entry *>(item)->text);
    return r->seen.back() == r->stopAt ? 7 : 0;
  }
  static int32_t Collect(void *arg, void *item) {
    DSAdd(static_cast<DynSet *>(arg), reinterpret_cast<uintptr_t>(item));
    return 0;
  }

  SubList *root_;
  // Destroyed after the destructor body has run, so the handles are still alive while the tree is
  // being emptied.
  std::vector<std::unique_ptr<Entry>> entries_;
};

using Names = std::vector<std::string>;

class ExampleTree : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *text : {">", "HI.World", "a.b", "a.*", "a.>"}) tree.Add(text);
  }
  Tree tree;
};

TEST_F(ExampleTree, MatchOrderAndWildcards) {
  // The '>' subscriptions come first, from the shallowest level down, then the literal token
  // before '*'.
  EXPECT_EQ((Names{">", "a.>", "a.b", "a.*"}), tree.Match("a.b"));
  // 'a.>' is absent because '>' needs at least one token of its own.
  EXPECT_EQ((Names{">"}), tree.Match("a"));
  EXPECT_EQ((Names{">", "a.>"}), tree.Match("a.b.c"));
  EXPECT_EQ((Names{">", "HI.World"}), tree.Match("HI.World"));
  EXPECT_EQ((Names{">", "a.>", "a.*"}), tree.Match("a.*")) << "a published '*' reaches 'a.*' once, not 'a.b'";
  EXPECT_EQ((Names{">", "a.>", "a.*"}), tree.Match("a.>")) << "a published '>' reaches 'a.>' once";
}

TEST_F(ExampleTree, FindIsExactOrAFullPreOrderWalk) {
  EXPECT_EQ((Names{"a.*"}), tree.Walk(subListFind, "a.*", true));
  // A node comes before its children, and siblings follow ASCII order: '>' before 'H' before 'a',
  // and below 'a' first '*', then '>', then 'b'.
  EXPECT_EQ((Names{">", "HI.World", "a.*", "a.>", "a.b"}), tree.Walk(subListFind, "", true));
  EXPECT_EQ(5u, tree.Walk(subListFind, "", false).size());
  EXPECT_EQ(Names{}, tree.Walk(subListFind, "zz.top", true));

  uint8_t empty[3];
  subjCreate(empty, 3);
  std::vector<std::string> seen;
  // The callback would answer 9, so a result of 0 shows that an exact lookup without tokens
  // reports nothing.
  EXPECT_EQ(0, subListFind(tree.root(), empty, [](void *, void *) { return 9; }, &seen, 1));
  int32_t calls = 0;
  // The comma expression counts the call and then yields 0, which lets the walk go on.
  subListFindWC(tree.root(), empty, [](void *arg, void *) { return ++*static_cast<int32_t *>(arg), 0; }, &calls, 1);
  EXPECT_EQ(5, calls) << "a pattern without tokens covers everything";
}

TEST_F(ExampleTree, FindWCReportsCoveredSubscriptions) {
  // 'a.>' appears twice: once as a stored '>' at the second level, and once as a child that the
  // pattern's '*' passes over.
  EXPECT_EQ((Names{">", "a.>", "a.*", "a.>", "a.b"}), tree.Walk(subListFindWC, "a.*", true));
  int32_t r = 0;
  EXPECT_EQ((Names{">", "a.>"}), tree.Walk(subListFindWC, "a.*", true, &r, "a.>"));
  EXPECT_EQ(7, r) << "a nonzero result in the '>' report stops the walk";
  // A pattern '>' meets the stored '>' in its '>' report and in the full one.
  EXPECT_EQ((Names{">", ">", "HI.World", "a.*", "a.>", "a.b"}), tree.Walk(subListFindWC, ">", true));
  EXPECT_EQ((Names{">", "a.>", "a.b", "a.*"}), tree.Walk(subListFindWC, "a.b", true));
}

TEST_F(ExampleTree, SubjectRebuildSizes) {
  Entry *hi = tree.Add("HI.World");
  std::vector<uint8_t> buf(15);
  // The buffer has to be one byte larger than the result: 14 bytes are refused, 15 give a subject
  // of 14.
  EXPECT_EQ(-1, subListSubject(&hi->handle, buf.data(), 14));
  EXPECT_EQ(14, subListSubject(&hi->handle, buf.data(), 15));
  buf.resize(14);
  EXPECT_EQ(S("HI.World"), buf);

  // The fixture has already filed the same subject once, so this entry is the second.
  EXPECT_EQ(2, subListNumSameItems(&hi->handle));
  for (int32_t size = 0; size <= 11; size++) {
    std::vector<char> text(size + 1, 'Z');  // one guard byte
    int32_t r = subListSubjectString(&hi->handle, text.data(), size, '.');
    // Sizes 9 and 10 would hold the 8 characters and a terminator, yet they are refused too; 11 is
    // the smallest accepted.
    EXPECT_EQ(size >= 11 ? 8 : -1, r) << "size " << size;
    EXPECT_EQ('Z', text[size]) << "wrote past size " << size;
    if (r > 0) {
      EXPECT_STREQ("HI.World", text.data());
    }
  }
  Entry *top = tree.Add(">");
  char text[4];
  EXPECT_EQ(1, subListSubjectString(&top->handle, text, 4, '.'));
  EXPECT_STREQ(">", text);
}

TEST(SubList, SameItemTwiceAndPruning) {
  Tree tree;
  Entry *star = tree.Add("a.*");
  SubListHandle second;
  ASSERT_EQ(1, subListInsert(tree.root(), &second, S("a.>").data(), star));
  EXPECT_EQ((Names{"a.*", "a.*"}), tree.Match("a.b")) << "one item under two matching subscriptions";
  // Deleting through one handle leaves the item's other subscription in place and clears the key,
  // which marks the handle as used.
  subListDeleteItem(&second, star);
  EXPECT_EQ(nullptr, second.key);
  EXPECT_EQ((Names{"a.*"}), tree.Match("a.b"));

  Entry *deep = tree.Add("x.y.z");
  tree.Remove(deep);
  EXPECT_EQ(nullptr, assocGet(tree.root()->children, "x")) << "x and x.y pruned";
  EXPECT_NE(nullptr, assocGet(tree.root()->children, "a"));

  // Two items share one node, so the first removal must leave the path standing and the second
  // must prune it.
  Entry *one = tree.Add("x.y");
  Entry *two = tree.Add("x.y");
  tree.Remove(one);
  EXPECT_NE(nullptr, assocGet(tree.root()->children, "x"));
  EXPECT_EQ((Names{"x.y"}), tree.Match("x.y"));
  tree.Remove(two);
  EXPECT_EQ(nullptr, assocGet(tree.root()->children, "x"));
  tree.Remove(two);  // a handle already used does nothing

  // A subject without tokens cannot be filed: the insert returns 0 and leaves the handle null, and
  // later calls on that handle must cope with it.
  SubListHandle none{nullptr, nullptr};
  uint8_t empty[3];
  subjCreate(empty, 3);
  EXPECT_EQ(0, subListInsert(tree.root(), &none, empty, star));
  EXPECT_EQ(nullptr, none.key);
  subListDeleteItem(&none, star);
  EXPECT_EQ(-1, subListSubject(&none, empty, 3));
}

TEST(SubList, NonTrailingRestIsAnOrdinaryToken) {
  Tree tree;
  tree.Add("a.>.c");
  EXPECT_EQ(Names{}, tree.Match("a.b.c"));
  EXPECT_EQ((Names{"a.>.c"}), tree.Match("a.>.c"));
}

// The matching rules written out directly over token lists.
bool Matches(const Names &sub, const Names &pub) {
  // The subscription needs at least one token, since its last one is read below.
  size_t m = sub.size(), n = pub.size();
  if (m > n) return false;
  for (size_t i = 0; i + 1 < m; i++) {
    // Before the last position '*' is the one wildcard; a '>' there has to equal the published
    // token.
    if (sub[i] != pub[i] && sub[i] != "*") return false;
  }
  const std::string &last = sub[m - 1];
  // A closing '>' takes one or more tokens, but a published '>' at its position counts only when
  // it is last too: 'a.>' matches 'a.>' and not 'a.>.c'.
  if (last == ">") return pub[m - 1] != ">" || m == n;
  return m == n && (last == pub[n - 1] || last == "*");
}

// Whether a pattern covers a stored subscription, for subListFindWC.
bool Covers(const Names &pat, const Names &sub) {
  size_t n = pat.size(), m = sub.size();
  for (size_t level = 1;; level++) {
    // Reached when the pattern's last token was '>' and the subscription runs deeper: 'a.>'
    // against 'a.b.c' passes level 2 and returns here at level 3. It must precede the token reads,
    // as the pattern has no token left.
    if (level > n) return true;
    const std::string &p = pat[level - 1], &s = sub[level - 1];
    if (m == level && s == ">") return true;
    if (p == ">") {
      // A '>' inside a pattern covers a subscription ending at its level and otherwise steps over
      // one token, so 'a.>.c' covers both 'a.b' and 'a.b.c'.
      if (m == level) return true;
      continue;
    }
    if (level == n) return m == level && (p == "*" || s == p || s == "*");
    if (m == level) return false;
    if (p != "*" && s != p && s != "*") return false;
  }
}

std::string RandomSubject(std::mt19937 &rng, bool wildcards) {
  // The alphabet is small so that subjects collide often, and the plain tokens come first so that
  // a modulus of 3 leaves out the wildcards.
  static const char *const tokens[] = {"a", "b", "c", "*", ">"};
  int count = 1 + static_cast<int>(rng() % 4);
  std::string text;
  for (int i = 0; i < count; i++) text += (i ? "." : "") + std::string(tokens[rng() % (wildcards ? 5 : 3)]);
  return text;
}

TEST(SubList, RandomMatchingAgreesWithBruteForce) {
  for (unsigned seed = 1; seed <= 10; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Tree tree;
    std::vector<Entry *> live;
    for (int step = 0; step < 300; step++) {
      // Two steps in three add on average, so the tree grows by about 100 entries over a run while
      // removals keep pruning it.
      if (live.empty() || rng() % 3 != 0) {
        live.push_back(tree.Add(RandomSubject(rng, true)));
        char text[64];
        ASSERT_GT(subListSubjectString(&live.back()->handle, text, sizeof text, '.'), 0);
        ASSERT_EQ(live.back()->text, text);
      } else {
        size_t victim = rng() % live.size();
        tree.Remove(live[victim]);
        live.erase(live.begin() + static_cast<long>(victim));
      }
      std::string pub = RandomSubject(rng, rng() % 4 == 0);
      Names expected;
      for (Entry *e : live) {
        if (Matches(Split(e->text), Split(pub))) expected.push_back(e->text);
      }
      Names got = tree.Match(pub);
      // Both sides are sorted because the brute force follows insertion order. Repeats are kept,
      // so the number of reports per text is compared as well.
      std::sort(expected.begin(), expected.end());
      std::sort(got.begin(), got.end());
      ASSERT_EQ(expected, got) << "published " << pub;

      Names covered;
      for (Entry *e : live) {
        if (Covers(Split(pub), Split(e->text))) covered.push_back(e->text);
      }
      std::sort(covered.begin(), covered.end());
      Names reported = tree.Walk(subListFindWC, pub, step % 2 == 0);
      // A covering walk may report an item more than once, so presence is compared here and not
      // the count. Live entries sharing a text are each listed, as they are in covered.
      std::map<std::string, int> times;
      for (const std::string &r : reported) times[r]++;
      Names distinct;
      for (Entry *e : live) {
        if (times.count(e->text)) distinct.push_back(e->text);
      }
      std::sort(distinct.begin(), distinct.end());
      ASSERT_EQ(covered, distinct) << "pattern " << pub;
    }
  }
}

}  // namespace
