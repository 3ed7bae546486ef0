/*
 * Checks building, reading, changing and validating subjects in their byte form, mostly by
 * converting text to bytes and back. The form is a two-byte total length with the high byte first,
 * a token count byte, and then the tokens, each a length byte, the characters and a NUL. A token's
 * length byte counts itself and the NUL too. Buffers are sized to the data so that a memory
 * checker can see overruns, and the last test feeds randomly damaged subjects to the validator.
 */
#include "foundation/subject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Converts text into a buffer of exactly size bytes (so ASan sees overruns).
struct Converted {
  int32_t result;
  Bytes bytes;
};
// A size of zero or less allocates nothing but is still passed on as given. The default of 2000
// lies above the 1000-byte text limit, so it is not the buffer that refuses a long text. After a
// failure bytes keeps its full size and says nothing useful.
Converted FromString(const std::string &text, int32_t size = 2000) {
  Bytes buf(size > 0 ? size : 0);
  int32_t r = subjFromString(buf.data(), size, text.c_str(), '.');
  if (r > 0) buf.resize(r);
  return {r, buf};
}

// The output gets as many bytes as the subject, the least that subjToString accepts.
std::string ToString(const Bytes &subj) {
  std::vector<char> out(subj.size());
  const char *r = subjToString(out.data(), static_cast<int32_t>(out.size()), subj.data(), '.');
  return r == nullptr ? "<null>" : std::string(r);
}

std::string Repeat(const std::string &token, int times) {
  std::string text;
  for (int i = 0; i < times; i++) text += (i ? "." : "") + token;
  return text;
}

TEST(Subject, WorkedExamplesByteForByte) {
  Converted hi = FromString("HI.World");
  // 3 header bytes, 4 for HI and 7 for World make 14.
  ASSERT_EQ(14, hi.result);
  EXPECT_EQ(Bytes({0x00, 0x0e, 0x02, 0x04, 'H', 'I', 0x00, 0x07, 'W', 'o', 'r', 'l', 'd', 0x00}), hi.bytes);
  EXPECT_EQ("HI.World", ToString(hi.bytes));

  Converted listen = FromString("_ZP.INFO.SYSTEM.LISTEN.START.>");
  ASSERT_EQ(40, listen.result);
  EXPECT_EQ(6, subjNumTokens(listen.bytes.data()));
  EXPECT_EQ(Bytes({0x03, '>', 0x00}), Bytes(listen.bytes.end() - 3, listen.bytes.end()));

  Converted star = FromString("*");
  EXPECT_EQ(Bytes({0x00, 0x06, 0x01, 0x03, '*', 0x00}), star.bytes);

  uint8_t empty[3];
  // Even a subject without tokens needs its three header bytes.
  EXPECT_EQ(-1, subjCreate(empty, 2));
  EXPECT_EQ(3, subjCreate(empty, 3));
  EXPECT_EQ(Bytes({0x00, 0x03, 0x00}), Bytes(empty, empty + 3));
  EXPECT_EQ("", ToString(Bytes(empty, empty + 3)));
}

TEST(Subject, TextLimits) {
  // A one-letter token takes 3 bytes, so 102 of them give 3 + 102 * 3 = 309, and one more is
  // refused by the token limit. With 253 characters the length byte reaches 255, its largest
  // value; three such tokens take 3 + 3 * 255 = 768.
  const struct {
    std::string text;
    int32_t expected;
  } cases[] = {
      {"", -1},
      {".a", -1},
      {"a.", -1},
      {"a..b", -1},
      {".", -1},
      {Repeat("x", 102), 309},
      {Repeat("x", 103), -1},
      {std::string(253, 't'), 258},
      {std::string(254, 't'), -1},
      {Repeat(std::string(253, 't'), 3), 768},
      {Repeat(std::string(253, 't'), 4), -1},  // 1023 bytes: over 1000 whatever the buffer
      {std::string(100000, 'y'), -1},
  };
  for (const auto &c : cases) {
    Converted r = FromString(c.text);
    EXPECT_EQ(c.expected, r.result) << "text of " << c.text.size() << " characters";
    if (c.expected > 0) {
      // Cross-checks the expected number: n tokens cost two extra bytes each plus the header,
      // while the text already has n - 1 separators, which leaves text + n + 4. For HI.World that
      // is 8 + 2 + 4 = 14.
      EXPECT_EQ(static_cast<int32_t>(c.text.size()) + subjNumTokens(r.bytes.data()) + 4, c.expected);
      EXPECT_EQ(c.text, ToString(r.bytes));
    }
  }
}

