/* Platform layer: TCP sockets, descriptors and host names.
 *
 * Callers: the record stream, the queue and the link (link/), and tests.
 *
 * Ownership: descriptors returned here belong to the caller, who closes
 * them; every socket is made close-on-exec, so a program started from this
 * process inherits none of them.
 *
 * Blocking: nothing here touches the event manager. Each entry below says
 * what it may wait on: connect and the whole-record reads and writes wait
 * with a deadline and never longer; a send or receive on a socket left in
 * blocking mode waits as the socket does; the host lookups wait on the name
 * service; every other call returns at once. Interrupted calls are retried
 * here, so callers never see EINTR.
 */
#ifndef ZEPHYL_PLATFORM_SOCKET_H
#define ZEPHYL_PLATFORM_SOCKET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Socket failures sorted the one way the link uses them. */
enum {
  ZP_SYS_AGAIN = -1, /* nothing can move now: EAGAIN, ENOMEM, ENOSR, ENOBUFS */
  ZP_SYS_GONE = -2   /* the peer is gone: end of file or any other failure */
};

/* Bound of every connect and handshake record, in milliseconds. */
enum { ZP_SYS_DEADLINE_MS = 5000 };

/* A TCP socket, close-on-exec; -1 on failure. */
int _zp_sysTcpSocket(void);
void _zp_sysClose(int fd);

/* on = 1 clears O_NONBLOCK, on = 0 sets it; failures are ignored. */
void set_socket_blocking_mode(int fd, int on);
void _zp_sysSetBufferSizes(int fd, int sendSize, int receiveSize);
void _zp_sysSetNoDelay(int fd);
void _zp_sysSetReuseAddr(int fd);
/* Bounds every blocking send on fd: after ms without room it moves what it
 * could (or nothing, ZP_SYS_AGAIN). */
void _zp_sysSetSendTimeout(int fd, int ms);

/* One send or receive call (send never raises SIGPIPE): the bytes moved, or
 * ZP_SYS_AGAIN / ZP_SYS_GONE. A receive of end of file is ZP_SYS_GONE.
 * They wait only on a socket in blocking mode, as the socket does. */
long _zp_sysSend(int fd, const void *data, size_t length);
long _zp_sysReceive(int fd, void *data, size_t length);
/* Ending a connection without losing what is on its way: closing a socket
 * with unread input resets the connection, and the peer loses what was
 * still in flight. _zp_sysOutstanding: the bytes sent that the peer has not
 * acknowledged yet (-1 when unknown); _zp_sysShutdownSend ends fd's sending
 * (1 done), so that the peer reads end of file after what was sent;
 * _zp_sysDropInput reads and drops what has arrived, without waiting: 1 once
 * the peer has closed (or failed), 0 while it may send more. */
long _zp_sysOutstanding(int fd);
int _zp_sysShutdownSend(int fd);
int _zp_sysDropInput(int fd);
/* One gathering send of count pieces, sorted the same way. */
struct iovec;
long _zp_sysSendV(int fd, const struct iovec *pieces, int count);

/* Whole transfers bounded by a deadline (poll): 1 when every byte moved
 * within timeoutMs, else 0. Used for handshake records and the terminate
 * exchange, on blocking and non-blocking sockets alike. */
int _zp_sysReadFull(int fd, void *data, size_t length, int timeoutMs);
int _zp_sysWriteFull(int fd, const void *data, size_t length, int timeoutMs);

/* Non-blocking connect to addr:port (both network order) finished within
 * timeoutMs; 0 when connected, -1 otherwise. The socket is left blocking. */
int _zp_sysConnect(int fd, uint32_t addr, uint16_t port, int timeoutMs);

/* Bind to addr:port (network order): 0, ZP_SYS_BIND_IN_USE when the address
 * is really taken (EADDRINUSE), ZP_SYS_BIND_FAILED for any other failure. */
enum { ZP_SYS_BIND_IN_USE = 1, ZP_SYS_BIND_FAILED = 2 };
int _zp_sysBind(int fd, uint32_t addr, uint16_t port);
int _zp_sysListen(int fd, int backlog);
/* A new close-on-exec connection, or -1 (nothing to accept, or a failure). */
int _zp_sysAccept(int listenFd);
/* Nonzero when the last failed accept was for want of descriptors or memory:
 * the connection waits in the backlog and the port stays readable. */
int _zp_sysAcceptShortage(void);

/* First IPv4 address of a host name or dotted address: 0 and *addr set
 * (network order); 1 when the name is known but has no IPv4 address; 2 when
 * it is neither a known name nor an address. Waits on the name service. */
int _zp_sysLookupHost(const char *name, uint32_t *addr);
/* This host's first IPv4 address: 0; 15 no host name, 16 the name does not
 * resolve, 17 no address for it (the link's result codes). Waits on the name
 * service. */
int _zp_sysHostAddress(uint32_t *addr);

/* The open-files limit, 128 when the system does not tell. */
long _zp_sysOpenFilesLimit(void);

#ifdef __cplusplus
}
#endif

#endif
