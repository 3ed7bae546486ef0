/* The local link: TCP between an application and the daemon of its host.
 *
 * The daemon opens its master port with _zp_link_create and runs the
 * handshake on every connection; a client connects with _zp_link_open,
 * which starts the daemon when nothing answers and the specification names
 * no host. Handshake, every field big-endian:
 *   daemon -> client  version record (12 bytes): status 0, version 3, flags 0
 *   client -> daemon  version record: status 0, version 3, flags (bit 0: the
 *                     specification names no host)
 *   client -> daemon  transport record (64 bytes, see pq_sock.h)
 *   daemon -> client  the same record, sizes corrected, enqueue limit 0;
 *                     type -1 refused, -2 the daemon could not make its queue
 * Then both ends talk through one message queue (ipq.h) each.
 *
 * Link specification: "tcp:" [host ":"] port, e.g. "tcp:7500". A
 * specification whose port decodes to 0 is refused by create and open.
 *
 * Ownership: the queue handed to the connect procedure, or returned by
 * _zp_link_open, belongs to the caller, who ends it with _zp_link_close or
 * _zp_link_terminate (never _zp_ipqShutdown directly, which would leave the
 * table entry). Master ports live until process exit.
 *
 * Loop rule: the daemon's handshake runs in event manager callbacks of the
 * session given to _zp_link_create and never waits: each callback takes the
 * bytes that have arrived, keeps a partial record for the next one and
 * returns to the loop, so a slow or silent client delays nobody. A
 * connection that has not finished its handshake 5 seconds after it was
 * accepted is closed. _zp_link_open blocks the caller through
 * its connect attempts and handshake (each step bounded). Links may be
 * closed from inside their own queue callbacks (see ipq.h).
 */
#ifndef ZEPHYL_LINK_LINK_H
#define ZEPHYL_LINK_LINK_H

#include <stdint.h>

#include "link/ipq.h"
#include "zephyl/zptypes.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  LINK_OK = 0,
  LINK_NO_CONNECTION = 1,
  LINK_NO_SOCKET = 2,
  LINK_LISTEN_FAILED = 4,
  LINK_NO_MEMORY = 6,
  LINK_VERSION_MISMATCH = 7,
  LINK_HANDSHAKE_FAILED = 8,
  LINK_TRANSPORT_REFUSED = 9,
  LINK_QUEUE_FAILED = 10,
  LINK_BIND_FAILED = 12,  /* the address is in use: another daemon holds it */
  LINK_BIND_REFUSED = 13, /* binding failed for any other reason */
  LINK_BAD_SPEC = 14,
  LINK_NO_HOSTNAME = 15,
  LINK_NO_HOSTBYNAME = 16,
  LINK_NO_HOST_ADDRESS = 17
};

enum { LINK_PROTOCOL_VERSION = 3, LINK_VERSION_SIZE = 12, LINK_FLAG_OWN_HOST = 1 };

/* A decoded link specification: address 0 when it names no host. */
typedef struct LinkAddress {
  uint32_t addr; /* network order */
  uint16_t port; /* network order */
} LinkAddress;

/* Called once for each connection whose handshake succeeded; the procedure
 * owns the daemon's new queue from then on. */
typedef void (*LinkConnectProc)(Session *session, Ipq *ipq, void *closure);

int32_t _zp_link_create(Session *session, LinkConnectProc proc, void *closure, const char *spec);
int32_t _zp_link_open(Ipq **ipq, Session *session, const char *spec);
void _zp_link_close(Ipq *ipq);
void _zp_link_terminate(Ipq *ipq);
int32_t _zp_link_get_fd(Ipq *ipq);
void _zp_link_close_all(void);
/* At process exit (registered with atexit by the first create or open):
 * sends what the process's own links hold and ends them. Queues it ended
 * are freed, so their owners must not use them again: _zp_link_exited
 * tells them so, and _zp_link_open refuses (LINK_NO_CONNECTION) from then
 * on. */
void _zp_link_master_exit(void);
int32_t _zp_link_exited(void);

/* out, or NULL when the specification is invalid or its host unknown. */
LinkAddress *_zp_link_map_port(const char *spec, LinkAddress *out);
int32_t getMyAddress(uint32_t *addr);
void master_init(void);
/* Starts program with "-listen" and spec as one argument, without a shell:
 * 0 when the command would be too long (512 bytes) and nothing was run, else
 * 1, whether or not the program could be started. */
int32_t _zp_spawnDaemon(const char *program, const char *spec);

#ifdef __cplusplus
}
#endif

#endif
