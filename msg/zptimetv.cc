// Date-times and the platform's second/microsecond pairs. Seconds travel as
// an unsigned 32-bit number; microseconds are passed on unchecked.
#include "zephyl/zpmsg.h"

#include "msg/zpmsgint.h"

extern "C" {

int32_t zpmsg_DatetimeFromTimeval(Session *, uint32_t type, uint32_t size, ZpDatetime *datetime,
                                  const struct timeval *tv) {
  if (!zpDatetimeUsable(type, size, datetime, tv)) return ZP_INVALID_ARG;
  datetime->extension = 0;
  datetime->seconds = static_cast<uint32_t>(tv->tv_sec);
  datetime->microseconds = static_cast<uint32_t>(tv->tv_usec);
  return ZP_OK;
}

int32_t zpmsg_DatetimeToTimeval(Session *, uint32_t type, uint32_t size,
                                const ZpDatetime *datetime, struct timeval *tv) {
  if (!zpDatetimeUsable(type, size, datetime, tv)) return ZP_INVALID_ARG;
  tv->tv_sec = static_cast<time_t>(datetime->seconds);
  tv->tv_usec = static_cast<suseconds_t>(datetime->microseconds);
  return ZP_OK;
}

}  // extern "C"
