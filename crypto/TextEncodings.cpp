/*
 * Decodes Base64, derives Base32 names from SHA-256 digests, lower-cases text and checks the
 * syntax of DNS names. A name is digested by lower-casing it, converting it to UTF-8 and hashing
 * the bytes with the shared provider, so the first such call may load the provider module and can
 * fail as that load does. The decoder and the DNS check are small state machines that go through
 * their text once, and they need no provider.
 */
#include "crypto/TextEncodings.h"

#include "base/NumCast.h"
#include "base/TextConv.h"
#include "crypto/Xe.h"

#include "platform/CaseMap.h"

namespace {

// Gives -1 for "=" and white space too, so the decoder has to treat those apart.
int Base64Index(WCHAR c) {
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'a' && c <= u'z') return c - u'a' + 26;
  if (c >= u'0' && c <= u'9') return c - u'0' + 52;
  if (c == u'+') return 62;
  if (c == u'/') return 63;
  return -1;
}

// Unicode simple lower-casing of UTF-16 units (surrogates unchanged), as the
// system lower-cases names it compares; CharLowerBuffW takes at most
// 0xFFFFFFFF units per call.
void LowerCaseInPlace(basic_ncstring<WCHAR>& s) {
  WCHAR* p = s.buffer();
  for (uint64_t left = s.size(); left > 0;) {
    const DWORD n = left > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(left);
    CharLowerBuffW(p, n);
    p += n;
    left -= n;
  }
}

}  // namespace

bool Base64Decode(SeqPtr<WCHAR> text, datavect<unsigned char>& out, bool stopAtFirstError) {
  uint64_t start = out.size();
  // Room for the largest possible output plus slack, cut back at the end: 8 characters reserve 13
  // bytes and yield at most 6.
  out.resize(start + (text.size() + 10) * 3 / 4);
  uint64_t pos = start;
  // need counts the characters missing from the current group of four, and bits collects their
  // six-bit values.
  int need = 4;
  uint32_t bits = 0;
  bool padSeen = false;
  bool error = false;
  for (WCHAR c : text) {
    bool bad = false;
    // Padding is valid only as the third or fourth character of a group. "TQ==" has the values 19
    // and 16 and gives the single byte 77.
    if (c == u'=') {
      if (need == 2) {
        bits <<= 6;
        padSeen = true;
        need = 1;
      } else if (need == 1) {
        bits <<= 6;
        out[pos++] = static_cast<unsigned char>(bits >> 16);
        // A group with one "=" holds two bytes, a group with two holds one: "TWE=" gives 77 and
        // 97.
        if (!padSeen) out[pos++] = static_cast<unsigned char>(bits >> 8);
        need = 4, bits = 0, padSeen = false;
      } else {
        bad = true;
      }
    } else if (int idx = Base64Index(c); idx >= 0) {
      // Once a group has its first "=", only a second one can complete it.
      if (padSeen) {
        bad = true;
      } else {
        bits = (bits << 6) | static_cast<uint32_t>(idx);
        if (--need == 0) {
          out[pos++] = static_cast<unsigned char>(bits >> 16);
          out[pos++] = static_cast<unsigned char>(bits >> 8);
          out[pos++] = static_cast<unsigned char>(bits);
          need = 4, bits = 0;
        }
      }
    } else if (c != 9 && c != 10 && c != 13 && c != 32) {
      bad = true;
    }
    if (bad) {
      // The group's state is left alone, so decoding can go on as if the bad character were
      // absent; the final result is still false.
      error = true;
      if (stopAtFirstError) break;
    }
  }
  KRO_ENSURE_ABORT_TEXT(!out.alloc_fail(), "!out.alloc_fail()", "Base64Decode");
  // Bytes of completed groups stay in out even when the result is false; an unfinished last group
  // adds nothing.
  out.resize(pos);
  return !error && need == 4;
}

