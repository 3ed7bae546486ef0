// zprd's routing options: the neighbour specification and its subject
// lists, and the words of a parameter file.
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/zpd.h"
#include "foundation/subject.h"
#include "router/zprd_params.h"

namespace {

// A subject that can't be turned into text becomes "?", so a comparison fails readably instead of
// reading an unset buffer.
std::string text(const std::vector<unsigned char> &subject) {
  char out[SUBJ_TEXT_MAX_LENGTH];
  return subjToString(out, sizeof out, subject.data(), '.') ? out : "?";
}

std::vector<std::string> texts(const SubjectList &list) {
  std::vector<std::string> out;
  for (const auto &s : list) out.push_back(text(s));
  return out;
}

void freeList(RouterParams *list) {
  while (list != nullptr) {
    RouterParams *next = list->next;
    delete list;
    list = next;
  }
}

// Takes the words by value because argv needs writable characters that last for the call. The
// result is the index of the last word the parser used, counting the option itself as 0.
int parse(std::vector<std::string> words, RouterParams **list) {
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  return ParseNeighbor(static_cast<int>(argv.size()), argv.data(), list);
}

TEST(ZprdParams, NeighbourSpecificationAndLists) {
  RouterParams *list = nullptr;
  // Nine words, and the answer is 7: "-proxy" at index 7 is the last one used, and "-permanent" at
  // index 8 is left to the caller.
  EXPECT_EQ(7, parse({"-neighbor", "hostA:7500:le0", "-import", "A.>", "B.*", "-export", "X.Y",
                      "-proxy", "-permanent"},
                     &list));
  ASSERT_NE(nullptr, list);
  EXPECT_EQ("hostA", list->host);
  EXPECT_TRUE(list->hasService && list->hasNetwork);
  EXPECT_EQ("7500", list->service);
  EXPECT_EQ("le0", list->network);
  EXPECT_EQ((std::vector<std::string>{"A.>", "B.*"}), texts(list->importList));
  EXPECT_EQ((std::vector<std::string>{"X.Y"}), texts(list->exportList));
  EXPECT_TRUE(list->exchangeList.empty());
  EXPECT_TRUE(list->proxy);

  struct Case {
    const char *spec;
    const char *host;
    const char *service;  // null: none
    const char *network;
  } cases[] = {{"h", "h", nullptr, nullptr},
               {"h:", "h", nullptr, nullptr},
               {"h:s", "h", "s", nullptr},
               {"h::n", "h", "", "n"},
               {"h:s:n:ignored", "h", "s", "n"},
               {"-odd", "-odd", nullptr, nullptr}};
  // An empty service counts only when another colon follows: "h:" has none, while "h::n" has an
  // empty one and network "n". A fourth part is dropped, and the word after -neighbor is the host
  // even if it starts with a dash.
  for (const Case &c : cases) {
    RouterParams *l = nullptr;
    EXPECT_EQ(2, parse({"-neighbor", c.spec, "S.T"}, &l)) << c.spec;
    EXPECT_EQ(c.host, l->host) << c.spec;
    EXPECT_EQ(c.service != nullptr, l->hasService) << c.spec;
    if (c.service) {
      EXPECT_EQ(c.service, l->service) << c.spec;
    }
    EXPECT_EQ(c.network != nullptr, l->hasNetwork) << c.spec;
    if (c.network) {
      EXPECT_EQ(c.network, l->network) << c.spec;
    }
    // A subject with no list option before it goes to the exchange list.
    EXPECT_EQ((std::vector<std::string>{"S.T"}), texts(l->exchangeList));
    delete l;
  }
  // Newest first.
  EXPECT_EQ(1, parse({"-neighbor", "second"}, &list));
  EXPECT_EQ("second", list->host);
  EXPECT_EQ("hostA", list->next->host);
  // The one call frees both entries, since "second" links to "hostA".
  freeList(list);
}

TEST(ZprdParams, AllNeighboursOnce) {
  RouterParams *list = nullptr;
  EXPECT_EQ(0, parse({"-all-neighbors", "-permanent"}, &list));
  EXPECT_NE(nullptr, zpd.zprdGlobalParams);  // made, with nothing in it
  // Cleared so that the next -all-neighbors is again the first one.
  delete zpd.zprdGlobalParams;
  zpd.zprdGlobalParams = nullptr;
  // Stops at index 2: "-fixed" is accepted with no subjects after it, and "-neighbor" begins an
  // option of its own, so list stays null.
  EXPECT_EQ(2, parse({"-all-neighbors", "A.>", "-fixed", "-neighbor", "h"}, &list));
  EXPECT_EQ(nullptr, list);
  ASSERT_NE(nullptr, zpd.zprdGlobalParams);
  EXPECT_EQ((std::vector<std::string>{"A.>"}), texts(zpd.zprdGlobalParams->exchangeList));
  testing::internal::CaptureStderr();
  // The parameters from the call above still exist, which makes this one too late even though no
  // neighbour was parsed. The 0 shows that "B.>" was not used.
  EXPECT_EQ(0, parse({"-all-neighbors", "B.>"}, &list));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                   ": -all-neighbors must be the first routing parameter.\n"));
  EXPECT_EQ(nullptr, list);
  freeList(list);
  delete zpd.zprdGlobalParams;
  zpd.zprdGlobalParams = nullptr;
}

TEST(ZprdParams, ParameterFileWords) {
  std::string longWord(200, 'w');
  // In order: every kind of white space, quotes in the middle of a word, one quote kind inside the
  // other, a word longer than the buffer, and a quote that the end of the file closes.
  std::string content = " \t\v\f\r\n-neighbor\nab\"c d\"e 'x\"y' " + longWord + " \"open quote runs\n on";
  FILE *file = tmpfile();
  fputs(content.c_str(), file);
  rewind(file);
  std::vector<std::string> words;
  // Room for 127 characters and the null. The 200 letters come back as 127, and the other 73 are
  // dropped rather than returned as a second word.
  char buf[128];
  while (ReadParamWord(file, buf, sizeof buf)) words.emplace_back(buf);
  fclose(file);
  EXPECT_EQ((std::vector<std::string>{"-neighbor", "abc de", "x\"y", std::string(127, 'w'),
                                      "open quote runs\n on"}),
            words);
}

}  // namespace
