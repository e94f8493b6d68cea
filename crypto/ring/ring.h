// The integer residue rings: interfaces, reducers and the three ring classes.
#pragma once

#include "crypto/ring/barrett_reducer.h"
#include "crypto/ring/int_mont_ring.h"
#include "crypto/ring/int_mont_ring_pre.h"
#include "crypto/ring/int_ring.h"
#include "crypto/ring/iring.h"
