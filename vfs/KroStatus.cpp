#include "vfs/KroStatus.h"

#include "vfs/FsResult.h"

const RefPtr<QtStr>& SharedEmptyText() {
  static const RefPtr<QtStr> text(new QtStr);
  return text;
}

const RefPtr<QtStr>& SharedLanguageTag() {
  static const RefPtr<QtStr> tag(new QtStr(u"en"));
  return tag;
}

const RefPtr<QtKroAttrs>& KroDirAttrs() {
  static const RefPtr<QtKroAttrs> attrs([] {
    QtKroAttrs* a = new QtKroAttrs;
    a->m_validAttrFlags = KroAttrFlag::Size;
    a->m_type = KroType::Directory;
    a->m_size = 0;
    return a;
  }());
  return attrs;
}

RefPtr<QtKroStatus> KroStatusFromCode(uint32_t code) {
  if (code == 0) return RefPtr<QtKroStatus>(new QtKroStatus(KroStatusCode::Ok, SharedEmptyText(), SharedEmptyText()));
  return RefPtr<QtKroStatus>(new QtKroStatus(static_cast<KroStatusCode>(code),
                                             RefPtr<QtStr>(new QtStr(ResultMessage(code))), SharedLanguageTag()));
}

RefPtr<QtKroStatus> KroStatusWithText(uint32_t code, RefPtr<QtStr> message, RefPtr<QtStr> languageTag) {
  if (!languageTag) languageTag = message && !message->empty() ? SharedLanguageTag() : SharedEmptyText();
  return RefPtr<QtKroStatus>(new QtKroStatus(static_cast<KroStatusCode>(code), message, languageTag));
}

RefPtr<QtKroStatus> KroStatusWithText(uint32_t code, SeqPtr<WCHAR> message, RefPtr<QtStr> languageTag) {
  return KroStatusWithText(code, RefPtr<QtStr>(new QtStr(message)), static_cast<RefPtr<QtStr>&&>(languageTag));
}
