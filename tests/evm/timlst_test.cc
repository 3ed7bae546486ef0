/*
 * Checks the timer list's order, waits, ids and re-entrancy on a fake clock, so no test sleeps or
 * depends on real time. Add registers a named timer whose closure is its own record; CheckAt sets
 * the clock and runs one check, during which Fired logs the name and then runs the timer's action.
 * Expected results are therefore lists of names per check. Times are in milliseconds after the
 * fixture's start, while the clock itself counts microseconds.
 */
#include "evm/timlst.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Global because the clock function takes no argument that could lead to the fixture; SetUp resets
// it for each test.
int64_t fakeNow;  // microseconds
int64_t FakeClock() { return fakeNow; }

// A list on a clock that only moves when the test says so. Each timer gets a
// name and, optionally, an action to run inside its callback.
class TimerListTest : public ::testing::Test {
 protected:
  // The list holds a raw pointer to this record as its closure, so its address must not change.
  // That is why timers_ stores unique_ptrs: an action may add timers and make the vector
  // reallocate.
  struct Timer {
    TimerListTest *test;
    std::string name;
    std::function<void()> action;
    EvmEventId id = 0;
  };

  void SetUp() override {
    fakeNow = 1000000;
    timLst_SetClock(FakeClock);
    ASSERT_EQ(TIMLST_OK, timLst_Create(&list_, 256, 1000));
  }
  void TearDown() override {
    // Several tests end with timers still pending, so destroying a list that is not empty must
    // succeed too.
    EXPECT_EQ(TIMLST_OK, timLst_Destroy(list_));
    timLst_SetClock(nullptr);
  }

  static void Fired(Session *, void *closure, int32_t kind, EvmEventId id) {
    auto *timer = static_cast<Timer *>(closure);
    EXPECT_EQ(ZPEVM_TIMER, kind);
    EXPECT_EQ(timer->id, id);
    timer->test->fired_.push_back(timer->name);
    // Runs after the name is logged, so anything the action causes to fire would appear behind it.
    if (timer->action) timer->action();
  }

  Timer &Add(const std::string &name, uint32_t ms, bool repeating = false) {
    timers_.push_back(std::make_unique<Timer>(Timer{this, name, nullptr}));
    Timer &timer = *timers_.back();
    auto add = repeating ? timLst_AddRepeatingTimer : timLst_AddTimer;
    EXPECT_EQ(TIMLST_OK, add(&timer.id, list_, nullptr, ms, Fired, &timer));
    return timer;
  }

  // Moves the clock to ms after the start and checks; returns the names fired.
  std::vector<std::string> CheckAt(double ms) {
    // Counted from the start, not from the previous check: CheckAt(10.001) sets 1010001, one
    // microsecond past a 10 ms expiry.
    fakeNow = 1000000 + static_cast<int64_t>(ms * 1000);
    fired_.clear();
    // The status is dropped here; tests that care about it call the function directly.
    timLst_CheckTimers(list_, &wait_);
    return fired_;
  }

  int64_t WaitMicros() const { return wait_.tv_sec * 1000000LL + wait_.tv_usec; }

  TimLst *list_ = nullptr;
  std::vector<std::unique_ptr<Timer>> timers_;
  std::vector<std::string> fired_;
  struct timeval wait_ = {};
};

using Names = std::vector<std::string>;

TEST_F(TimerListTest, FiresInExpiryOrderAndEqualExpiriesInOrderAdded) {
  Add("a", 10);
  Add("b", 10);
  Add("early", 5);
  Add("c", 10);
  EXPECT_EQ(Names({"early", "a", "b", "c"}), CheckAt(11));
  EXPECT_EQ(TIMLST_NO_TIMERS, timLst_CheckTimers(list_, &wait_));
}

// The comparison is strict, so a wait of 0 can come back with nothing fired. A timer of 0 ms
// likewise needs the clock to move by at least a microsecond.
TEST_F(TimerListTest, TimerIsDueOnlyOnceTheClockHasPassedItsExpiry) {
  Add("t", 10);
  EXPECT_EQ(Names{}, CheckAt(10));  // expiry equals now: not yet
  EXPECT_EQ(0, WaitMicros());
  EXPECT_EQ(Names{"t"}, CheckAt(10.001));

  Add("zero", 0);
  EXPECT_EQ(Names{}, CheckAt(10.001));
  EXPECT_EQ(Names{"zero"}, CheckAt(10.002));
}

