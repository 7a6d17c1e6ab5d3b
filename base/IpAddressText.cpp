/*
 * Turns IPv6 text into bytes and back, and formats IPv4 addresses, hex dumps and booleans as wide
 * strings. Parsing first validates: SplitZone takes off brackets and the numeric zone, and
 * ScanAddress checks the syntax. Only then does ParseIpv6Text cut out the groups, with helpers
 * that rely on that check. ParseIpv6HostPort separates a port beforehand and passes the rest on. A
 * small function for closing sockets stands beside these.
 */
#include "base/IpAddressText.h"

#include <cstdio>
#include <cstring>

namespace {

bool IsHex(WCHAR c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only for characters that IsHex accepts; others would be taken for upper-case letters.
unsigned HexVal(WCHAR c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

void AppendAscii(basic_ncstring<WCHAR>& out, const char* s) {
  while (*s) out.push_back(static_cast<WCHAR>(static_cast<unsigned char>(*s++)));
}

// Splits the text into the address part and the zone (scope id).
bool SplitZone(SeqPtr<WCHAR> text, SeqPtr<WCHAR>& addr, uint32_t& scope) {
  // Only a matching pair of brackets is removed; a lone "[" stays and fails the scan later.
  if (text.size() > 1 && text[0] == '[' && text.back() == ']') text = SeqPtr<WCHAR>(text.data() + 1, text.size() - 2);
  scope = 0;
  uint64_t pct = SeqPtr<WCHAR>::npos;
  for (uint64_t i = 0; i < text.size(); ++i)
    if (text[i] == '%') {
      pct = i;
      break;
    }
  if (pct == SeqPtr<WCHAR>::npos) {
    addr = text;
    return true;
  }
  addr = SeqPtr<WCHAR>(text.data(), pct);
  SeqPtr<WCHAR> zone(text.data() + pct + 1, text.size() - pct - 1);
  // At most ten digits keep v within 9999999999, so the 64-bit sum cannot overflow before the
  // 32-bit check. A zone name such as "%eth0" is refused.
  if (addr.empty() || zone.empty() || zone.size() > 10) return false;
  uint64_t v = 0;
  for (uint64_t i = 0; i < zone.size(); ++i) {
    if (zone[i] < '0' || zone[i] > '9') return false;
    v = v * 10 + (zone[i] - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  scope = static_cast<uint32_t>(v);
  return true;
}

bool ScanAddress(SeqPtr<WCHAR> a) {
  // 2 is the length of "::", and 39 that of eight groups of four digits with seven colons.
  if (a.size() < 2 || a.size() > 39) return false;
  // The flags tell what may come next: a digit, a single colon or a double one. A dotted IPv4 tail
  // fails, since "." is none of these.
  bool hexOk = true, colonOk = false, dblOk = true, seenDbl = false;
  unsigned groups = 1, digits = 0;
  uint64_t i = 0, n = a.size();
  while (i < n) {
    WCHAR c = a[i];
    if (c == ':' && i + 1 < n && a[i + 1] == ':') {
      // "::" (both colons present)
      if (!dblOk || seenDbl) return false;
      groups += 2;
      seenDbl = true;
      i += 2;
      hexOk = true;
      colonOk = dblOk = false;
      digits = 0;
    } else if (c == ':') {
      // A single colon needs a digit before it and something after it, so ":1", "1:" and ":::"
      // fail.
      if (!colonOk || i == n - 1) return false;
      groups += 1;
      ++i;
      hexOk = true;
      colonOk = dblOk = false;
      digits = 0;
    } else if (IsHex(c)) {
      if (!hexOk) return false;
      ++digits;
      ++i;
      if (digits <= 3) {
        hexOk = colonOk = dblOk = true;
      } else {
        hexOk = false;
        colonOk = dblOk = true;
      }
    } else {
      return false;
    }
    if (groups > 8) return false;
  }
  // Without "::" exactly eight groups are required; with it, zeros fill the gap.
  return seenDbl || groups == 8;
}

unsigned GroupValue(SeqPtr<WCHAR> g) {
  unsigned v = 0;
  uint64_t start = g.size() > 4 ? g.size() - 4 : 0;
  for (uint64_t i = start; i < g.size(); ++i) v = (v << 4) | HexVal(g[i]);
  return v;
}

// Splits at ":" into at most 8 groups.
unsigned SplitGroups(SeqPtr<WCHAR> s, SeqPtr<WCHAR> (&out)[8]) {
  unsigned k = 0;
  // An empty part, such as the one before "::1", must give no group rather than one empty group.
  if (s.empty()) return 0;
  uint64_t start = 0;
  // Runs one step past the last character, so that the last group is closed too.
  for (uint64_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ':') {
      if (k < 8) out[k++] = SeqPtr<WCHAR>(s.data() + start, i - start);
      start = i + 1;
    }
  }
  return k;
}

}  // namespace

bool IsIpv6Text(SeqPtr<WCHAR> text) {
  SeqPtr<WCHAR> addr;
  uint32_t scope;
  return SplitZone(text, addr, scope) && ScanAddress(addr);
}

bool ParseIpv6Text(SeqPtr<WCHAR> text, Ipv6Addr& out) {
  // Checked before out is touched, so a refused text leaves it unchanged. The check also
  // guarantees at most one "::" and no group above four digits.
  if (!IsIpv6Text(text)) return false;
  SeqPtr<WCHAR> addr;
  uint32_t scope = 0;
  SplitZone(text, addr, scope);
  std::memset(&out, 0, sizeof out);
  out.scopeId = scope;
  uint64_t dbl = SeqPtr<WCHAR>::npos;
  for (uint64_t i = 0; i + 1 < addr.size(); ++i)
    if (addr[i] == ':' && addr[i + 1] == ':') {
      dbl = i;
      break;
    }
  SeqPtr<WCHAR> head = addr, tail;
  if (dbl != SeqPtr<WCHAR>::npos) {
    head = SeqPtr<WCHAR>(addr.data(), dbl);
    tail = SeqPtr<WCHAR>(addr.data() + dbl + 2, addr.size() - dbl - 2);
  }
  SeqPtr<WCHAR> hg[8], tg[8];
  unsigned nh = SplitGroups(head, hg), nt = SplitGroups(tail, tg);
  unsigned groups[8] = {};
  for (unsigned i = 0; i < nh; ++i) groups[i] = GroupValue(hg[i]);
  // Tail groups are aligned to the end and the gap stays 0: "fe80::1" puts fe80 into groups[0] and
  // 1 into groups[7]. Without "::" the tail is empty and the head fills all eight.
  for (unsigned i = 0; i < nt; ++i) groups[8 - nt + i] = GroupValue(tg[i]);
  for (unsigned i = 0; i < 8; ++i) {
    out.bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    out.bytes[2 * i + 1] = static_cast<uint8_t>(groups[i]);
  }
  return true;
}

bool ParseIpv6HostPort(SeqPtr<WCHAR> text, Ipv6Addr& out, uint16_t& port) {
  SeqPtr<WCHAR> addr = text;
  uint32_t p = 0;
  uint64_t close = SeqPtr<WCHAR>::npos;
  if (!text.empty() && text[0] == '[') {
    for (uint64_t i = 0; i < text.size(); ++i)
      if (text[i] == ']') {
        close = i;
        break;
      }
  }
  // Only bracketed text can carry a port; otherwise the whole text is the address and the port is
  // 0. "[::1]:443" gives "[::1]" and 443, and "[::1]:" gives port 0. SplitZone removes the
  // brackets later.
  if (close != SeqPtr<WCHAR>::npos) {
    addr = SeqPtr<WCHAR>(text.data(), close + 1);
    SeqPtr<WCHAR> rest(text.data() + close + 1, text.size() - close - 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      for (uint64_t i = 1; i < rest.size(); ++i) {
        if (rest[i] < '0' || rest[i] > '9') return false;
        p = p * 10 + (rest[i] - '0');
        // Tested after each digit, so p cannot overflow however long the digits run.
        if (p > 65535) return false;
      }
    }
  }
  // Comes after the port check, so on false neither out nor port has changed.
  if (!ParseIpv6Text(addr, out)) return false;
  port = static_cast<uint16_t>(p);
  return true;
}

basic_ncstring<WCHAR> FormatIpv6(const Ipv6Addr& a) {
  unsigned g[8];
  for (int i = 0; i < 8; ++i) g[i] = (unsigned(a.bytes[2 * i]) << 8) | a.bytes[2 * i + 1];
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Runs of at least two zero groups qualify, and the first of equal runs wins:
    // 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    if (j - i >= 2 && j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  basic_ncstring<WCHAR> out;
  char buf[16];
  for (int i = 0; i < 8; ++i) {
    if (!out.empty() && out.back() != ':') out.push_back(':');
    if (i == bestStart) {
      // Unless the run opens the address, one colon is already there and the second completes
      // "::".
      AppendAscii(out, out.empty() ? "::" : ":");
      // One less than the run, because the loop adds the last step itself.
      i += bestLen - 1;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    AppendAscii(out, buf);
  }
  if (a.scopeId) {
    std::snprintf(buf, sizeof buf, "%%%u", a.scopeId);
    AppendAscii(out, buf);
  }
  return out;
}

basic_ncstring<WCHAR> FormatIpv4(uint32_t a) {
  char buf[20];
  // The highest byte comes first: 0xC0A80001 gives 192.168.0.1.
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  basic_ncstring<WCHAR> out;
  AppendAscii(out, buf);
  return out;
}

basic_ncstring<WCHAR> HexDump(SeqPtr<unsigned char> bytes, uint32_t indentation) {
  basic_ncstring<WCHAR> out;
  uint64_t n = bytes.size();
  uint64_t off = 0;
  char buf[16];
  // The test comes last, so empty input still gives one row, with offset 00000000 and blank
  // columns.
  do {
    if (off) out.push_back('\n');
    out.append(indentation, u' ');
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(off));
    AppendAscii(out, buf);
    AppendAscii(out, "   ");
    for (uint64_t i = 0; i < 16; ++i) {
      if (off + i < n) {
        std::snprintf(buf, sizeof buf, "%02x ", bytes[off + i]);
        AppendAscii(out, buf);
      } else {
        // Blanks stand in for missing bytes, so that the text column of a short last row stays in
        // line.
        AppendAscii(out, "   ");
      }
      if (i == 7) out.push_back(' ');
    }
    AppendAscii(out, "  ");
    for (uint64_t i = 0; i < 16; ++i) {
      if (off + i < n) {
        unsigned char c = bytes[off + i];
        out.push_back(c >= 32 && c <= 126 ? WCHAR(c) : WCHAR('.'));
      } else {
        out.push_back(' ');
      }
    }
    off += 16;
  } while (off < n);
  return out;
}

basic_ncstring<WCHAR> BoolToWideText(bool value) {
  return value ? basic_ncstring<WCHAR>(u"true") : basic_ncstring<WCHAR>(u"false");
}

void CloseSocket(SOCKET s) {
  if (s == INVALID_SOCKET) return;
  // Ends both directions before the close; the results of both calls are ignored. s is a copy, so
  // the caller must drop its own value.
  shutdown(s, SD_BOTH);
  closesocket(s);
}
