/* The one seam between the daemon core and routing between networks.
 *
 * The core calls the functions below; zpd links routing_none.cc, in which
 * they do nothing, and zprd links the routing library (router/), which
 * implements them. The core never tests which one it has, except through
 * zprd_RoutingBuilt for the one rule that differs for every session.
 *
 * When the core calls (all from event manager callbacks, one thread):
 *   - zprd_RouteMessage, zprd_HandleRouterMessage and the _zpsmi_ calls only
 *     for a routed network session: one whose routeInstance is nonzero
 *     (netsession.h). Routing switches a session on by setting that field and
 *     its other routing fields; the core then keeps the session alive (it
 *     never arms the self-destruct of a kept or routed session).
 *   - zprd_RouteMessage: before the broadcast of every message that starts on
 *     this host (a client's publication, the listen and session advisories,
 *     host advisories), source and destination 0, result ignored; and for
 *     every "D" and "A" from the network, where 1 means routing took the
 *     message over and it is not delivered here. buf holds the envelope;
 *     routing may replace buf->data by a larger owned copy (ExpandMsgBuf) and
 *     append fields; the core reads buf->data again afterwards and frees it
 *     when it became owned. A buf that is zpd.globalMsgBuf may be grown in
 *     place.
 *   - zprd_HandleRouterMessage: every envelope from the network whose "mtype"
 *     begins with "W"; kind is the text after the "W"; subject is the "sub"
 *     field (validated) or NULL.
 *   - zprd_SendBye: at shutdown, for every value of a routed session's
 *     routerPeers, before the session's HOST.STOP.
 *   - _zpsmi_ListenStart: an "L" that brought a named client's count for a
 *     subject to 1 (subjects whose first token is not _INBOX, _DIRECT or
 *     _ZP); _zpsmi_ListenStop: a "C" that brought it to 0; _zpsmi_SessionStop:
 *     a named client left the session (teardown, or a new first "I");
 *     _zpsmi_HostStop: a remote host stopped or timed out (hosts.cc). The
 *     core never passes a client without a session name.
 *   - zprd_ParseOption / zprd_FinishOptions: from ParseArguments, see below.
 *   - zprd_NeighbourSource: from the receive path's door, for a datagram of
 *     any session (routed or not) whose header source is not its IP source.
 *
 * Senders: the source a message arrives with (zprd_RouteMessage,
 * zprd_HandleRouterMessage) is the Lumo header source of the packets that
 * carried it, and the door of the receive path (DatagramSourceAdmitted,
 * netsession.h) let each of them in only when its IP source was that same
 * address, or both were addresses of one configured neighbour (then the
 * source is the address the neighbour's header names), or both were
 * loopback addresses on a session on loopback. So the source is the
 * datagram's sender as far as the IP layer tells: whoever can set an IP
 * source on the network (root on one of its hosts) can still name another
 * host.
 *
 * What routing may call back: everything of the daemon headers (FindLumo,
 * DetermineNetworkAddresses, the internal client operations, BuildAMessage,
 * LumoAcceptMessage, the distribution functions, punt, derror, zpd). A
 * callback of these functions may not destroy the session it is given.
 */
#ifndef ZEPHYL_DAEMON_ROUTING_H
#define ZEPHYL_DAEMON_ROUTING_H

#include <stdint.h>

struct LumoSession;
struct MsgBuf;
struct RouterPeer;
struct SmEnv;

/* 1 in zprd, 0 in zpd. In zprd an "A" envelope that carries the routing hop
 * field "rh" never reaches internal listens. */
int32_t zprd_RoutingBuilt(void);

int32_t zprd_RouteMessage(LumoSession *session, uint32_t source, uint32_t destination,
                          const void *subject, MsgBuf *buf);
int32_t zprd_HandleRouterMessage(const char *kind, LumoSession *session, uint32_t source,
                                 uint32_t destination, const void *subject, MsgBuf *buf);
void zprd_SendBye(RouterPeer *peer);

/* 1 when source and sender (network order) are both addresses of one
 * configured neighbour of the session (a -neighbor whose host name resolves
 * to both), so that a datagram from sender may carry a header naming
 * source; 0 otherwise, and always in zpd. */
int32_t zprd_NeighbourSource(LumoSession *session, uint32_t source, uint32_t sender);

void _zpsmi_ListenStart(SmEnv *env, const char *sessionName, const void *subject);
void _zpsmi_ListenStop(SmEnv *env, const char *sessionName, const void *subject, int32_t refcnt);
void _zpsmi_SessionStop(SmEnv *env, const char *sessionName);
void _zpsmi_HostStop(SmEnv *env, uint32_t address);

/* The words of the command line being parsed. */
struct ZpdArgs {
  int count;     // words in words
  char **words;  // words[0..count); words[0] is the program name only on the command line
  int next;      // index of the word being parsed
};

/* Offered every word that is not one of the core options (-listen,
 * -permanent, -foreground, -debug), with args->next at that word. Returns 0
 * when the word is not a routing option: the core then reports it as "not a
 * valid command line option". Otherwise returns 1 with args->next moved past
 * the words consumed; for -file, args may be replaced by the parameter
 * file's words (next at their first), which routing keeps until
 * zprd_FinishOptions. Errors print their message and punt (code 15, or 4).
 * A bad subject prints its line and exits with status 1. */
int32_t zprd_ParseOption(ZpdArgs *args);

/* After the last word: frees what the option parser kept, arms the 1 ms
 * routing set-up timer when neighbours were given, and returns 1 when they
 * make the daemon permanent. */
int32_t zprd_FinishOptions(void);

#endif