TEST_F(TimerListTest, WaitIsTheTimeToTheFirstExpiry) {
  Add("t", 1500);
  EXPECT_EQ(TIMLST_OK, timLst_TimeOfFirst(&wait_, list_));
  EXPECT_EQ(1, wait_.tv_sec);
  EXPECT_EQ(500000, wait_.tv_usec);
  EXPECT_EQ(Names{}, CheckAt(1000));
  EXPECT_EQ(500000, WaitMicros());
}

// Periods missed by a late check are not made up: the check at 150 gives one call and sets the
// next expiry to 150 + 100 = 250.
TEST_F(TimerListTest, RepeatingTimerRearmsFromTheCheckTimeUntilRemoved) {
  Timer &r = Add("r", 100, true);
  EXPECT_EQ(Names{"r"}, CheckAt(150));
  EXPECT_EQ(100000, WaitMicros());  // 250, not 200
  EXPECT_EQ(Names{}, CheckAt(249));
  EXPECT_EQ(Names{"r"}, CheckAt(251));
  EXPECT_EQ(TIMLST_OK, timLst_RemoveTimer(r.id));
  EXPECT_EQ(Names{}, CheckAt(1000));
}

TEST_F(TimerListTest, RepeatingTimerOfZeroFiresOnceAndEnds) {
  Timer &r = Add("r", 0, true);
  EXPECT_EQ(Names{"r"}, CheckAt(1));
  EXPECT_EQ(TIMLST_BAD_TIMER, timLst_RemoveTimer(r.id));
}

// Both resets count from the clock at 50, not from when the timers were added. The repeating one
// fires in the check at 251 and is next due at 251 + 200 = 451, hence the checks at 450 and 452.
TEST_F(TimerListTest, ResetMovesTheExpiryAndTheRepeatPeriod) {
  Timer &once = Add("once", 100);
  Timer &rep = Add("rep", 100, true);
  fakeNow += 50000;
  EXPECT_EQ(TIMLST_OK, timLst_ResetTimer(once.id, 10));  // now due at 60
  EXPECT_EQ(TIMLST_OK, timLst_ResetTimer(rep.id, 200));  // due at 250, then every 200
  EXPECT_EQ(Names{"once"}, CheckAt(61));
  EXPECT_EQ(Names{}, CheckAt(249));
  EXPECT_EQ(Names{"rep"}, CheckAt(251));
  EXPECT_EQ(Names{}, CheckAt(450));
  EXPECT_EQ(Names{"rep"}, CheckAt(452));
}

TEST_F(TimerListTest, CallbackRemovingALaterDueTimerPreventsItsCall) {
  Timer &first = Add("first", 1);
  Timer &second = Add("second", 1);
  // No status the test expects, so an action that did not run cannot pass for one that succeeded.
  int32_t removed = 99;
  first.action = [&] { removed = timLst_RemoveTimer(second.id); };
  EXPECT_EQ(Names{"first"}, CheckAt(2));
  EXPECT_EQ(TIMLST_OK, removed);
  EXPECT_EQ(TIMLST_BAD_TIMER, timLst_RemoveTimer(second.id));  // freed, id dead
}

// Once a check has found a timer due, an earlier callback can still remove it but no longer
// postpone it.
TEST_F(TimerListTest, CallbackCannotResetALaterDueTimerWhichStillFires) {
  Timer &first = Add("first", 1);
  Timer &second = Add("second", 1);
  int32_t reset = 99;
  first.action = [&] { reset = timLst_ResetTimer(second.id, 1000); };
  EXPECT_EQ(Names({"first", "second"}), CheckAt(2));
  EXPECT_EQ(TIMLST_BAD_TIMER, reset);
}

