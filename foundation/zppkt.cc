// The byte-order primitives are inline in zppkt.h; this unit checks that the
// header stands alone.
#include "foundation/zppkt.h"
