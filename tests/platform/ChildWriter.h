// A real child process for the platform tests: the test binary started
// again with KRO_PLATFORM_TEST_CHILD set, which makes it (before any test
// runs) write a text through an inherited handle and exit.
#pragma once

#include <sys/types.h>

// Starts the child with parentFd as its descriptor childFd; the child waits
// delayMs, then writes text with WriteFile on the handle value of childFd.
pid_t SpawnChildWriter(int parentFd, int childFd, unsigned delayMs, const char* text);

// The child's exit status (0 when it wrote everything), -1 on failure.
int WaitChild(pid_t pid);
