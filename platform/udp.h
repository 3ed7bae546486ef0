/* UDP sockets for the daemon's network sessions: broadcast-capable sockets,
 * batched sends (sendmmsg) and drained receives (recvmmsg).
 *
 * Callers: daemon/netsock.cc. Ownership: the caller owns the descriptor and
 * closes it with _zp_udpClose; datagram buffers stay the caller's.
 *
 * Blocking: none. Neither call ever waits: a send the socket's buffer
 * cannot take now fails with EAGAIN (or EWOULDBLOCK), and a receive with
 * nothing waiting returns 0. Failures return -1 with errno as the system
 * left it, so that the caller can report it (perror). EINTR is returned,
 * not retried: callers count it.
 */
#ifndef ZEPHYL_PLATFORM_UDP_H
#define ZEPHYL_PLATFORM_UDP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One datagram: address and port in network order. For receiving, size is
 * the buffer's capacity on entry and the datagram's length on return.
 * source, for sending only: the local address (network order) the datagram
 * leaves from, whatever address the system's routes would choose; 0 leaves
 * the choice to the system. Receiving leaves it as it was. */
typedef struct ZpDatagram {
  void *data;
  uint32_t size;
  uint32_t address;
  uint16_t port;
  uint32_t source;
} ZpDatagram;

enum { ZP_UDP_SEND_BUFFER = 1, ZP_UDP_RECEIVE_BUFFER = 2 };

/* A close-on-exec UDP socket of the Internet family, or -1. */
int _zp_udpSocket(void);
void _zp_udpClose(int fd);
/* 0, or -1 (errno set). */
int _zp_udpSetBroadcast(int fd);
/* Asks for a socket buffer of size bytes: beyond the system's cap when the
 * process may (CAP_NET_ADMIN), else up to the cap. */
int _zp_udpSetBuffer(int fd, int which, int size);
/* The socket's buffer size as the system reads it back, or -1 (errno
 * set). Linux reads back twice what it granted: the other half is its
 * bookkeeping. */
int _zp_udpBufferSize(int fd, int which);
/* Binds to the wildcard address and port (network order), without address
 * reuse: a port already bound on this host fails. 0 or -1. */
int _zp_udpBind(int fd, uint16_t port);
/* Datagrams the kernel drops before they are queued: those of at least
 * minLength bytes whose 32-bit big-endian words at both offsets hold both
 * values (such as a protocol's own packets looped back to their sender).
 * Others, shorter ones included, arrive as before. */
typedef struct ZpUdpDropRule {
  uint32_t minLength;
  uint32_t offset[2];
  uint32_t value[2];
} ZpUdpDropRule;
/* 0, or -1 (errno set) when the system refuses the rule. */
int _zp_udpSetDropRule(int fd, const ZpUdpDropRule *rule);
/* Sends count datagrams in order, in as few calls as the system allows,
 * without waiting: the number sent from the first on (short when one
 * failed or the socket's buffer filled), or -1 when the first failed.
 * *partial is set when a datagram went out shorter than its size. */
int _zp_udpSendBatch(int fd, const ZpDatagram *datagrams, int count, int *partial);
/* Receives what is waiting, at most count datagrams: their number (0 when
 * none waits), or -1. Never blocks. */
int _zp_udpReceiveBatch(int fd, ZpDatagram *datagrams, int count);

#ifdef __cplusplus
}
#endif

#endif
