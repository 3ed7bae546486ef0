/* The jump rule: which numbers of a sender's broadcasts a receiver follows
 * when they leave the series it follows (a receiver that fell more than a
 * window behind, or a packet forged in the sender's name), and when the
 * numbers a jump passed over are reported. Part of the Lumo engine's
 * internals (lumo/lumo_int.h); the rule in full is in lumo_jump.cc.
 *
 * In short: a series beyond the window is taken once confirmed; the series
 * it left stays a candidate that the first packet continuing it takes back;
 * what the jump passed over is reported only once it stands, so a jump that
 * is left again reports nothing. */
#ifndef ZEPHYL_LUMO_LUMO_JUMP_H
#define ZEPHYL_LUMO_LUMO_JUMP_H

#include <stdint.h>

struct LumoHost;
struct LumoState;

struct LumoJump {
  /* The series the last jump left: its delivery point and highest number
   * registered then (leftAt 0: none). */
  uint32_t leftAt, leftHigh;
  /* The jump stands: it was reported, and the series it left is taken back
   * only once confirmed, as any other. */
  bool stood;
  /* Until it stands: the numbers the jump passed over that were neither
   * delivered nor given up, and those given up since. */
  uint32_t passed, lost;
  /* Another series heard, not taken yet: its first and latest numbers
   * (farFirst 0: none), when first and when last heard (engine seconds). */
  uint32_t farFirst, farLast, farSince, farHeard;
};

enum class JumpVerdict {
  kFollowed, /* of the series followed (it may just have moved) */
  kLate,     /* too far behind: nothing to do with it */
  kHeldBack, /* of another series, not taken (yet) */
};

/* Applies the rule to number a heard from a joined host (a null broadcast's
 * number, or a data packet's number less 1). */
JumpVerdict jump_rule(LumoState *engine, LumoHost *host, uint32_t a);

/* The host's jump timer: the pending jump stands. */
void jump_timeout(LumoHost *host);

/* Numbers of the host's series given up: false when reported now is right,
 * true when the rule keeps them until the last jump stands. */
bool jump_defers_loss(LumoHost *host, uint32_t numbers);

#endif
