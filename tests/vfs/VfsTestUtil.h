// Helpers of the file-system layer's tests: texts in both widths, and a
// one-line rendering of a log record's items that a test can compare whole.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "framework/ServiceLog.h"
#include "framework/StrellCtlST.h"
#include "framework/quanta/QtStr.h"

namespace vfstest {

inline std::u16string U(SeqPtr<WCHAR> s) { return std::u16string(s.data(), s.size()); }

inline std::string N(SeqPtr<WCHAR> s) {
  std::string out;
  for (uint64_t i = 0; i < s.size(); ++i) out.push_back(s[i] < 0x80 ? static_cast<char>(s[i]) : '?');
  return out;
}

inline RefPtr<QtStr> Str(const char16_t* s) { return RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(s))); }

// Items from `from` on, "; "-separated: "[group]", "name=text", "name#number",
// "name?bool", "name@utc", "name!" and "[/]" for a group end; non-zero
// flags follow as "/0x..".
// flagMask leaves out flag bits (decoded records own every name: 0x01).
inline std::string Render(const ServiceLog& log, uint64_t from = 0, uint8_t flagMask = 0xFF) {
  std::string out;
  for (uint64_t i = from; i < log.Count(); ++i) {
    const ServiceLog::Item& it = log.At(i);
    if (!out.empty()) out += "; ";
    const std::string name = N(it.Name());
    switch (it.type) {
      case ServiceLog::GrpType: out += "[" + name + "]"; break;
      case ServiceLog::EndType: out += "[/]"; break;
      case ServiceLog::FlgType: out += name + "!"; break;
      case ServiceLog::NumType: out += name + "#" + std::to_string(it.value); break;
      case ServiceLog::UtcType: out += name + "@" + std::to_string(it.value); break;
      case ServiceLog::BlnType: out += name + (it.value ? "?1" : "?0"); break;
      case ServiceLog::StrType: out += name + "=" + N(it.Text()); break;
      default: out += name + "<bin>"; break;
    }
    if (it.flags & flagMask) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "/0x%02X", it.flags & flagMask);
      out += buf;
    }
  }
  return out;
}

// The items after the head (kro, names, code, desc).
inline std::string RenderBody(const ServiceLog& log, uint8_t flagMask = 0xFF) {
  uint64_t i = log.FindItem(u"desc");
  return Render(log, i == ServiceLog::kNotFound ? 0 : i + 1, flagMask);
}

// A record read back from its encoding, rendered without the name-ownership
// flag that decoding sets on every item.
inline std::string RenderEncoded(SeqPtr<unsigned char> bytes, bool bodyOnly = false) {
  ServiceLog log;
  log.AddLogs(bytes);
  return bodyOnly ? RenderBody(log, 0xFE) : Render(log, 0, 0xFE);
}

// Bytes as lower-case hexadecimal, two digits each.
inline std::string Hex(SeqPtr<unsigned char> b) {
  std::string s;
  char buf[4];
  for (uint64_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", b[i]);
    s += buf;
  }
  return s;
}

// Lines joined with " | ", for a test's message or a comparison.
inline std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& e : v) s += (s.empty() ? "" : " | ") + e;
  return s;
}

// What arrives next on ins; null once nothing more can: the component under
// test has ended (its error port, linked to `end`, is unlinked) and ins
// hold nothing. Reply ports that the test itself holds stay linked, so the
// error port is what shows the end.
inline RefPtr<Quantum> NextOrEnd(StrellCtlST& ctl, InPort* const* ins, uint64_t count, const InPort* end) {
  RefPtr<Quantum> q = ctl.GetQuantum(ins, count);
  while (!q) {
    if (!ctl.IsLinked(end)) return nullptr;
    ctl.AddExitChild();
    ctl.WaitInPort(ins, count);
    q = ctl.GetQuantum(ins, count);
  }
  return q;
}

}  // namespace vfstest