basic_ncstring<WCHAR> Sha256ToBase32(SeqPtr<unsigned char> bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  RefPtr<Xe::Hash> hash = Xe::InstanceRef().CreateHashUnkeyed(u"sha256");
  datavect<unsigned char> digest;
  digest.resize(hash->DigestSize());
  hash->Update(bytes);
  hash->Digest(digest.data(), NumCast<DWORD>(digest.size()));
  basic_ncstring<WCHAR> out;
  uint32_t acc = 0;
  unsigned accBits = 0;
  for (unsigned char b : digest) {
    // Old bits are never masked off: they move up and out of acc, and only the low accBits bits
    // count.
    acc = (acc << 8) | b;
    accBits += 8;
    while (accBits >= 5) {
      out.push_back(static_cast<WCHAR>(kAlphabet[(acc >> (accBits - 5)) & 31]));
      accBits -= 5;
    }
  }
  // Left-over bits are filled up with zeros on the right. A 32-byte digest gives 51 full
  // characters and one spare bit, so the text has 52 characters and ends in A or Q.
  if (accBits) out.push_back(static_cast<WCHAR>(kAlphabet[(acc << (5 - accBits)) & 31]));
  return out;  // digest is wiped by its destructor
}

// Names that differ only in case get the same text, because lower-casing comes before the hash.
basic_ncstring<WCHAR> NameToSha256Base32(SeqPtr<WCHAR> name) {
  basic_ncstring<WCHAR> lower(name);
  LowerCaseInPlace(lower);
  basic_ncstring<char> utf8 = WideToNarrow(lower.AsSeq(), CP_UTF8);
  return Sha256ToBase32(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(utf8.c_str()), utf8.size()));
}

basic_ncstring<WCHAR> ToLowerAscii(SeqPtr<WCHAR> text) {
  basic_ncstring<WCHAR> out(text);
  for (uint64_t i = 0; i < out.size(); ++i)
    if (out[i] >= u'A' && out[i] <= u'Z') out[i] = static_cast<WCHAR>(out[i] + 0x20);
  return out;
}

bool IsValidDnsName(uint32_t flags, SeqPtr<WCHAR> name) {
  if (name.size() > 253) return false;
  // The state records what kind of character came last, which is enough to judge the next one.
  enum { Start, AfterDot, AfterLetter, AfterHyphen, AfterStar } state = Start;
  const bool underscoreIsLetter = (flags & (DnsAllowNonAscii | DnsAcceptAnyEnd | DnsUnderscoreIsLetter)) != 0;
  for (WCHAR c : name) {
    bool letter = IsAsciiAlnum(c) || (c == u'_' && underscoreIsLetter);
    if (c >= 0x80) {
      // Surrogates are refused even when other non-ASCII units are allowed.
      if (!(flags & DnsAllowNonAscii) || (c >= 0xD800 && c <= 0xDFFF)) return false;
      letter = true;
    }
    if (letter) {
      if (state == AfterStar) return false;
      state = AfterLetter;
    } else if (c == u'-') {
      if (state != AfterLetter && state != AfterHyphen) return false;
      state = AfterHyphen;
    } else if (c == u'*') {
      // A star must be the very first character, and only a dot or the end may follow: "*.a"
      // passes, "*a" and "a.*" do not.
      if (state != Start || !(flags & DnsAllowLeadingWildcard)) return false;
      state = AfterStar;
    } else if (c == u'.') {
      // Refuses a leading dot, an empty label as in "a..b" and a label that ends in a hyphen.
      if (state != AfterLetter && state != AfterStar) return false;
      state = AfterDot;
    } else if (c == u'_') {
      if (!(flags & DnsAllowLeadingUnderscore) || (state != Start && state != AfterDot)) return false;
      // Treated like a hyphen from here on, so that a label cannot consist of the underscore
      // alone: "_a" passes, "_.a" does not.
      state = AfterHyphen;
    } else {
      return false;
    }
  }
  // Without DnsAcceptAnyEnd an empty name and a trailing dot or hyphen are refused, as is a last
  // label of just "_".
  return (flags & DnsAcceptAnyEnd) || state == AfterLetter || state == AfterStar;
}
