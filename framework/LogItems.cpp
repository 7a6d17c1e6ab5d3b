// The items by which errors of every kind enter a ServiceLog record: a fixed
// sequence under one group heading, with fixed names, so that the server can
// show any error the same way.
#include "base/ErrCls.h"
#include "base/ErrorText.h"
#include "base/TextConv.h"
#include "base/WException.h"
#include "framework/ServiceLog.h"
#include "framework/StrellErrorHelper.h"
#include "framework/TextSanitizer.h"
#include "framework/quanta/QtError.h"
#include "framework/quanta/QtStr.h"

namespace {

// A code as it is to be logged: value can differ from the code given, because CodeRule may cut it
// to 32 bits.
struct CodeItem {
  uint64_t value;
  uint8_t flags;
};

// Codes up to 99999 in decimal; larger ones, and negative ones reduced to
// their low 32 bits when they fit, in hexadecimal.
CodeItem CodeRule(uint64_t code) {
  // The sign decides the form, so the unsigned code is first read as a signed 64-bit number.
  const int64_t c = static_cast<int64_t>(code);
  if (c >= 0 && c <= 99999) return {code, 0};
  if (c > 99999) return {code, ServiceLog::HexNumber};
  // A sign-extended 32-bit code loses its upper half: 0xFFFFFFFF80070005 is -2147024891 as a
  // signed number and is logged as 80070005. Anything lower needs more than 32 bits and keeps all
  // 64.
  if (c >= -2147483648LL) return {code & 0xFFFFFFFFull, ServiceLog::HexNumber};
  return {code, ServiceLog::HexNumber};
}

bool HasLineBreak(SeqPtr<WCHAR> t) {
  for (uint64_t i = 0; i < t.size(); ++i)
    if (t[i] == u'\r' || t[i] == u'\n') return true;
  return false;
}

// Texts of one line get no flag; a single carriage return or line feed is enough to set MultiLine.
uint8_t MultiLineFlag(SeqPtr<WCHAR> t) { return HasLineBreak(t) ? ServiceLog::MultiLine : 0; }

// The classes whose codes the system can explain. AddQtError adds a message item for them, and
// QtErrorToText uses the system's text in place of class and code names.
bool IsSystemClass(uint32_t cls) { return cls == 2 || cls == 15 || cls == 16; }

// Class and code names from the error-helper chain, or the plain class
// name and no code name when no node knows the class.
void ErrorNames(uint32_t cls, uint64_t code, SeqPtr<WCHAR>& className, SeqPtr<WCHAR>& codeName) {
  // A node may know the class and still return an empty name, so callers test both results and
  // fall back to numbers.
  if (const StrellErrorHelper::Node* node = StrellErrorHelper::Find(cls)) {
    className = node->GetClassName(cls);
    codeName = node->GetCodeName(code);
  } else {
    className = SeqPtr<WCHAR>(ErrClsName(cls));
    codeName = SeqPtr<WCHAR>();
  }
}

// 64 bits need at most 16 hexadecimal digits, which the buffer holds; digits is the width to pad
// to, 0 for none.
void AppendHex(ncwstring& out, uint64_t v, unsigned digits) {
  WCHAR buf[17];
  const uint64_t n = NumToWideText(v, buf, 16, digits, false);
  out.append(buf, n);
}

// The largest 64-bit value has 20 decimal digits, so it fits the buffer.
void AppendDec(ncwstring& out, uint64_t v) {
  WCHAR buf[21];
  const uint64_t n = NumToWideText(v, buf, 10, 0, false);
  out.append(buf, n);
}

}  // namespace

