// The settings that replace keys built into the SSH client (the keys of
// stored secrets that a file asks to keep under the program's own key):
// environment variables read once, on first use, and then removed from the
// environment with their bytes wiped, so that no child process inherits
// them. A setting that is missing or not of the key's form leaves the
// built-in value.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"

// Replaces key (n bytes) with the setting's UTF-8 bytes when the setting
// has exactly n bytes, each of them accepted by `accept`.
void ReadKeySetting(const char16_t* name, unsigned char* key, uint64_t n, bool (*accept)(unsigned char));
