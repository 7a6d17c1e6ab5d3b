/*
 * Builds the status objects that answer requests, along with the constant texts and directory
 * attributes they share. Function-local statics create each shared object on first use, and the
 * const references handed out let many statuses point at one instance.
 */
#include "vfs/KroStatus.h"

#include "vfs/FsResult.h"

const RefPtrConst<QtStr>& SharedEmptyText() {
  static const RefPtrConst<QtStr> text(new QtStr);
  return text;
}

const RefPtrConst<QtStr>& SharedLanguageTag() {
  static const RefPtrConst<QtStr> tag(new QtStr(u"en"));
  return tag;
}

const RefPtrConst<QtKroAttrs>& KroDirAttrs() {
  static const RefPtrConst<QtKroAttrs> attrs([] {
    QtKroAttrs* a = new QtKroAttrs;
    // Only the size is flagged as valid; the directory type is carried in its own field.
    a->m_validAttrFlags = KroAttrFlag::Size;
    a->m_type = KroType::Directory;
    a->m_size = 0;
    return a;
  }());
  return attrs;
}

namespace {

// The fixed texts of the lower status codes, made once and shared like the
// empty text: the end of a file answers the last read of every download.
constexpr uint32_t kSharedTexts = 64;

const RefPtrConst<QtStr>* SharedStatusTexts() {
  static const RefPtrConst<QtStr>* texts = [] {
    auto* t = new RefPtrConst<QtStr>[kSharedTexts];  // never freed: statuses may outlive any owner
    for (uint32_t c = 0; c < kSharedTexts; ++c) t[c] = RefPtrConst<QtStr>(new QtStr(ResultMessage(c)));
    return t;
  }();
  return texts;
}

}  // namespace

RefPtr<QtKroStatus> KroStatusFromCode(uint32_t code) {
  if (code == 0) return RefPtr<QtKroStatus>(new QtKroStatus(KroStatusCode::Ok, SharedEmptyText(), SharedEmptyText()));
  const RefPtrConst<QtStr> text =
      code < kSharedTexts ? SharedStatusTexts()[code] : RefPtrConst<QtStr>(new QtStr(ResultMessage(code)));
  return RefPtr<QtKroStatus>(new QtKroStatus(static_cast<KroStatusCode>(code), text, SharedLanguageTag()));
}

RefPtr<QtKroStatus> KroStatusWithText(uint32_t code, RefPtrConst<QtStr> message, RefPtrConst<QtStr> languageTag) {
  // A tag from the caller is kept. Without one, a non-empty message is tagged "en", and a null or
  // empty message gets the empty tag.
  if (!languageTag) languageTag = message && !message->empty() ? SharedLanguageTag() : SharedEmptyText();
  return RefPtr<QtKroStatus>(new QtKroStatus(static_cast<KroStatusCode>(code), message, languageTag));
}

RefPtr<QtKroStatus> KroStatusWithText(uint32_t code, SeqPtr<WCHAR> message, RefPtrConst<QtStr> languageTag) {
  // The tag is moved on, and a null one stays null so that the other overload picks the default.
  return KroStatusWithText(code, RefPtrConst<QtStr>(new QtStr(message)),
                           static_cast<RefPtrConst<QtStr>&&>(languageTag));
}
