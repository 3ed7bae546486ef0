// zprd: the daemon with routing between networks.
#include "daemon/zpd.h"

int main(int argc, char **argv) { return zpdMain(argc, argv); }
