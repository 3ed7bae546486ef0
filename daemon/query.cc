// Stand-in for the query inbox (query.h): queries are ignored.
#include "daemon/query.h"

void GotDaemonInboxMessage(Client *, const void *, const char *, uint32_t, uint32_t, void *,
                           void *) {}