// Inside its own callback a one-shot timer can't be reset, yet removing it is accepted, even
// twice. The id is refused only after the callback has returned.
TEST_F(TimerListTest, OneShotCallbackRemovingItselfEndsItOnce) {
  Timer &self = Add("self", 1);
  std::vector<int32_t> results;
  self.action = [&] {
    results.push_back(timLst_ResetTimer(self.id, 5));
    results.push_back(timLst_RemoveTimer(self.id));
    results.push_back(timLst_RemoveTimer(self.id));
  };
  EXPECT_EQ(Names{"self"}, CheckAt(2));
  EXPECT_EQ(std::vector<int32_t>({TIMLST_BAD_TIMER, TIMLST_OK, TIMLST_OK}), results);
  EXPECT_EQ(TIMLST_BAD_TIMER, timLst_RemoveTimer(self.id));
}

// The clock stands at 11 during the callbacks, so the reset to 50 makes the timer due at 61:
// silent at 60, fired at 62.
TEST_F(TimerListTest, RepeatingCallbackMayResetOrRemoveItself) {
  Timer &reset = Add("reset", 10, true);
  Timer &gone = Add("gone", 10, true);
  reset.action = [&] { EXPECT_EQ(TIMLST_OK, timLst_ResetTimer(reset.id, 50)); };
  gone.action = [&] { EXPECT_EQ(TIMLST_OK, timLst_RemoveTimer(gone.id)); };
  EXPECT_EQ(Names({"reset", "gone"}), CheckAt(11));
  EXPECT_EQ(Names{}, CheckAt(60));
  EXPECT_EQ(Names{"reset"}, CheckAt(62));
  EXPECT_EQ(TIMLST_BAD_TIMER, timLst_RemoveTimer(gone.id));
}

// A reset to 0 turns a repeating timer into a one-shot one; from inside its
// own callback the timer is already back in the list and must stay alive
// there until it fires once more.
TEST_F(TimerListTest, RepeatingCallbackResettingItselfToZeroFiresOnceMore) {
  Timer &r = Add("r", 10, true);
  r.action = [&] { EXPECT_EQ(TIMLST_OK, timLst_ResetTimer(r.id, 0)); };
  EXPECT_EQ(Names{"r"}, CheckAt(11));
  // Otherwise the second call would reset the timer again.
  r.action = nullptr;
  EXPECT_EQ(TIMLST_OK, timLst_ResetTimer(r.id, 1));  // still live, waiting
  EXPECT_EQ(Names{"r"}, CheckAt(13));
  EXPECT_EQ(TIMLST_BAD_TIMER, timLst_RemoveTimer(r.id));  // ended as one-shot
}

TEST_F(TimerListTest, TimerAddedDuringACheckFiresOnlyInALaterCheck) {
  Timer &adder = Add("adder", 1);
  adder.action = [&] { Add("added", 0); };
  EXPECT_EQ(Names{"adder"}, CheckAt(2));
  EXPECT_EQ(Names{"added"}, CheckAt(3));
}

// The nested check still reports the wait to the first timer not yet due, 50 - 2 = 48 ms. "later"
// is left to the outer check, which calls it once.
TEST_F(TimerListTest, CheckFromInsideACallbackFiresNothing) {
  Timer &outer = Add("outer", 1);
  Add("later", 1);
  Add("waiting", 50);
  int64_t nestedWait = -1;
  outer.action = [&] {
    struct timeval wait;
    EXPECT_EQ(TIMLST_OK, timLst_CheckTimers(list_, &wait));
    nestedWait = wait.tv_sec * 1000000LL + wait.tv_usec;
  };
  EXPECT_EQ(Names({"outer", "later"}), CheckAt(2));
  EXPECT_EQ(48000, nestedWait);
}

TEST_F(TimerListTest, IdsOfEndedTimersAreRefusedAndNeverReused) {
  Timer &a = Add("a", 10);
  EvmEventId old = a.id;
  EXPECT_EQ(TIMLST_OK, timLst_RemoveTimer(old));
  Timer &b = Add("b", 10);  // likely the same memory
  EXPECT_NE(old, b.id);
  EXPECT_EQ(TIMLST_BAD_TIMER, timLst_RemoveTimer(old));
  EXPECT_EQ(TIMLST_BAD_TIMER, timLst_ResetTimer(old, 1));
  EXPECT_EQ(Names{"b"}, CheckAt(11));
  EXPECT_EQ(TIMLST_BAD_TIMER, timLst_ResetTimer(b.id, 1));
}

