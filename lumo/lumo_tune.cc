// Statistics and tuning: the engine's counters and tuning values read as
// self-describing messages, and the tuning values set from one or one by one.
//
// Every tuning value is range-checked where it is set: a value that would
// stop a timer from ever expiring, make a window empty or let one packet make
// an unbounded number of placeholders is ignored.

#include <string.h>

#include "lumo/lumo_int.h"
#include "zephyl/zpmsg.h"

namespace {

const char *const kTuneNames[kTuneCount] = {
    "OtBcBuffFlush", "NullBcInit", "NullBcGap", "BcRetReqGap", "BcRetGap",
    "BcReqOffset", "BcRetReqCount", "BcWinCount", "AckmeGap", "AckmeRetries",
    "NakGap", "NakRetries", "PtPtWindow"};

const char *const kStatNames[kStatCount] = {
    "otptMsgsT", "otbcMsgsT", "ibptRecvdT", "ibbcRecvdT", "ibResyncT",
    "ibbcRxReqT", "ibbcRxRejT", "otptRxSentT", "otbcRxReqT", "obRxReqRejT"};

const char *const kHostStatNames[kHostStatCount] = {
    "otptMsgs", "ibptRecvd", "ibbcRecvd", "ibResync", "otptRxSent", "otbcRxReq"};

constexpr int64_t kHourMs = 3600000;

// The accepted range of each tuning value: intervals 1 ms to an hour
// (BcReqOffset may be 0: ask at once), counts and windows from 1 to a bound
// that keeps the work of one packet or one timer expiry small.
struct Range {
  int64_t low, high;
};
const Range kTuneRanges[kTuneCount] = {
    {1, kHourMs}, {1, kHourMs}, {1, kHourMs}, {1, kHourMs}, {1, kHourMs},
    {0, kHourMs}, {1, 1000},    {1, 65535},   {1, kHourMs}, {1, 1000},
    {1, kHourMs}, {1, 1000},    {1, 1000}};

// Stores value when it lies in range: true when stored.
bool set_tune(LumoState *engine, LumoTune which, int64_t value) {
  if (!engine_valid(engine)) return false;
  if (value < kTuneRanges[which].low || value > kTuneRanges[which].high) return false;
  engine->tune[which] = (int32_t)value;
  return true;
}

// Seconds to milliseconds, in single precision, truncated toward zero.
void set_seconds(LumoState *engine, LumoTune which, float seconds) {
  if (!engine_valid(engine)) return;
  float ms = seconds * (float)engine->ticksPerSecond;
  if (!(ms >= 0.0f && ms <= (float)kHourMs)) return;  // also refuses NaN
  set_tune(engine, which, (int64_t)ms);
}

// Appends one ZPMSG_INT field per value: 0, or the first failing append's code.
int32_t append_ints(LumoState *engine, void *msg, uint32_t size, const char *const *names,
                    const int32_t *values, int count) {
  for (int i = 0; i < count; i++) {
    int32_t result = zpmsg_Append(engine->session, msg, size, names[i], ZPMSG_INT, 4, &values[i]);
    if (result != 0) return result;
  }
  return 0;
}

// The MsgApplyProc of lumo_SetTuningParams. Values are taken unchanged, as
// milliseconds or counts; always 0, so every field is visited and a later
// field of the same name wins.
int32_t set_tuning_field(Session *, const char *name, uint32_t type, uint32_t size, void *data,
                         void *closure) {
  if (name == nullptr || type != ZPMSG_INT || data == nullptr) return 0;
  int64_t value;
  if (size == 1) {
    uint8_t v;
    memcpy(&v, data, 1);
    value = v;
  } else if (size == 2) {
    uint16_t v;
    memcpy(&v, data, 2);
    value = v;
  } else if (size == 4) {
    uint32_t v;
    memcpy(&v, data, 4);
    value = v;
  } else {
    return 0;
  }
  LumoState *engine = (LumoState *)closure;
  for (int i = 0; i < kTuneCount; i++) {
    if (strcmp(name, kTuneNames[i]) != 0) continue;
    // Set this way, the purge runs at five times the holding time.
    if (set_tune(engine, (LumoTune)i, value) && i == kOtBcBuffFlush) {
      engine->purgeInterval = 5 * (uint32_t)value;
    }
  }
  return 0;
}

}  // namespace

