// The process-wide state, the fatal errors, diagnostics and the small
// utilities every daemon module uses (see zpd.h).
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "daemon/zpd.h"
#include "link/inetaddr.h"

namespace {

// The daemon's one Session record: the event manager context, and the
// message reader's scratch area.
Session theSession;

// The index is the fatal code, so moving a text changes what its code prints. The texts of codes 0
// to 2 and the one for a port already in use take two strings, the others one, and punt picks its
// arguments to match.
const char *const kFatalTexts[] = {
    "%s: can't create master port, listen = \"%s\"\n",
    "%s: illegal port number, service = \"%s\"\n",
    "%s: non-existent service, name = \"%s\"\n",
    "%s: Initialization failure\n",
    "%s: Out of Memory\n",
    "%s: Error reading from UDP port.\n",
    "%s: Unable to open another UDP socket.\n",
    "%s: Failed in attempt to set buffer size for socket.\n",
    "%s: Failed to create an event.\n",
    nullptr,
    nullptr,
    nullptr,
    "%s: Unable to bind to UDP socket.\n",
    "%s: Cannot enable broadcast mode on a socket.\n",
    "%s: There is already another demon running on port %s\n",
    "%s: The command line was not specified correctly.\n",
    "%s: Unable to determine this host's name: gethostname() failed.\n",
    "%s: Unable to determine this host's address: gethostbyname() failed.\n",
};
constexpr int kFatalCount = sizeof kFatalTexts / sizeof kFatalTexts[0];

}  // namespace

ZpdState zpd = {&theSession, nullptr, "zpd", nullptr, {0}, 0, 0, 0, 0, 0, 0, nullptr,
                {nullptr, 0, 0}, nullptr};

// The version is written out separately in this string, the banner, zpd_version and the three
// integers; none is derived from another, so they must change together.
const char zpd_ident[] = "@(#)zpd 1.1.18 95/09/25";
const char zpd_banner[] =
    "\n"
    "Zephyl daemon\n"
    "Subject-based publish/subscribe for the hosts of a network\n"
    "Local clients over TCP, other hosts over reliable UDP\n"
    "\n"
    "Version  1.1.18  95/09/25\n";
const char zpd_description[] = "Zephyl daemon";
const char zpd_version[] = "1.1.18  95/09/25";
const int zpd_version_major = 1;
const int zpd_version_minor = 1;
const int zpd_version_update = 18;

// Ends the process and does not return. A code outside the table, or one whose entry is nullptr,
// is reported by its number: punt(10) prints "internal failure 10". Negative codes also end there,
// so the test for codes up to 2 sees only 0, 1 and 2.
void punt(int code) {
  const char *name = getProgName();
  const char *text = code >= 0 && code < kFatalCount ? kFatalTexts[code] : nullptr;
  const char *port = zpd.masterPortName != nullptr ? zpd.masterPortName : "";
  if (text == nullptr) {
    derror(zpd.session, "%s: internal failure %d\n", name, code);
  } else if (code <= 2 || code == ZPD_FATAL_PORT_IN_USE) {
    derror(zpd.session, text, name, port);  // these name the master port
  } else {
    derror(zpd.session, text, name);
  }
  fflush(stdout);
  exit(1);
}

void derror(Session *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fflush(stderr);
}

const char *getProgName(void) { return zpd.progname != nullptr ? zpd.progname : "zpd"; }

// Returns 0 when the buffer can serve, 1 when memory ran out, and then data, capacity and owned
// are as before. With a capacity of 100, a request for 99 returns at once and one for 100 takes a
// new block.
int32_t ExpandMsgBuf(MsgBuf *buf, uint32_t size) {
  if (size < buf->capacity) return 0;
  void *block = buf->owned ? realloc(buf->data, size) : malloc(size);
  if (block == nullptr) {
    derror(zpd.session, "%s: Failed to allocate %ld bytes for message expansion.\n", getProgName(),
           (long)size);
    return 1;
  }
  // realloc has already carried over an owned block. A borrowed one is copied here and left to its
  // owner; the copy fits because size is at least the old capacity at this point.
  if (!buf->owned && buf->data != nullptr) memcpy(block, buf->data, buf->capacity);
  buf->data = block;
  buf->capacity = size;
  buf->owned = 1;
  return 0;
}

char *ipAddrToStr(uint32_t addr, char *buf) { return _zp_inetHostId(addr, buf); }
