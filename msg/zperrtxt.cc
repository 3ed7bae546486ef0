// Fixed texts of the result codes. The tables are indexed by code; a code
// outside a table has no text there, so each public function tries the table
// shared by sessions, messages and advisories first, then its own.
#include "zephyl/zperr.h"

#include <cstddef>

namespace {

// Takes the table by reference so that N is its real length and the range grows with the entries.
// A table of 5 answers for first to first + 4; other codes give NULL.
template <size_t N>
const char *lookup(const char *const (&table)[N], int32_t first, int32_t code) {
  if (code < first || code - first >= static_cast<int32_t>(N)) return nullptr;
  return table[code - first];
}

// Position is meaning: entries follow consecutive codes from ZP_OK, so an insertion in the middle
// shifts all later texts.
const char *const kCommon[] = {
    "None",
    "Initialization failed",
    "An invalid session handle was encountered",
    "An invalid argument was encountered",
    "A version mismatch was encountered",
};

const char *const kMsg[] = {
    "Insufficient memory for the operation",
    "The name provided is not valid",
    "The data provided is invalid",
    "The specified field was not found",
};

// Starts at ZP_SERVICE_NOT_FOUND, the first code passed to lookup.
const char *const kSession[] = {
    "Requested service was not found",
    "Requested network was not found",
    "Requested daemon was not found",
    "Unable to determine the user id running this process",
    "Unable to allocate enough memory",
    "The specified subject is not valid",
    "The demon is not connected",
    "The listen identifier is invalid",
    "Unable to determine this host's name (gethostname failed.)",
    "Unable to determine this host's IP address (gethostbyname failed).",
    "Unable to determine this host's IP address.",
};

// A numbering of its own from ZPEVM_OK, so the same position may mean something else than in
// kCommon.
const char *const kEvm[] = {
    "No error",
    "Initialization failed",
    "An event id was invalid",
    "A source for an I/O event was not a valid file descriptor",
    "The condition for an I/O event was not valid",
    "The callback procedure was not valid",
    "The signal for a signal event was not valid",
    "The interval for a timer event was not valid",
    "Memory allocation failed",
    "The underlying operating system cannot support the operation",
    "The event manager was not properly initialized",
};

const char *commonErrorText(int32_t code) { return lookup(kCommon, ZP_OK, code); }
const char *commonMsgErrorText(int32_t code) { return lookup(kMsg, ZP_NO_SPACE, code); }

// Turns the NULL of a failed lookup into a printable text, so callers of the public functions
// never receive NULL.
const char *orElse(const char *text, const char *fallback) { return text ? text : fallback; }

}  // namespace

extern "C" {

// The session is not used, so a text can be had without one. The result is a constant that the
// caller must not free.
const char *zp_ErrorText(Session *, int32_t code) {
  const char *text = commonErrorText(code);
  return orElse(text ? text : lookup(kSession, ZP_SERVICE_NOT_FOUND, code), "");
}

const char *zpmsg_ErrorText(Session *, int32_t code) {
  const char *text = commonErrorText(code);
  return orElse(text ? text : commonMsgErrorText(code), "");
}

// Advisories have no table of their own; they report the codes of the message functions they are
// built on.
const char *zpadv_ErrorText(Session *session, int32_t code) {
  return zpmsg_ErrorText(session, code);
}

// Does not try the common table, since event codes are counted separately. An unknown code gives a
// visible text here, where the other functions give an empty one.
const char *zpevm_ErrorText(Session *, int32_t code) {
  return orElse(lookup(kEvm, ZPEVM_OK, code), "Unknown error.");
}

}  // extern "C"
