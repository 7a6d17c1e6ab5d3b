/*
 * Tests whether a link's text can be given to a client, and makes the status and the log items of
 * a refusal from one shared reason text, so that the two agree.
 */
#include "vfs/KroLinkText.h"

#include <string_view>

#include "platform/NameMap.h"
#include "vfs/KroLog.h"
#include "vfs/KroProviderTexts.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/KroStatus.h"

namespace KroLinkText {

bool IsReadable(SeqPtr<WCHAR> text) { return plat::IsSystemText(std::u16string_view(text.data(), text.size())); }

RefPtr<QtKroStatus> Refusal() { return KroStatusWithText(kRefusalCode, KroProviderTexts::kLinkTextNotUtf8); }

void DescribeRefusal(KroLog& log, SeqPtr<WCHAR> text) {
  log.AddResolvedPath(KroShownName(text).AsSeq());
  log.AddResultText(KroProviderTexts::kLinkTextNotUtf8);
}

}  // namespace KroLinkText