TEST(Subject, BufferSizeIsRespectedExactly) {
  EXPECT_EQ(14, FromString("HI.World", 14).result) << "may fill the buffer exactly";
  EXPECT_EQ(-1, FromString("HI.World", 13).result);
  EXPECT_EQ(-1, FromString("HI.World", -5).result);
  EXPECT_EQ(-1, FromString("a", 0).result);

  Bytes buf(20);
  ASSERT_EQ(14, subjFromString(buf.data(), 20, "HI.World", '.'));
  // Adding a token is stricter than converting text: 14 + 6 = 20 is refused in a buffer of 20, and
  // 14 + 5 = 19 is accepted.
  EXPECT_EQ(-1, subjAddToken(buf.data(), 20, "abcd")) << "would reach exactly the buffer size";
  EXPECT_EQ(14, subjLength(buf.data()));
  EXPECT_EQ(19, subjAddToken(buf.data(), 20, "abc"));
  EXPECT_EQ(3, subjNumTokens(buf.data()));

  Bytes hi = FromString("HI.World").bytes;
  char out[14];
  EXPECT_NE(nullptr, subjToString(out, 14, hi.data(), '.'));
  memset(out, 'Z', sizeof out);
  // The size asked for is the subject's 14 bytes, although the text and its NUL need only 9.
  EXPECT_EQ(nullptr, subjToString(out, 13, hi.data(), '.'));
  EXPECT_EQ('Z', out[0]) << "nothing written on refusal";
  EXPECT_EQ("HI/World", std::string(subjToString(out, 14, hi.data(), '/')));
}

TEST(Subject, AddTokenRefusesWhatWouldCorruptTheForm) {
  std::vector<uint8_t> buf(70000);
  subjCreate(buf.data(), 70000);
  EXPECT_EQ(-1, subjAddToken(buf.data(), 70000, std::string(254, 'a').c_str()));
  EXPECT_EQ(-1, subjAddToken(buf.data(), 70000, ""));
  EXPECT_EQ(3, subjLength(buf.data()));
  // Beyond the text limits (102 tokens, 1000 bytes) is allowed...
  std::string big(253, 'b');
  // Each token takes the full 255 bytes, so the end is 3 + 255 * 255 = 65028, which still fits the
  // two-byte total. The refusal that follows therefore comes from the count and not from the
  // length or the buffer.
  for (int i = 0; i < 255; i++) ASSERT_GT(subjAddToken(buf.data(), 70000, big.c_str()), 0) << "token " << i + 1;
  EXPECT_EQ(255, subjNumTokens(buf.data()));
  EXPECT_EQ(3 + 255 * 255, subjLength(buf.data()));
  // ...but a 256th token would wrap the count byte.
  EXPECT_EQ(-1, subjAddToken(buf.data(), 70000, "c"));
  EXPECT_EQ(subjLength(buf.data()), subjValidate(buf.data(), buf.size()));
}

