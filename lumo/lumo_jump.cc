// The jump rule. A receiver follows each sender's broadcast series from its
// delivery point d. For every number a heard from the sender:
//
// 1. While a jump is pending, a continuing the series it left (from where it
//    was left to a few numbers past the highest then registered) takes the
//    receiver back there at once, and the jump reports nothing: a forged
//    jump costs the real series nothing once it speaks again, however many
//    jumps were forged meanwhile (they all keep the first series left).
// 2. A pending jump stands LUMO_JUMP_STAND_SECONDS after it was made (a
//    timer): the numbers it passed over, and those given up since, are
//    reported.
// 3. a within a window of d is of the series followed; it forgets any other.
// 4. a ahead of that (or continuing the series a jump left that stands, or
//    near another series so heard) belongs to another series, taken once
//    heard again LUMO_JUMP_CONFIRM_SECONDS on with the followed series
//    silent meanwhile.
//    Taking it is a jump: from the first number heard, or a window before a.
// 5. Anything else is late.
//
// So a single packet or burst moves nothing (4), a series silenced by a jump
// it did not make is followed again at its next packet (1) or, once the
// jump stood, within seconds (4), and a loss is reported only for a jump
// that stood (2): a forged one that is left reports nothing.

#include "lumo/lumo_int.h"

namespace {

// Numbers past the highest registered that still continue a series left:
// the few a receiver may have missed just before the jump.
constexpr uint32_t kResumeSlack = 32;

uint32_t window(const LumoState *engine) { return (uint32_t)engine->tune[kBcWinCount]; }

// n lies in from .. to, in serial order from from.
bool in_span(uint32_t n, uint32_t from, uint32_t to) { return n - from <= to - from; }

bool near_followed(const LumoState *engine, const LumoHost *host, uint32_t a) {
  uint32_t d = host->bcDelivered;
  uint32_t base = host->bcWindowBase != 0 ? host->bcWindowBase : d;
  return in_span(a, d - window(engine) + 1, base + window(engine));
}

bool continues_left(const LumoJump &jump, uint32_t a) {
  return jump.leftAt != 0 && in_span(a, jump.leftAt, jump.leftHigh + kResumeSlack);
}

bool pending(const LumoJump &jump) { return jump.leftAt != 0 && !jump.stood; }

// Follows the series from n: what the receive list held goes. Returns the
// numbers from d to n that were neither delivered nor given up before.
uint32_t follow_from(LumoHost *host, uint32_t n) {
  uint32_t passed = n - host->bcDelivered;
  for (LumoPacketNode *node = list_head(&host->bcRecv); node != nullptr; node = node_next(node)) {
    if (node->flags & kNodeLost) passed--;  // reported when given up
  }
  free_packet_list(&host->bcRecv);
  timer_cancel(&host->requestTimer);
  host->bcDelivered = host->bcHighest = host->bcWindowBase = n;
  host->jump.farFirst = 0;
  return passed;
}

void stand(LumoState *engine, LumoHost *host) {
  LumoJump &jump = host->jump;
  jump.stood = true;
  if (jump.passed != 0) lumo_report(engine, LUMO_BCAST_OUT_OF_WINDOW, host->address, jump.passed);
  if (jump.lost != 0) lumo_report(engine, LUMO_BCAST_LOST, host->address, jump.lost);
  jump.passed = jump.lost = 0;
}

// a lies within a window of the other series heard.
bool near_other(const LumoState *engine, const LumoJump &jump, uint32_t a) {
  uint32_t w = window(engine);
  return jump.farFirst != 0 && in_span(a, jump.farLast - w, jump.farLast + w);
}

// Hears a of another series; true once that series is confirmed.
bool confirmed(LumoState *engine, LumoJump &jump, uint32_t a) {
  uint32_t now = lumo_seconds(engine);
  bool same = near_other(engine, jump, a) &&
              (int32_t)(now - jump.farHeard) <= (int32_t)LUMO_JUMP_FORGET_SECONDS;
  if (!same) {
    jump.farFirst = jump.farLast = a;
    jump.farSince = jump.farHeard = now;
    return false;
  }
  if (seq_after(a, jump.farLast)) jump.farLast = a;
  jump.farHeard = now;
  return (int32_t)(now - jump.farSince) >= (int32_t)LUMO_JUMP_CONFIRM_SECONDS;
}

// Takes the other series heard, up to a: from its first number, or a
// window before a (what lies between is asked for like any gap).
void take(LumoState *engine, LumoHost *host, uint32_t a) {
  LumoJump &jump = host->jump;
  bool back = continues_left(jump, jump.farFirst);  // to the series a jump that stood left
  uint32_t from = back ? jump.leftAt : jump.farFirst;
  uint32_t to = a - from > window(engine) ? a - window(engine) : from;
  if (back) {
    follow_from(host, to);
    jump = LumoJump{};
    return;
  }
  if (!pending(jump)) {
    jump = LumoJump{};
    jump.leftAt = host->bcDelivered;
    jump.leftHigh = host->bcHighest != 0 ? host->bcHighest : host->bcDelivered;
  }
  timer_arm(&host->jumpTimer, LUMO_JUMP_STAND_SECONDS * 1000);  // from the last jump of a chain
  bool heardData = host->stats[kIbbcRecvd] != 0;  // else nothing was there to miss
  uint32_t passed = follow_from(host, to);
  if (heardData) jump.passed += passed;
}

}  // namespace

JumpVerdict jump_rule(LumoState *engine, LumoHost *host, uint32_t a) {
  LumoJump &jump = host->jump;
  if (pending(jump) && continues_left(jump, a)) {
    follow_from(host, jump.leftAt);
    jump = LumoJump{};
    timer_cancel(&host->jumpTimer);
    return JumpVerdict::kFollowed;
  }
  if (near_followed(engine, host, a)) {
    jump.farFirst = 0;
    return JumpVerdict::kFollowed;
  }
  if (!seq_after(a, host->bcDelivered) && !continues_left(jump, a) && !near_other(engine, jump, a)) {
    return JumpVerdict::kLate;
  }
  if (!confirmed(engine, jump, a)) return JumpVerdict::kHeldBack;
  take(engine, host, a);
  return JumpVerdict::kFollowed;
}

void jump_timeout(LumoHost *host) {
  if (pending(host->jump)) stand(host->engine, host);
}

bool jump_defers_loss(LumoHost *host, uint32_t numbers) {
  if (!pending(host->jump)) return false;
  host->jump.lost += numbers;
  return true;
}
