/*
 * Checks that a record ended during a call-out is freed once, when the outermost scope around it
 * closes. reclaimEnd answers true only when its caller has to free the record; inside a scope that
 * duty passes to the scope's callback.
 */
#include "foundation/reclaim.h"

#include <gtest/gtest.h>

namespace {

struct Record {
  Reclaim reclaim;
  int *freed;
};

void freeRecord(Record *r) {
  ++*r->freed;
  delete r;
}

// Ends the record when asked, from inside a call-out.
void callOut(Record *r, bool end) {
  if (end && reclaimEnd(r->reclaim)) freeRecord(r);
}

TEST(Reclaim, EndedOutsideAnyCallIsFreedAtOnce) {
  int freed = 0;
  auto *r = new Record{{}, &freed};
  EXPECT_TRUE(reclaimEnd(r->reclaim));
  freeRecord(r);
  EXPECT_EQ(freed, 1);
}

TEST(Reclaim, EndedInsideNestedCallsIsFreedOnceByTheOutermost) {
  int freed = 0;
  auto *r = new Record{{}, &freed};
  {
    ReclaimScope outer(r->reclaim, [r] { freeRecord(r); });
    {
      ReclaimScope inner(r->reclaim, [r] { freeRecord(r); });
      callOut(r, true);
      callOut(r, true);  // a second end is a no-op
      EXPECT_FALSE(inner.alive());
    }
    // The inner scope has closed, but the outer one still uses the record.
    EXPECT_EQ(freed, 0);
    EXPECT_FALSE(outer.alive());
  }
  EXPECT_EQ(freed, 1);
}

TEST(Reclaim, ScopeWithoutEndFreesNothing) {
  int freed = 0;
  auto *r = new Record{{}, &freed};
  {
    ReclaimScope scope(r->reclaim, [r] { freeRecord(r); });
    callOut(r, false);
    EXPECT_TRUE(scope.alive());
  }
  EXPECT_EQ(freed, 0);
  // Deletes directly, since freeRecord would add to freed.
  delete r;
}

}  // namespace