// With several arguments bad at once, the code returned shows which is tested first: the id
// pointer, then the list, then the callback.
TEST_F(TimerListTest, RefusesBadArgumentsInTheirOrder) {
  EvmEventId id = 0;
  EXPECT_EQ(TIMLST_BAD_TIMER, timLst_AddTimer(nullptr, nullptr, nullptr, 1, nullptr, nullptr));
  EXPECT_EQ(TIMLST_BAD_LIST, timLst_AddTimer(&id, nullptr, nullptr, 1, nullptr, nullptr));
  EXPECT_EQ(TIMLST_BAD_PROC, timLst_AddTimer(&id, list_, nullptr, 1, nullptr, nullptr));
  EXPECT_EQ(TIMLST_BAD_TIMER, timLst_RemoveTimer(0));
  EXPECT_EQ(TIMLST_BAD_TIMER, timLst_ResetTimer(0, 1));
  EXPECT_EQ(TIMLST_BAD_LIST, timLst_Create(nullptr, 4, 1000));
  EXPECT_EQ(TIMLST_BAD_LIST, timLst_CheckTimers(nullptr, &wait_));
}

// The 7 and 8 are markers that must survive; after TIMLST_NO_TIMERS a caller can't take the wait
// as freshly set.
TEST_F(TimerListTest, EmptyListLeavesTheWaitAlone) {
  wait_ = {7, 8};
  EXPECT_EQ(TIMLST_NO_TIMERS, timLst_CheckTimers(list_, &wait_));
  EXPECT_EQ(TIMLST_NO_TIMERS, timLst_TimeOfFirst(&wait_, list_));
  EXPECT_EQ(7, wait_.tv_sec);
  EXPECT_EQ(8, wait_.tv_usec);
}

// Expiries fall from 1000 to 744, so each new timer goes ahead of all the others. The 257th
// exceeds the capacity of 256, which grows to 256 + 128 = 384.
TEST_F(TimerListTest, GrowsByHalfAndKeepsOrder) {
  for (int i = 0; i < 257; i++) Add(std::to_string(i), 1000 - i);
  EXPECT_EQ(384, timLst_Capacity(list_));
  Names fired = CheckAt(2000);
  ASSERT_EQ(257u, fired.size());
  EXPECT_EQ("256", fired.front());
  EXPECT_EQ("0", fired.back());
}

struct UpdateLog {
  std::vector<int64_t> waits;  // -1 for "list empty"
  // The wait is reduced to a number during the call, so the log keeps no pointer to the list's
  // timeval.
  static void Record(void *argument, TimLst *, const struct timeval *wait) {
    static_cast<UpdateLog *>(argument)->waits.push_back(
        wait == nullptr ? -1 : wait->tv_sec * 1000000LL + wait->tv_usec);
  }
};

TEST_F(TimerListTest, UpdateProcHearsOfEveryChangeOfTheFirstExpiry) {
  UpdateLog log;
  ASSERT_EQ(TIMLST_OK, timLst_SetUpdateProc(list_, UpdateLog::Record, &log));
  Timer &first = Add("first", 100);
  Add("behind", 200);  // not first: no call
  Timer &front = Add("front", 50);
  EXPECT_EQ(std::vector<int64_t>({100000, 50000}), log.waits);
  log.waits.clear();
  EXPECT_EQ(TIMLST_OK, timLst_RemoveTimer(front.id));
  EXPECT_EQ(TIMLST_OK, timLst_RemoveTimer(first.id));
  EXPECT_EQ(std::vector<int64_t>({100000, 200000}), log.waits);
  log.waits.clear();
  CheckAt(300);
  EXPECT_EQ(std::vector<int64_t>{}, log.waits);  // nothing left: no wait to report
  Timer &only = Add("only", 10);
  // Drops the report caused by adding the timer, leaving only the one from its removal.
  log.waits.clear();
  EXPECT_EQ(TIMLST_OK, timLst_RemoveTimer(only.id));
  EXPECT_EQ(std::vector<int64_t>({-1}), log.waits);
}

}  // namespace
