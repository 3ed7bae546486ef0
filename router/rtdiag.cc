/*
 * Formats printf-style diagnostics onto the stdio streams, and turns addresses into text that is
 * left empty when the conversion fails.
 */
#include "router/rtdiag.h"

#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>

static const uint32_t noTraces = 0;
const char *rtProgName = "zprd";
const uint32_t *rtDebsw = &noTraces;

void rtError(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fflush(stderr);
}

void rtTrace(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stdout, format, args);
  va_end(args);
  fflush(stdout);
}

// Returned by value, so one print call can format several addresses without them sharing a buffer.
RtDotted rtDotted(uint32_t address) {
  RtDotted out;
  struct in_addr in;
  in.s_addr = address;
  if (inet_ntop(AF_INET, &in, out.text, sizeof out.text) == nullptr) out.text[0] = 0;
  return out;
}

