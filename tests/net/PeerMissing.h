// What a test does when a real peer it needs is missing: kept with the
// platform's tests, which need it too (tests/platform/PeerMissing.h).
#pragma once

#include "tests/platform/PeerMissing.h"