TEST(Subject, TokenAccessAndRemoval) {
  Bytes s = FromString("a.bb.ccc").bytes;
  EXPECT_EQ(nullptr, subjFindToken(s.data(), 0));
  EXPECT_EQ(nullptr, subjFindToken(s.data(), 4));
  EXPECT_EQ(nullptr, subjFindToken(s.data(), -1));
  EXPECT_STREQ("a", subjFindToken(s.data(), 1));
  EXPECT_STREQ("bb", subjFindToken(s.data(), 2));
  EXPECT_STREQ("ccc", subjFindToken(s.data(), 3));
  // Offset 4 skips the header and the token's length byte.
  EXPECT_EQ(reinterpret_cast<char *>(s.data()) + 4, subjFindToken(s.data(), 1)) << "points into the Subj";
  EXPECT_EQ(1, subjTokenIs(s.data(), 2, "bb"));
  EXPECT_EQ(0, subjTokenIs(s.data(), 2, "b"));
  EXPECT_EQ(0, subjTokenIs(s.data(), 2, "bbb"));
  EXPECT_EQ(0, subjTokenIs(s.data(), 4, ""));
  EXPECT_EQ(0, subjTokenIs(s.data(), 0, "a"));

  // Removal shortens the subject in place and answers the new total, here 15 - 5 = 10. The vector
  // keeps its old size, so later calls must go by the header.
  EXPECT_EQ(FromString("a.bb").result, subjRemoveLastToken(s.data()));
  EXPECT_EQ(2, subjNumTokens(s.data()));
  EXPECT_EQ("a.bb", ToString(s));
  EXPECT_EQ(6, subjRemoveLastToken(s.data()));
  EXPECT_EQ(3, subjRemoveLastToken(s.data()));
  // With no token left there is nothing to remove, and the header stays.
  EXPECT_EQ(-1, subjRemoveLastToken(s.data()));
}

// Received subjects: every malformed form is refused without reading past
// the bytes at hand (the vectors are sized exactly, so ASan would see it).
TEST(Subject, ValidatorRefusesMalformedSubjects) {
  // Most entries change one thing in a small subject. A length byte must be at least 3, for
  // itself, one character and the NUL, and the tokens must end exactly at the total: {00 06 02 03
  // 'a' 00} promises two tokens, but the first already fills all 6 bytes.
  const struct {
    const char *what;
    Bytes bytes;
  } bad[] = {
      {"nothing", {}},
      {"header cut short", {0x00, 0x03}},
      {"total below the header", {0x00, 0x02, 0x00}},
      {"total beyond the bytes at hand", {0x00, 0x07, 0x01, 0x03, 'a', 0x00}},
      {"count above the tokens present", {0x00, 0x06, 0x02, 0x03, 'a', 0x00}},
      {"count below the tokens present", {0x00, 0x09, 0x01, 0x03, 'a', 0x00, 0x03, 'b', 0x00}},
      {"count without any token", {0x00, 0x03, 0x01}},
      {"length byte past the total", {0x00, 0x06, 0x01, 0x04, 'a', 0x00}},
      {"length byte zero", {0x00, 0x06, 0x01, 0x00, 'a', 0x00}},
      {"length byte one", {0x00, 0x06, 0x01, 0x01, 'a', 0x00}},
      {"empty token", {0x00, 0x05, 0x01, 0x02, 0x00}},
      {"token without its NUL", {0x00, 0x06, 0x01, 0x03, 'a', 'b'}},
      {"NUL inside a token", {0x00, 0x07, 0x01, 0x04, 'a', 0x00, 0x00}},
      {"separator inside a token", {0x00, 0x08, 0x01, 0x05, 'x', '.', 'y', 0x00}},
      {"separator as a whole token", {0x00, 0x0a, 0x02, 0x03, 'a', 0x00, 0x03, '.', 0x00}},
      {"total above the last token", {0x00, 0x07, 0x01, 0x03, 'a', 0x00, 0x00}},
      {"total inside the last token", {0x00, 0x05, 0x01, 0x03, 'a', 0x00}},
      {"huge total", {0xff, 0xff, 0x01, 0x03, 'a', 0x00}},
  };
  for (const auto &c : bad) {
    EXPECT_EQ(-1, subjValidate(c.bytes.data(), c.bytes.size())) << c.what;
  }
  EXPECT_EQ(-1, subjValidate(nullptr, 10));

  Bytes good = FromString("HI.World").bytes;
  EXPECT_EQ(14, subjValidate(good.data(), good.size()));
  good.push_back(0x55);  // trailing bytes of the carrier are not the subject's
  EXPECT_EQ(14, subjValidate(good.data(), good.size()));
  // One byte short of the 14 that the header claims.
  EXPECT_EQ(-1, subjValidate(good.data(), 13));
  uint8_t empty[3] = {0x00, 0x03, 0x00};
  EXPECT_EQ(3, subjValidate(empty, 3));
}

