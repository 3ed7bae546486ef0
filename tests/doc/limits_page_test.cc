// doc/limits.md names each bound as `NAME` = value: every value must be the
// constant's, and every name on the page one that this table knows, so the
// page cannot drift from the code unseen.
#include <gtest/gtest.h>

#include <cinttypes>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "client/session.h"
#include "daemon/limits.h"
#include "lumo/lumo_format.h"
#include "lumo/lumo_limits.h"
#include "router/route_limits.h"

namespace {

// 2500 -> "2,500".
std::string count(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); i++) {
    // A comma goes before a digit when the digits still to come, itself included, make whole
    // groups of three. For 100000 that holds at i = 3, giving "100,000"; it also holds at i = 0,
    // where the first test keeps a comma from leading the number.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// A whole number of MiB or KiB.
std::string bytes(uint64_t n) {
  // MiB is tried first, so the page has to use the larger unit wherever it divides evenly: 2097152
  // must read "2 MiB", while 1572864 becomes "1,536 KiB".
  if (n % (1u << 20) == 0) return count(n >> 20) + " MiB";
  // A remainder is reported instead of being silently shifted away. It has to be EXPECT, since
  // ASSERT returns without a value and does not compile in a function that returns a string.
  EXPECT_EQ(0u, n % 1024) << n;
  return count(n >> 10) + " KiB";
}

std::string seconds(uint64_t n) { return count(n) + " s"; }

std::string ms(uint64_t n) {
  // Without this check 1500 would quietly become "1 s".
  EXPECT_EQ(0u, n % 1000) << n;
  return seconds(n / 1000);
}

const std::map<std::string, std::string> &constants() {
  // Built on the first call and then shared. The caller compares an iterator from one call with
  // end() from another, which is valid only because both come from this same map.
  static const std::map<std::string, std::string> table = {
      {"ZPD_CLIENT_ENQUEUE_LIMIT", count(ZPD_CLIENT_ENQUEUE_LIMIT) + " messages"},
      {"ZPD_CLIENT_OVER_LIMIT_MS", ms(ZPD_CLIENT_OVER_LIMIT_MS)},
      {"ZPD_CLIENT_QUEUE_BYTES", bytes(ZPD_CLIENT_QUEUE_BYTES)},
      {"ZPD_ALL_CLIENTS_QUEUE_BYTES", bytes(ZPD_ALL_CLIENTS_QUEUE_BYTES)},
      {"ZPD_ALL_CLIENTS_CUT_BYTES", bytes(ZPD_ALL_CLIENTS_CUT_BYTES)},
      {"ZPD_ASSEMBLY_BYTES", bytes(ZPD_ASSEMBLY_BYTES)},
      {"ZPD_SESSION_LIMIT", count(ZPD_SESSION_LIMIT)},
      {"ZPD_HOST_LIMIT", count(ZPD_HOST_LIMIT)},
      {"ZPD_OUTBOX_BYTES", bytes(ZPD_OUTBOX_BYTES)},
      {"ZPD_DATALOSS_PER_SECOND", count(ZPD_DATALOSS_PER_SECOND) + " a second"},
      {"QUERY_BUDGET_TOTAL", bytes(QUERY_BUDGET_TOTAL)},
      {"QUERY_BUDGET_HOST", bytes(QUERY_BUDGET_HOST)},
      {"QUERY_HOST_RATE", bytes(QUERY_HOST_RATE) + " a second"},
      {"LUMO_MAX_MESSAGE", count(LUMO_MAX_MESSAGE) + " bytes"},
      {"LUMO_HOST_LIMIT_DEFAULT", count(LUMO_HOST_LIMIT_DEFAULT)},
      {"LUMO_HOST_SILENCE_MIN", seconds(LUMO_HOST_SILENCE_MIN)},
      {"LUMO_REASSEMBLY_HOST_DEFAULT", bytes(LUMO_REASSEMBLY_HOST_DEFAULT)},
      {"LUMO_REASSEMBLY_TOTAL_DEFAULT", bytes(LUMO_REASSEMBLY_TOTAL_DEFAULT)},
      {"LUMO_REASSEMBLY_STALL_SECONDS", seconds(LUMO_REASSEMBLY_STALL_SECONDS)},
      {"LUMO_STALL_LOOK_MS", ms(LUMO_STALL_LOOK_MS)},
      {"LUMO_RESEND_FLOOR", bytes(LUMO_RESEND_FLOOR)},
      {"LUMO_REJECTS_PER_SECOND", count(LUMO_REJECTS_PER_SECOND) + " a second"},
      {"LUMO_JUMP_CONFIRM_SECONDS", seconds(LUMO_JUMP_CONFIRM_SECONDS)},
      {"LUMO_JUMP_FORGET_SECONDS", seconds(LUMO_JUMP_FORGET_SECONDS)},
      {"LUMO_JUMP_STAND_SECONDS", seconds(LUMO_JUMP_STAND_SECONDS)},
      {"LUMO_RESTART_CONFIRM_SECONDS", seconds(LUMO_RESTART_CONFIRM_SECONDS)},
      {"RT_ALIVE_INTERVAL_MS", ms(RT_ALIVE_INTERVAL_MS)},
      {"RT_DEAD_INTERVAL_MS", ms(RT_DEAD_INTERVAL_MS)},
      {"RT_ROUTE_SUB_ALIVES", count(RT_ROUTE_SUB_ALIVES)},
      {"RT_ROUTE_STEP_MAX", count(RT_ROUTE_STEP_MAX)},
      {"RT_ROUTE_BEHIND_MAX", count(RT_ROUTE_BEHIND_MAX)},
      {"RT_ROUTE_SOURCES_MAX", count(RT_ROUTE_SOURCES_MAX)},
      {"RT_ROUTE_SUBS_MAX", count(RT_ROUTE_SUBS_MAX)},
      {"kSendQueueLimit", count(zpc::kSendQueueLimit) + " messages"},
      {"kSendQueueBytes", bytes(zpc::kSendQueueBytes)},
      {"kSendWaitMs", ms(zpc::kSendWaitMs)},
  };
  return table;
}

std::string page() {
  // If the file can't be opened, nothing is copied and the result is an empty string, which the
  // test rejects before it searches.
  std::ifstream in(ZP_LIMITS_PAGE);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LimitsPage, EveryBoundNamedOnThePageHasItsConstantsValue) {
  const std::string text = page();
  ASSERT_FALSE(text.empty()) << ZP_LIMITS_PAGE;
  std::map<std::string, int> seen;
  // The mark begins with the backtick that closes the name. In "`NAME` = 5" it is found at 5, the
  // opening backtick at 0, and the four characters between them are the name.
  const std::string mark = "` = ";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    size_t open = text.rfind('`', at - 1);
    ASSERT_NE(std::string::npos, open);
    std::string name = text.substr(open + 1, at - open - 1);
    auto known = constants().find(name);
    if (known == constants().end()) {
      ADD_FAILURE() << "the page names " << name << ", which no constant here backs";
      // Going on after an unknown name lets one run list every stray name.
      continue;
    }
    // Counted before the value is compared, so a wrong value is not reported as a missing name
    // too.
    seen[name]++;
    // Only as many characters as the expected text has are compared, so a sentence may run on
    // after the value.
    std::string value = text.substr(at + mark.size(), known->second.size());
    EXPECT_EQ(known->second, value) << name;
  }
  // Looking up a name that was not met creates a count of 0, so a bound left off the page fails
  // here just as one stated twice does.
  for (const auto &[name, value] : constants())
    EXPECT_EQ(1, seen[name]) << name << " (" << value << ") should be on the page once";
}

}  // namespace
