// The result texts, verbatim, through each of the four text functions.
#include <gtest/gtest.h>

#include <string>

#include "zephyl/zperr.h"

namespace {

// One result code paired with the exact text expected for it. The msg column serves two functions,
// so a row can only pass if zpmsg_ErrorText and zpadv_ErrorText agree on that code.
struct TextCase {
  int32_t code;
  const char *zp;   // zp_ErrorText
  const char *msg;  // zpmsg_ErrorText and zpadv_ErrorText
  const char *evm;  // zpevm_ErrorText
};

// The same number means different things per function: 2 is a session handle for zp_ErrorText but
// an event id for zpevm_ErrorText. A code without a text gives an empty string, except from
// zpevm_ErrorText, which says "Unknown error." Rows such as -1, 12, 27 and the two int32_t
// extremes probe outside the known codes.
const TextCase kCases[] = {
    {-1, "", "", "Unknown error."},
    {0, "None", "None", "No error"},
    {1, "Initialization failed", "Initialization failed", "Initialization failed"},
    {2, "An invalid session handle was encountered", "An invalid session handle was encountered",
     "An event id was invalid"},
    {3, "An invalid argument was encountered", "An invalid argument was encountered",
     "A source for an I/O event was not a valid file descriptor"},
    {4, "A version mismatch was encountered", "A version mismatch was encountered",
     "The condition for an I/O event was not valid"},
    {5, "", "", "The callback procedure was not valid"},
    {6, "", "", "The signal for a signal event was not valid"},
    {7, "", "", "The interval for a timer event was not valid"},
    {8, "", "Insufficient memory for the operation", "Memory allocation failed"},
    {9, "", "The name provided is not valid",
     "The underlying operating system cannot support the operation"},
    {10, "", "The data provided is invalid", "The event manager was not properly initialized"},
    {11, "", "The specified field was not found", "Unknown error."},
    {12, "", "", "Unknown error."},
    {15, "", "", "Unknown error."},
    {16, "Requested service was not found", "", "Unknown error."},
    {17, "Requested network was not found", "", "Unknown error."},
    {18, "Requested daemon was not found", "", "Unknown error."},
    {19, "Unable to determine the user id running this process", "", "Unknown error."},
    {20, "Unable to allocate enough memory", "", "Unknown error."},
    {21, "The specified subject is not valid", "", "Unknown error."},
    {22, "The demon is not connected", "", "Unknown error."},
    {23, "The listen identifier is invalid", "", "Unknown error."},
    {24, "Unable to determine this host's name (gethostname failed.)", "", "Unknown error."},
    {25, "Unable to determine this host's IP address (gethostbyname failed).", "",
     "Unknown error."},
    {26, "Unable to determine this host's IP address.", "", "Unknown error."},
    {27, "", "", "Unknown error."},
    {INT32_MIN, "", "", "Unknown error."},
    {INT32_MAX, "", "", "Unknown error."},
};

TEST(ErrorText, EveryTableVerbatim) {
  for (const TextCase &c : kCases) {
    // The rows share the same four assertions, so the trace is what tells which code failed.
    SCOPED_TRACE(c.code);
    // The first argument is null throughout, so the texts must be available without a session.
    EXPECT_STREQ(zp_ErrorText(nullptr, c.code), c.zp);
    EXPECT_STREQ(zpmsg_ErrorText(nullptr, c.code), c.msg);
    EXPECT_STREQ(zpadv_ErrorText(nullptr, c.code), c.msg);
    EXPECT_STREQ(zpevm_ErrorText(nullptr, c.code), c.evm);
  }
}

// The table above uses bare numbers and would not notice a renumbered constant. These checks tie
// three named constants to their texts.
TEST(ErrorText, CodeNamesMatchTheirTexts) {
  EXPECT_STREQ(zpmsg_ErrorText(nullptr, ZP_FIELD_NOT_FOUND), "The specified field was not found");
  // Code 25 has nearly the same text with "(gethostbyname failed)" added, so an off-by-one
  // constant fails here.
  EXPECT_STREQ(zp_ErrorText(nullptr, ZP_NO_HOST_ADDRESS),
               "Unable to determine this host's IP address.");
  EXPECT_STREQ(zpevm_ErrorText(nullptr, ZPEVM_NOT_INITIALIZED),
               "The event manager was not properly initialized");
}

}  // namespace
