// Date-times and the platform's whole-second time values. Seconds travel as
// an unsigned 32-bit number; a time_t is taken modulo 2^32.
#include "zephyl/zpmsg.h"

#include "msg/zpmsgint.h"

extern "C" {

int32_t zpmsg_DatetimeFromTime_t(Session *, uint32_t type, uint32_t size, ZpDatetime *datetime,
                                 const time_t *seconds) {
  if (!zpDatetimeUsable(type, size, datetime, seconds)) return ZP_INVALID_ARG;
  datetime->extension = 0;
  datetime->seconds = static_cast<uint32_t>(*seconds);
  datetime->microseconds = 0;
  return ZP_OK;
}

int32_t zpmsg_DatetimeToTime_t(Session *, uint32_t type, uint32_t size,
                               const ZpDatetime *datetime, time_t *seconds) {
  if (!zpDatetimeUsable(type, size, datetime, seconds)) return ZP_INVALID_ARG;
  *seconds = static_cast<time_t>(datetime->seconds);
  return ZP_OK;
}

}  // extern "C"
