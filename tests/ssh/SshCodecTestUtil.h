// The packet codec's test helpers for the benchmarks, which drive the codec
// as the tests do: the rig and the packet helpers kept with the fuzz target.
#pragma once

#include "fuzz/SshCodecSupport.h"
