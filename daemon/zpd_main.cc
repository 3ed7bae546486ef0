// zpd: the daemon without routing (linked with routing_none.cc).
#include "daemon/zpd.h"

int main(int argc, char **argv) { return zpdMain(argc, argv); }
