// A link's text as a mount answers READLINK with it. A text whose bytes
// were not UTF-8 (kept as surrogates without partners) has no form a
// client could be given: any would name another file. Every kind of mount
// refuses it the same way: a failure record that shows the text's bytes
// and says why, and OpUnsuccessful with that reason.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"
#include "fsproto/KroEnums.h"
#include "fsproto/QtKroStatus.h"
#include "platform/WinTypes.h"

class KroLog;

namespace KroLinkText {

// Whether the text can be given to a client.
bool IsReadable(SeqPtr<WCHAR> text);

// The status of the refusal (OpUnsuccessful) and the answer that carries it.
constexpr uint32_t kRefusalCode = static_cast<uint32_t>(KroStatusCode::OpUnsuccessful);
RefPtr<QtKroStatus> Refusal();

// The refusal's items of a failure record, after the request's path and
// status code: the text as shown (KroShownName) and the reason.
void DescribeRefusal(KroLog& log, SeqPtr<WCHAR> text);

}  // namespace KroLinkText
