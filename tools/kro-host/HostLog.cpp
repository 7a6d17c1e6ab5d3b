#include "tools/kro-host/HostLog.h"

#include "framework/DecodeContext.h"
#include "framework/ServiceLog.h"
#include "link/QtSubsysLog.h"
#include "link/QtSubsysPasswd.h"
#include "link/QtSubsysUpload.h"
#include "platform/CodePage.h"
#include "platform/ModuleText.h"

#include <algorithm>

namespace kro_host {

namespace {

std::string Utf8(SeqPtr<WCHAR> s) { return plat::Utf16ToUtf8(std::u16string_view(s.data(), s.size())); }

// Appends the text as UTF-8; the ASCII that most of it is goes across unit
// by unit, the rest through the full conversion.
void AppendUtf8(std::string& out, SeqPtr<WCHAR> s) {
  const WCHAR* p = s.data();
  const size_t n = s.size(), base = out.size();
  size_t i = 0;
  while (i < n && p[i] < 0x80) ++i;
  out.resize(base + i);
  char* o = out.data() + base;
  for (size_t k = 0; k < i; ++k) o[k] = static_cast<char>(p[k]);
  if (i == n) return;
  const size_t more = plat::Utf16ToUtf8Bytes(p + i, n - i, nullptr);
  out.resize(base + i + more);
  plat::Utf16ToUtf8Bytes(p + i, n - i, out.data() + base + i);
}

void AppendNumber(std::string& out, uint64_t v) {
  char buf[24];
  char* e = buf + sizeof buf;
  char* b = e;
  do {
    *--b = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  out.append(b, static_cast<size_t>(e - b));
}

// The value's name without its type ("Client"), or its number for a value
// without one.
template <class E>
std::string EnumName(E value) {
  const ncwstring text = EnumTextOf(E{}).Text(uint32_t(value));
  const std::string s = Utf8(text.AsSeq());
  const size_t dot = s.find('.');
  return dot == std::string::npos ? s : s.substr(dot + 1);
}

template <class Q>
bool DecodeBody(Q& q, std::string_view body) {
  StaticDecodeContext ctx(body.data(), body.size());
  return q.Decode(ctx).ok;
}

// Appends a record's items to a line as the decoder reads them: each item
// in order, groups in braces, numbers in decimal, text as UTF-8.
class RecordText final : public ServiceLog::ItemSink {
 public:
  explicit RecordText(std::string& out) : m_out(out), m_start(out.size()) {}

  void Take(const ServiceLog::ItemView& it) override {
    if (it.type == ServiceLog::EndType) {
      m_out += " }";
      return;
    }
    m_out += m_out.size() == m_start || m_out.back() == '{' ? " " : "; ";
    AppendUtf8(m_out, it.name);
    switch (it.type) {
      case ServiceLog::GrpType:
        m_out += " {";
        break;
      case ServiceLog::NumType:
        m_out += '=';
        AppendNumber(m_out, it.value);
        break;
      case ServiceLog::UtcType:
        m_out += "=@";
        AppendNumber(m_out, it.value);
        break;
      case ServiceLog::BlnType:
        m_out += it.value ? "=true" : "=false";
        break;
      case ServiceLog::StrType:
        m_out += '=';
        AppendUtf8(m_out, it.text);
        break;
      case ServiceLog::BinType:
        m_out += "=<";
        AppendNumber(m_out, it.bytes.size());
        m_out += " bytes>";
        break;
      default:
        break;
    }
  }

 private:
  std::string& m_out;
  const size_t m_start;
};

// Appends the record's items to out; false, with out as it was, for bytes
// that are not a record.
bool AppendRecordText(std::string& out, SeqPtr<unsigned char> bytes) {
  const size_t start = out.size();
  RecordText text(out);
  if (ServiceLog::ReadEach(bytes, text)) return true;
  out.resize(start);
  return false;
}

}  // namespace

std::string Printable(std::string_view text, size_t max) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), max) + 16);
  size_t i = 0;
  for (; i < text.size() && out.size() < max; ++i) {
    // A run of characters that pass as they are goes across at once (as
    // far as the limit).
    size_t run = i;
    const size_t runEnd = i + std::min(text.size() - i, max - out.size());
    while (run < runEnd && static_cast<unsigned char>(text[run]) >= 0x20 &&
           static_cast<unsigned char>(text[run]) < 0x7f && text[run] != '\\')
      ++run;
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run - 1;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // A whole UTF-8 sequence passes; anything else is escaped byte by
      // byte, so that no terminal control sequence gets through.
      size_t len = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
      bool ok = len && i + len <= text.size();
      for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      // C1 controls (U+0080 to U+009F) are escaped as well.
      if (ok && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) ok = false;
      if (ok) {
        out.append(text.substr(i, len));
        i += len - 1;
      } else {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  if (i < text.size()) out += "... (" + std::to_string(text.size() - i) + " more bytes)";
  return out;
}

std::string DescribeErrFrame(std::string_view type, std::string_view body) {
  if (type == "QtSubsysLog") {
    QtSubsysLog q;
    if (!DecodeBody(q, body)) return Printable("log: undecodable record of " + std::to_string(body.size()) + " bytes");
    std::string line = "log " + std::to_string(q.m_code);
    if (q.m_suppressTo) line += " (as " + std::to_string(q.m_suppressTo) + ")";
    line += ":";
    if (q.m_data && !AppendRecordText(line, q.m_data->GetData())) line += " undecodable record";
    return Printable(line);
  }
  if (type == "QtSubsysUpload") {
    QtSubsysUpload q;
    if (!DecodeBody(q, body)) return "upload: undecodable notice";
    auto str = [](const RefPtr<QtStr>& s) { return s ? Utf8(s->AsSeq()) : std::string(); };
    std::string line = "upload: provider=" + EnumName(q.m_provider) +
                       "; mountPath=" + str(q.m_mountPath) + "; rootPath=" + str(q.m_rootPath) +
                       "; nativePath=" + str(q.m_nativePath) + "; bytesWritten=" + std::to_string(q.m_bytesWritten) +
                       "; createdNewFile=" + (q.m_createdNewFile ? "yes" : "no") +
                       "; resizedFile=" + (q.m_resizedFile ? "yes" : "no") + "; removed=" + (q.m_removed ? "yes" : "no") +
                       "; endedBy=" + EnumName(q.m_endedBy);
    return Printable(line);
  }
  if (type == "QtSubsysPasswd") return "password change requested: not supported here, left unanswered";
  return Printable("frame " + std::string(type) + " of " + std::to_string(body.size()) + " bytes (not expected here)");
}

}  // namespace kro_host
