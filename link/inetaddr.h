/* IPv4 addresses as text: the host id that names a host in subjects and
 * session names, and the dotted-decimal form.
 *
 * An address is always a u32 in network order, as it sits in a sockaddr.
 * Its host id is the 8 upper-case hexadecimal digits of its big-endian
 * reading, whatever the byte order of this host: 192.168.1.1 is "C0A80101".
 * Every subsystem that prints or parses a host id uses this pair, so that
 * all of them agree.
 *
 * Ownership: _zp_inetHostId writes into the caller's buffer of at least
 * ZP_HOST_ID_SIZE bytes; inet_hostntoa returns a buffer that the next call
 * overwrites (copy the text before calling again). No state otherwise;
 * callable from anywhere but a signal handler.
 */
#ifndef ZEPHYL_LINK_INETADDR_H
#define ZEPHYL_LINK_INETADDR_H

#include <arpa/inet.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { ZP_HOST_ID_SIZE = 9 }; /* 8 digits and the NUL */

/* Writes the host id of addr (network order) into text; returns text. */
char *_zp_inetHostId(uint32_t addr, char *text);

/* Reads a host id strictly: 1 to 8 hexadecimal digits and nothing else (no
 * sign, prefix or blank). 0 and *addr set (network order) on success; -1
 * when the text is not a host id or names the address 0. */
int _zp_inetParseHostId(const char *text, uint32_t *addr);

/* The host id of addr (network order) as a number: the key under which the
 * daemon's tables keep a host. */
static inline int32_t _zp_inetHostKey(uint32_t addr) { return (int32_t)ntohl(addr); }

/* The dotted-decimal text of addr (network order), first byte first. */
const char *inet_hostntoa(uint32_t addr);

#ifdef __cplusplus
}
#endif

#endif
