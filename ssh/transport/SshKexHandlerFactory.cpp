/*
 * Answers questions about key-exchange names by comparing text alone. AddCurve25519Alias completes
 * and filters a comma-separated list, in its one-argument form against the names the cryptography
 * module reports. The hash functions and IsGroupExchangeName classify a single name through the
 * small matching helpers, which compare exactly and respect case.
 */
#include "ssh/transport/SshKexHandlerFactory.h"

#include "base/CommaList.h"
#include "crypto/Xe.h"

namespace {

const SeqPtr<WCHAR> kCurve25519 = u"curve25519-sha256";
const SeqPtr<WCHAR> kCurve25519LibSsh = u"curve25519-sha256@libssh.org";

bool EndsWith(SeqPtr<WCHAR> s, SeqPtr<WCHAR> tail) {
  if (tail.size() > s.size()) return false;
  for (uint64_t i = 0; i < tail.size(); ++i)
    if (s[s.size() - tail.size() + i] != tail[i]) return false;
  return true;
}

bool StartsWith(SeqPtr<WCHAR> s, SeqPtr<WCHAR> head) {
  if (head.size() > s.size()) return false;
  for (uint64_t i = 0; i < head.size(); ++i)
    if (s[i] != head[i]) return false;
  return true;
}

bool Contains(SeqPtr<WCHAR> s, SeqPtr<WCHAR> part) {
  if (part.size() > s.size()) return false;
  for (uint64_t at = 0; at + part.size() <= s.size(); ++at)
    if (StartsWith(SeqPtr<WCHAR>(s.data() + at, s.size() - at), part)) return true;
  return false;
}

bool SameText(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b) { return a.size() == b.size() && StartsWith(a, b); }

}  // namespace

basic_ncstring<WCHAR> AddCurve25519Alias(SeqPtr<WCHAR> names, SeqPtr<WCHAR> supported) {
  basic_ncstring<WCHAR> list(names);
  const bool plain = CommaListContains(names, kCurve25519, 0);
  const bool libssh = CommaListContains(names, kCurve25519LibSsh, 0);
  // With both names or neither in the list nothing is added; a lone "curve25519-sha256" gets the
  // libssh.org form behind it, so the alias ranks last.
  if (plain != libssh) {
    const SeqPtr<WCHAR> missing = plain ? kCurve25519LibSsh : kCurve25519;
    if (!list.empty()) list.push_back(u',');
    list.append(missing);
  }
  return CommaListIntersect(list.AsSeq(), supported);
}

basic_ncstring<WCHAR> AddCurve25519Alias(SeqPtr<WCHAR> names) {
  Xe& xe = Xe::InstanceRef();
  WCHAR* supported = nullptr;
  Xe::CheckResult(xe.XeEcdhEnum(&supported));
  basic_ncstring<WCHAR> out;
  // The module's string has to outlive the intersection that reads it and is freed on both ways
  // out, also when building the list throws.
  try {
    out = AddCurve25519Alias(names, SeqPtr<WCHAR>(static_cast<const WCHAR*>(supported)));
  } catch (...) {
    FreeCoTaskMemStr(&supported);
    throw;
  }
  FreeCoTaskMemStr(&supported);
  return out;
}

// The hash is the end of these names: "diffie-hellman-group-exchange-sha256" gives "sha256".
SeqPtr<WCHAR> DhKexHashName(SeqPtr<WCHAR> kexName) {
  if (EndsWith(kexName, u"-sha1")) return u"sha1";
  if (EndsWith(kexName, u"-sha256")) return u"sha256";
  if (EndsWith(kexName, u"-sha512")) return u"sha512";
  return SeqPtr<WCHAR>();
}

// GSS names go on after the hash, so it is sought inside the name with a hyphen on both sides:
// "gss-gex-sha1-" and whatever follows gives "sha1".
SeqPtr<WCHAR> GssKexHashName(SeqPtr<WCHAR> kexName) {
  if (Contains(kexName, u"-sha1-")) return u"sha1";
  if (Contains(kexName, u"-sha256-")) return u"sha256";
  if (Contains(kexName, u"-sha512-")) return u"sha512";
  return SeqPtr<WCHAR>();
}

// Unlike the other two, this never returns an empty name: whatever is not one of the two larger
// NIST curves, curve25519 included, gets "sha256".
SeqPtr<WCHAR> EcdhKexHashName(SeqPtr<WCHAR> kexName) {
  if (SameText(kexName, u"ecdh-sha2-nistp521")) return u"sha512";
  if (SameText(kexName, u"ecdh-sha2-nistp384")) return u"sha384";
  return u"sha256";
}

bool IsGroupExchangeName(SeqPtr<WCHAR> kexName) {
  // The GSS name is matched by its head only, because its tail varies.
  return SameText(kexName, u"diffie-hellman-group-exchange-sha256") ||
         SameText(kexName, u"diffie-hellman-group-exchange-sha1") || StartsWith(kexName, u"gss-gex-sha1-");
}
