/* Lumo packet format: the constants that writer and reader share.
 *
 * Every UDP datagram carries exactly one packet. Multi-byte fields are
 * big-endian (foundation/zppkt.h); the two address fields are IPv4 addresses
 * in network order, copied as they stand (zp_get_ipaddr, zp_set_ipaddr).
 *
 *   packet      := header [data-header payload | number-list]
 *   header      := magic:u32 source:ipaddr incarnation:u32 destination:ipaddr
 *                  type:i16 reserved:u16 sequence:i32              (24 bytes)
 *   data-header := total-length:u32 fragment-length:i16 fragment-index:u16
 *                                                                  ( 8 bytes)
 *   payload     := fragment-length bytes               (types 1 and 6 only)
 *   number-list := sequence/4 numbers, i32 each, at most 200      (type 3 only)
 *
 * A message of at most LUMO_MAX_FRAGMENT bytes travels whole, fragment index
 * 0. A longer one is cut into fragments of exactly LUMO_MAX_FRAGMENT bytes
 * (the last one takes the rest) with indexes 1, 2, 3 ... and consecutive
 * sequence numbers; every fragment carries the whole message length.
 *
 * No state, no functions: usable from C and C++. */
#ifndef ZEPHYL_LUMO_LUMO_FORMAT_H
#define ZEPHYL_LUMO_LUMO_FORMAT_H

#define LUMO_MAGIC 0x88fa6923u

/* Header field offsets. */
#define LUMO_OFF_MAGIC 0
#define LUMO_OFF_SOURCE 4
#define LUMO_OFF_INCARNATION 8
#define LUMO_OFF_DESTINATION 12
#define LUMO_OFF_TYPE 16
#define LUMO_OFF_RESERVED 18
#define LUMO_OFF_SEQUENCE 20
/* Data header field offsets (types 1 and 6). */
#define LUMO_OFF_TOTAL_LENGTH 24
#define LUMO_OFF_FRAGMENT_LENGTH 28
#define LUMO_OFF_FRAGMENT_INDEX 30

#define LUMO_HEADER_SIZE 24       /* every packet */
#define LUMO_DATA_HEADER_SIZE 32  /* header and data header */
#define LUMO_MAX_PACK 1464        /* the largest packet */
#define LUMO_MAX_FRAGMENT 1432    /* payload of a full fragment: MAX_PACK less 32 */
#define LUMO_MAX_REQUEST 200      /* numbers in one retransmission request */
/* The longest message: the fragment index is 16 bits wide. */
#define LUMO_MAX_MESSAGE (65535u * LUMO_MAX_FRAGMENT)

/* Packet types. */
#define LUMO_BC_DATA 1    /* broadcast data; sequence: broadcast number */
#define LUMO_BC_RET_REQ 3 /* retransmission request; sequence: 4 x count */
#define LUMO_NULL_BC 4    /* null broadcast; sequence: last broadcast number */
#define LUMO_BC_RET_REJ 5 /* retransmission reject; sequence: number not held */
#define LUMO_PT_DATA 6    /* point-to-point data; sequence: number for that host */
#define LUMO_ACKME 7      /* acknowledgement request; sequence: last number sent */
#define LUMO_ACK 8        /* acknowledgement; sequence: the ackme's number */
#define LUMO_NAK 9        /* negative acknowledgement; sequence: missing number */

/* Sequence numbers: each series starts at 1001. LUMO_SEQ_NONE stands for
 * nothing sent yet, 0 for a series not joined; neither is ever a packet's
 * number, also after the 32-bit counter wraps. */
#define LUMO_SEQ_NONE 1000u
#define LUMO_SEQ_FIRST 1001u

#endif
