/* The Lumo engine's bounds: what other hosts' packets can make an engine
 * hold, send or report, in one place. What each bound does is told in
 * lumo.h beside the calls it concerns; doc/limits.md sets them out by the
 * party that meets them. Fixed at build time unless a setter is named. */
#ifndef ZEPHYL_LUMO_LIMITS_H
#define ZEPHYL_LUMO_LIMITS_H

/* Whole messages delivered in a row; the rest on the next pass of the loop. */
#define LUMO_DELIVERY_SLICE 512
/* Bytes of broadcast history a sender keeps (lumo_SetBcHistoryLimit). */
#define LUMO_BC_HISTORY_DEFAULT (128u * 1024 * 1024)
/* Bytes one requester may have resent per resend period at the least;
 * beyond it, as many as the engine broadcast itself in a period. */
#define LUMO_RESEND_FLOOR (256u * 1024)
/* Retransmission rejects sent a second, to all requesters together. */
#define LUMO_REJECTS_PER_SECOND 100u
/* Other hosts recorded. */
#define LUMO_HOST_LIMIT_DEFAULT 1024u
/* Seconds of silence after which a full table may forget a host. */
#define LUMO_HOST_SILENCE_MIN 300u
/* Seconds a number far ahead of a series must be heard again before the
 * series jumps to it. */
#define LUMO_JUMP_CONFIRM_SECONDS 2u
/* Seconds after which a jump not left stands and reports what it passed. */
#define LUMO_JUMP_STAND_SECONDS 20u
/* Seconds after which a far number not heard again is forgotten. */
#define LUMO_JUMP_FORGET_SECONDS 30u
/* Seconds a host's incarnation must be silent before another replaces it. */
#define LUMO_RESTART_CONFIRM_SECONDS 2u
/* Bytes under reassembly for one remote host. */
#define LUMO_REASSEMBLY_HOST_DEFAULT (128ull * 1024 * 1024)
/* Bytes under reassembly over every engine of the process. */
#define LUMO_REASSEMBLY_TOTAL_DEFAULT (256ull * 1024 * 1024)
/* Seconds without a new fragment after which a message is given up. */
#define LUMO_REASSEMBLY_STALL_SECONDS 30u
/* How often, in ms, messages under reassembly are looked at for a stall. */
#define LUMO_STALL_LOOK_MS 10000u

#endif
