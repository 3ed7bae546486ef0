// The pace of data-loss advisories: what leaves at once, what is held and
// summed, and what leaves in the intervals after.
#include "daemon/dataloss.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Drives a DataLossPacer through scripted events and checks which advisories leave at once and
// which wait. Admit answers true when the caller may send right away and false when the loss is
// held. NextInterval starts a new interval and returns the held advisories due in it. No clock is
// involved: calling NextInterval is what makes time pass.
const char kIn[] = "DATALOSS.INBOUND.BCAST";
const char kPtp[] = "DATALOSS.OUTBOUND.PTP";

// Flattens an advisory to name/host/lost, so a failed comparison prints readable text such as
// DATALOSS.INBOUND.BCAST/2/35.
std::string Text(const DataLossPacer::Advisory &a) {
  return std::string(a.name) + "/" + std::to_string(a.host) + "/" + std::to_string(a.lost);
}

std::vector<std::string> Texts(const std::vector<DataLossPacer::Advisory> &all) {
  std::vector<std::string> out;
  for (const auto &a : all) out.push_back(Text(a));
  return out;
}

TEST(DataLossPacer, IsolatedEventsLeaveAtOnce) {
  DataLossPacer pacer;
  EXPECT_TRUE(pacer.idle());
  EXPECT_TRUE(pacer.Admit(kIn, 2, 3));
  EXPECT_TRUE(pacer.Admit(kPtp, 2, 0)) << "another name of the same host";
  EXPECT_TRUE(pacer.Admit(kIn, 3, 1)) << "the same name of another host";
  EXPECT_FALSE(pacer.idle());
  EXPECT_TRUE(pacer.NextInterval().empty());
  EXPECT_TRUE(pacer.NextInterval().empty());
  EXPECT_TRUE(pacer.idle());
  EXPECT_TRUE(pacer.Admit(kIn, 2, 3)) << "a later interval lets the same one out again";
}

TEST(DataLossPacer, RepeatsOfOneHostAreSummedIntoTheNextInterval) {
  DataLossPacer pacer;
  EXPECT_TRUE(pacer.Admit(kIn, 2, 10));
  // The first 10 has already left, so the held sum is 10 + 20 + 0 + 5 = 35.
  for (uint32_t lost : {10u, 20u, 0u, 5u}) EXPECT_FALSE(pacer.Admit(kIn, 2, lost));
  EXPECT_TRUE(pacer.Admit(kPtp, 9, 0)) << "another host is not held for this one";
  EXPECT_EQ(Texts(pacer.NextInterval()), std::vector<std::string>{"DATALOSS.INBOUND.BCAST/2/35"});
  // A summed advisory leaving through NextInterval uses up this interval for its name and host,
  // just as one let out by Admit does.
  EXPECT_FALSE(pacer.Admit(kIn, 2, 1)) << "left in this interval already";
  EXPECT_EQ(Texts(pacer.NextInterval()), std::vector<std::string>{"DATALOSS.INBOUND.BCAST/2/1"});
  EXPECT_TRUE(pacer.NextInterval().empty());
  EXPECT_TRUE(pacer.idle());
}

TEST(DataLossPacer, ManyHostsLeaveAHandfulPerIntervalOldestFirst) {
  DataLossPacer pacer;
  const uint32_t hosts = 1000;
  uint32_t atOnce = 0;
  for (int round = 0; round < 3; ++round)
    for (uint32_t h = 1; h <= hosts; ++h) atOnce += pacer.Admit(kPtp, h, 0);
  EXPECT_EQ(atOnce, DataLossPacer::kPerInterval);
  ASSERT_EQ(DataLossPacer::kPerInterval, 5u);
  std::vector<uint32_t> order;
  size_t intervals = 0;
  while (!pacer.idle()) {
    auto leaving = pacer.NextInterval();
    ASSERT_LE(leaving.size(), 5u);
    for (const auto &a : leaving) order.push_back(a.host);
    ++intervals;
  }
  // Each host once, its repeats folded in: first those held from the first
  // round, then the five that left at once and repeated in this interval.
  ASSERT_EQ(order.size(), hosts);
  // Hosts 6 to 1000 come first, at indexes 0 to 994; index 995 gives host 1 and index 999 host 5.
  for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i < hosts - 5 ? i + 6 : i - 994);
  EXPECT_EQ(intervals, hosts / 5 + 1) << "the last interval only finds the pacer idle";
}

TEST(DataLossPacer, LostStopsAtTheLargestSignedNumber) {
  DataLossPacer pacer;
  EXPECT_TRUE(pacer.Admit(kIn, 2, 1));
  // The 1 above left at once. The two held counts would add up to 0xffffffe0, so the sum has to
  // stop at 0x7fffffff instead of turning negative when read as signed.
  EXPECT_FALSE(pacer.Admit(kIn, 2, 0x7ffffff0));
  EXPECT_FALSE(pacer.Admit(kIn, 2, 0x7ffffff0));
  EXPECT_FALSE(pacer.Admit(kIn, 2, 0x80000001)) << "a negative count adds nothing";
  auto leaving = pacer.NextInterval();
  ASSERT_EQ(leaving.size(), 1u);
  EXPECT_EQ(leaving[0].lost, 0x7fffffffu);
}

}  // namespace