ServiceLog& ServiceLog::AddSystemError(SeqPtr<WCHAR> heading, const SystemError& e) {
  // Counts the heading, type, operation, code and message, and a sixth item only when there is
  // extended info; keep it in step with the items added below.
  ReserveMore(e.GetExtendedInfo().empty() ? 5 : 6);
  const uint32_t cls = e.GetErrCls();
  AddGroup(heading, 0);
  // Any class other than 2 and 15 is labelled Com here.
  AddStr(u"type", cls == 2 ? SeqPtr<WCHAR>(u"WinApi") : cls == 15 ? SeqPtr<WCHAR>(u"NtStatus") : SeqPtr<WCHAR>(u"Com"),
         0);
  AddStr(u"operation", e.GetOperation(), 0);
  const CodeItem code = CodeRule(e.GetCode());
  AddNum(u"code", code.value, code.flags);
  AddStr(u"message", e.GetErrorMessage().AsSeq(), 0);
  AddStr(u"extendedInfo", e.GetExtendedInfo(), OmitIfEmpty);
  return *this;
}

ServiceLog& ServiceLog::AddException(SeqPtr<WCHAR> heading, const WException& e) {
  ReserveMore(3);
  const SeqPtr<WCHAR> desc = e.GetDescription();
  AddGroup(heading, 0);
  AddStr(u"type", u"Exception", 0);
  AddStr(u"message", desc, MultiLineFlag(desc));
  return *this;
}

ServiceLog& ServiceLog::AddException(SeqPtr<WCHAR> heading, const std::exception& e) {
  ReserveMore(3);
  AddGroup(heading, 0);
  AddStr(u"type", u"Exception", 0);
  basic_ncstring<WCHAR> what;
  // The text of a standard exception is narrow, so it is widened from the ANSI code page first; a
  // failed conversion is thrown as N2WException.
  if (!NarrowToWideCp(SeqPtr<char>(e.what()), CP_ACP, what)) throw N2WException();
  AddStr(u"message", what.AsSeq(), MultiLineFlag(what.AsSeq()));
  return *this;
}

ServiceLog& ServiceLog::AddException(SeqPtr<WCHAR> heading, SeqPtr<WCHAR> text) {
  // Without a text there is no message item, just the heading and the type.
  ReserveMore(text.empty() ? 2 : 3);
  AddGroup(heading, 0);
  AddStr(u"type", u"Exception", 0);
  if (!text.empty()) AddStr(u"message", text, MultiLineFlag(text));
  return *this;
}

ServiceLog& ServiceLog::AddHelp(SeqPtr<WCHAR> text, uint8_t flags) {
  // Tested before the group is opened, since otherwise an omitted message would leave a bare help
  // heading in the record.
  if (text.empty() && (flags & OmitIfEmpty)) return *this;
  ReserveMore(2);
  AddGroup(u"help", 0);
  AddStr(u"message", text, flags);
  return *this;
}

ServiceLog& ServiceLog::AddQtError(const RefPtr<QtError>& error) {
  const QtError& e = error.GetRef();
  const uint32_t cls = static_cast<uint32_t>(e.m_cls);
  const uint64_t code = e.m_code;
  const QtStr& desc = RefPtrConst<QtStr>(e.m_desc).GetRef();
  // The heading, type, component, class, code and description make six; system classes may add a
  // message.
  ReserveMore(IsSystemClass(cls) ? 7 : 6);
  AddGroup(u"result", 0);
  AddStr(u"type", u"Strell", 0);
  // An error raised outside any component has no component name.
  AddStr(u"component", e.m_component ? e.m_component->AsSeq() : SeqPtr<WCHAR>(), 0);
  SeqPtr<WCHAR> className, codeName;
  ErrorNames(cls, code, className, codeName);
  // Class and code are each logged by name if there is one and as a number otherwise, so an
  // unknown error still keeps both items.
  if (!className.empty())
    AddStr(u"class", className, 0);
  else
    AddNum(u"class", cls, cls > 99999 ? HexNumber : 0);
  if (!codeName.empty()) {
    AddStr(u"code", codeName, 0);
  } else if (cls == 2 || cls == 15) {
    // WinApi and NtStatus codes are cut to 32 bits where they fit. The branch below keeps all 64
    // bits of a negative code, so -5 is logged as FFFFFFFFFFFFFFFB.
    const CodeItem c = CodeRule(code);
    AddNum(u"code", c.value, c.flags);
  } else {
    const int64_t c = static_cast<int64_t>(code);
    AddNum(u"code", code, (c < 0 || c > 99999) ? HexNumber : 0);
  }
  if (IsSystemClass(cls)) {
    // A code the system has no text for gets no message item; the description below is added in
    // either case.
    const basic_ncstring<WCHAR> msg = GetErrorMessage(cls, code);
    if (!msg.empty()) AddStr(u"message", msg.AsSeq(), 0);
  }
  AddStr(u"description", desc.AsSeq(), MultiLineFlag(desc.AsSeq()));
  return *this;
}