void lumo_set_default_tuning(LumoState *engine) {
  lumo_SetOtBcBuffFlush(engine, 60.0f);
  lumo_SetNullBcInit(engine, 1.0f);
  lumo_SetNullBcGap(engine, 2.0f);
  lumo_SetBcRetReqGap(engine, 2.5f);
  lumo_SetBcRetGap(engine, 2.5f);
  lumo_SetBcRetReqCount(engine, 10);
  lumo_SetBcWinCount(engine, 2000);
  lumo_SetBcReqOffset(engine, 50);
  lumo_SetAckmeGap(engine, 2.0f);
  lumo_SetAckmeRetries(engine, 10);
  lumo_SetNakGap(engine, 2.0f);
  lumo_SetNakRetries(engine, 10);
  engine->tune[kPtPtWindow] = 25;
}

void lumo_SetOtBcBuffFlush(LumoState *engine, float seconds) {
  if (!engine_valid(engine)) return;
  set_seconds(engine, kOtBcBuffFlush, seconds);
  engine->purgeInterval = 5 * engine->ticksPerSecond;  // whatever the holding time
}
void lumo_SetNullBcInit(LumoState *e, float s) { set_seconds(e, kNullBcInit, s); }
void lumo_SetNullBcGap(LumoState *e, float s) { set_seconds(e, kNullBcGap, s); }
void lumo_SetBcRetReqGap(LumoState *e, float s) { set_seconds(e, kBcRetReqGap, s); }
void lumo_SetBcRetGap(LumoState *e, float s) { set_seconds(e, kBcRetGap, s); }
void lumo_SetAckmeGap(LumoState *e, float s) { set_seconds(e, kAckmeGap, s); }
void lumo_SetNakGap(LumoState *e, float s) { set_seconds(e, kNakGap, s); }
void lumo_SetBcRetReqCount(LumoState *e, int32_t n) { set_tune(e, kBcRetReqCount, n); }
void lumo_SetBcWinCount(LumoState *e, int32_t n) { set_tune(e, kBcWinCount, n); }
void lumo_SetBcReqOffset(LumoState *e, int32_t ms) { set_tune(e, kBcReqOffset, ms); }
void lumo_SetAckmeRetries(LumoState *e, int32_t n) { set_tune(e, kAckmeRetries, n); }
void lumo_SetNakRetries(LumoState *e, int32_t n) { set_tune(e, kNakRetries, n); }

int32_t lumo_GetGlobalStats(LumoState *engine, void *msg, uint32_t size) {
  if (!engine_valid(engine)) return LUMO_BAD_STATE;
  return append_ints(engine, msg, size, kStatNames, engine->stats, kStatCount);
}

void lumo_ResetGlobalStats(LumoState *engine) {
  if (engine_valid(engine)) memset(engine->stats, 0, sizeof engine->stats);
}

int32_t lumo_GetHostStats(LumoState *engine, void *msg, uint32_t size, uint32_t address) {
  if (!engine_valid(engine)) return LUMO_BAD_STATE;
  LumoHost *host = find_host(engine, address);
  if (host == nullptr) return ZP_INVALID_ARG;
  int32_t result = append_ints(engine, msg, size, kHostStatNames, host->stats, kHostStatCount);
  if (result != 0) return result;
  return zpmsg_Append(engine->session, msg, size, "ipaddr", ZPMSG_IPDATA, 4, &address);
}

int32_t lumo_GetTuningParams(LumoState *engine, void *msg, uint32_t size) {
  if (!engine_valid(engine)) return LUMO_BAD_STATE;
  return append_ints(engine, msg, size, kTuneNames, engine->tune, kTuneCount);
}

int32_t lumo_SetTuningParams(LumoState *engine, const void *msg) {
  if (!engine_valid(engine)) return LUMO_BAD_STATE;
  return zpmsg_Apply(engine->session, msg, nullptr, set_tuning_field, engine, nullptr);
}