// What validates is safe for every operation, including the longest forms.
TEST(Subject, OperationsOnValidatedInput) {
  const std::string texts[] = {"HI.World", Repeat("x", 102), Repeat(std::string(253, 'q'), 3), "*.>"};
  for (const std::string &text : texts) {
    Bytes s = FromString(text).bytes;
    ASSERT_EQ(static_cast<int32_t>(s.size()), subjValidate(s.data(), s.size()));
    EXPECT_EQ(text, ToString(s));
    int32_t n = subjNumTokens(s.data());
    for (int32_t i = 1; i <= n; i++) ASSERT_NE(nullptr, subjFindToken(s.data(), i));
    while (subjNumTokens(s.data()) > 0) {
      int32_t length = subjRemoveLastToken(s.data());
      // Passing the new length as the bytes at hand means that the header must agree with it
      // exactly after each removal, down to the empty subject of 3 bytes.
      ASSERT_EQ(length, subjValidate(s.data(), length));
    }
  }
}

// Seeded mutations of valid subjects: what the validator accepts converts
// to text and back to the same bytes; what it refuses is never touched.
TEST(Subject, MutatedSubjectsValidateOnlyWhenConsistent) {
  // The last seed has 3 + 255 + 3 = 261 bytes and is the only one whose total needs the high byte.
  const Bytes seeds[] = {FromString("HI.World").bytes, FromString("_ZP.INFO.SYSTEM.LISTEN.START.>").bytes,
                         FromString(Repeat("ab", 40)).bytes, FromString(std::string(253, 'k') + ".x").bytes};
  std::mt19937 rng(42);
  int accepted = 0;
  for (int round = 0; round < 20000; round++) {
    Bytes b = seeds[rng() % 4];
    // Makes one to three edits: a random byte, a byte moved by one, a cut, or an insertion.
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; edits--) {
      size_t at = rng() % b.size();
      switch (rng() % 4) {
        case 0: b[at] = static_cast<uint8_t>(rng()); break;
        case 1: b[at] = static_cast<uint8_t>(b[at] + (rng() % 2 ? 1 : -1)); break;
        case 2: b.resize(at); break;
        // Half of the inserted bytes are a separator or a NUL, which the validator must refuse
        // inside a token.
        default: b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>("zz.\0"[rng() % 4]));
      }
      // A cut at position 0 leaves nothing, and the next edit would then take a remainder by zero.
      if (b.empty()) b.push_back(0);
    }
    int32_t length = subjValidate(b.data(), b.size());
    if (length < 0) continue;
    accepted++;
    // Drops trailing bytes that do not belong to the subject, since the comparison below covers
    // the whole vector.
    b.resize(length);
    std::string text = ToString(b);
    // Text conversion has limits of its own; the rest must come back byte
    // for byte.
    if (text.empty() || length > SUBJ_TEXT_MAX_LENGTH || subjNumTokens(b.data()) > SUBJ_TEXT_MAX_TOKENS) continue;
    ASSERT_EQ(b, FromString(text).bytes) << "round " << round;
  }
  // Without this, a validator that refused everything would pass the test.
  EXPECT_GT(accepted, 100) << "the mutations should keep some subjects well formed";
}

}  // namespace