// Builds one readable text instead of log items. Bit 1 of flags separates the parts with a space
// rather than a line feed, and bit 2 leaves out the component line. System classes give the
// description followed by the system's error text; the others give class, code and message in one
// sentence.
basic_ncstring<WCHAR> QtErrorToText(const RefPtr<QtError>& error, uint32_t flags) {
  const QtError& e = error.GetRef();
  const QtStr& desc = RefPtrConst<QtStr>(e.m_desc).GetRef();
  const SeqPtr<WCHAR> sep = (flags & 1) ? SeqPtr<WCHAR>(u" ") : SeqPtr<WCHAR>(u"\n");
  const uint32_t cls = static_cast<uint32_t>(e.m_cls);
  const uint64_t code = e.m_code;
  basic_ncstring<WCHAR> out;
  out.reserve(101);
  if (e.m_component && !(flags & 2)) {
    out.append(u"Error in component ");
    out.append(TrimWhiteSpace(e.m_component->AsSeq()));
    out.append(u".");
    out.append(sep);
  }
  const SeqPtr<WCHAR> trimmed = TrimWhiteSpace(desc.AsSeq());
  if (IsSystemClass(cls)) {
    // An empty description adds nothing: the component line already ends
    // with its full stop and separator.
    if (!trimmed.empty()) {
      out.append(trimmed);
      // The text just appended is not empty, so there is a last character to look at; a
      // description that ends with a full stop gets no second one.
      if (out[out.size() - 1] != u'.') out.push_back(u'.');
      out.append(sep);
    }
    out += FormatErrorText(cls, code);
    return out;
  }
  SeqPtr<WCHAR> className, codeName;
  ErrorNames(cls, code, className, codeName);
  out.append(u"Error class: ");
  if (!className.empty()) {
    out.append(className);
  } else if (cls <= 99999) {
    AppendDec(out, cls);
  } else {
    out.append(u"0x");
    AppendHex(out, cls, 0);
  }
  out.append(u", code: ");
  const int64_t c = static_cast<int64_t>(code);
  if (!codeName.empty()) {
    out.append(codeName);
  } else if (c >= 0 && c <= 99999) {
    AppendDec(out, code);
  } else {
    out.append(u"0x");
    // Hexadecimal codes are padded to 8 digits when they fit in 32 bits, and to 16 otherwise:
    // 100000 gives 0x000186A0 and -1 gives 0xFFFFFFFF.
    if (c >= 0 && code <= 0xFFFFFFFFull)
      AppendHex(out, code, 8);
    else if (c < 0 && c >= -2147483648LL)
      AppendHex(out, code & 0xFFFFFFFFull, 8);
    else
      AppendHex(out, code, 16);
  }
  if (!trimmed.empty()) {
    out.append(u", message: ");
    out.append(trimmed);
  }
  // Ends the sentence without doubling the message's own full stop. With no names and no
  // description, class 70000 and code 100000 give "Error class: 70000, code: 0x000186A0."
  if (out.empty() || out[out.size() - 1] != u'.') out.push_back(u'.');
  return out;
}
