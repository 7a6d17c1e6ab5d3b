// Process-wide texts and records of the file-system layer, and the statuses
// built from result codes.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/QtKroAttrs.h"
#include "fsproto/QtKroStatus.h"

// The one shared text with no characters (the root path of a provider
// without a RootPath setting, the message and tag of a success status).
const RefPtrConst<QtStr>& SharedEmptyText();
// The one shared language tag "en".
const RefPtrConst<QtStr>& SharedLanguageTag();
// Attributes for directory entries whose own attributes are not at hand
// ("." and "..", virtual directories): size 0, type Directory, valid flag
// Size only. Shared; never changed.
const RefPtrConst<QtKroAttrs>& KroDirAttrs();

// A status of code with the code's English message and the tag "en"; a code
// without a message takes the message of code 4. Code 0 has an empty
// message and an empty tag.
RefPtr<QtKroStatus> KroStatusFromCode(uint32_t code);
// A status with the given message; without a tag, the tag is "en" when the
// message has characters and empty otherwise.
RefPtr<QtKroStatus> KroStatusWithText(uint32_t code, RefPtrConst<QtStr> message,
                                      RefPtrConst<QtStr> languageTag = nullptr);
RefPtr<QtKroStatus> KroStatusWithText(uint32_t code, SeqPtr<WCHAR> message, RefPtrConst<QtStr> languageTag = nullptr);
