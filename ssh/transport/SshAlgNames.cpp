/*
 * Translates algorithm names between wire and display form through one table, scanned row by row.
 * TranslateAlgList cuts a list at its commas and hands each piece to TranslateAlgName, which
 * returns a view of a table text or, without a match, the view it was given. That second case ties
 * the result's lifetime to the caller's text; the list function avoids this by copying each piece
 * into its own string.
 */
#include "ssh/transport/SshAlgNames.h"

namespace {

struct AlgRow {
  SeqPtr<WCHAR> wire;
  SeqPtr<WCHAR> display;
};

// Row order matters for "ssh-rsa": the "RSA" row must stay above the "RSA/sha1" row, since the
// scan direction alone decides between them. The other wire names occur once, so both directions
// agree on them.
const AlgRow kAlgRows[] = {
    {u"aes256-gcm@openssh.com", u"aes256-gcm"},
    {u"aes128-gcm@openssh.com", u"aes128-gcm"},
    {u"chacha20-poly1305@openssh.com", u"chacha20-poly1305"},
    {u"hmac-sha1-etm@openssh.com", u"hmac-sha1-etm"},
    {u"hmac-sha2-256-etm@openssh.com", u"hmac-sha2-256-etm"},
    {u"hmac-sha2-512-etm@openssh.com", u"hmac-sha2-512-etm"},
    {u"curve25519-sha256", u"Curve25519"},
    {u"curve25519-sha256@libssh.org", u"Curve25519@libssh"},
    {u"ecdh-sha2-1.3.132.0.10", u"ECDH/secp256k1"},
    {u"ecdh-sha2-nistp521", u"ECDH/nistp521"},
    {u"ecdh-sha2-nistp384", u"ECDH/nistp384"},
    {u"ecdh-sha2-nistp256", u"ECDH/nistp256"},
    {u"gss-gex-sha1-toWM5Slw5Ew8Mqkay+al2g==", u"gss-gex-sha1/Kerberos"},
    {u"gss-group16-sha512-toWM5Slw5Ew8Mqkay+al2g==", u"gss-group16-sha512/Kerberos"},
    {u"gss-group15-sha512-toWM5Slw5Ew8Mqkay+al2g==", u"gss-group15-sha512/Kerberos"},
    {u"gss-group14-sha256-toWM5Slw5Ew8Mqkay+al2g==", u"gss-group14-sha256/Kerberos"},
    {u"gss-group14-sha1-toWM5Slw5Ew8Mqkay+al2g==", u"gss-group14-sha1/Kerberos"},
    {u"gss-group1-sha1-toWM5Slw5Ew8Mqkay+al2g==", u"gss-group1-sha1/Kerberos"},
    {u"ssh-ed25519", u"Ed25519"},
    {u"ecdsa-sha2-1.3.132.0.10", u"ECDSA/secp256k1"},
    {u"ecdsa-sha2-nistp521", u"ECDSA/nistp521"},
    {u"ecdsa-sha2-nistp384", u"ECDSA/nistp384"},
    {u"ecdsa-sha2-nistp256", u"ECDSA/nistp256"},
    {u"rsa-sha2-512", u"RSA/sha2-512"},
    {u"rsa-sha2-256", u"RSA/sha2-256"},
    {u"ssh-rsa", u"RSA"},
    {u"ssh-dss", u"DSA"},
    {u"ssh-rsa", u"RSA/sha1"},
};
constexpr uint64_t kNrAlgRows = sizeof(kAlgRows) / sizeof(kAlgRows[0]);

bool SameText(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b) {
  if (a.size() != b.size()) return false;
  for (uint64_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Folds only A to Z, so the comparison does not depend on a locale.
WCHAR AsciiLower(WCHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c + (u'a' - u'A')) : c; }

bool SameTextAsciiNoCase(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b) {
  if (a.size() != b.size()) return false;
  for (uint64_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

}  // namespace

SeqPtr<WCHAR> TranslateAlgName(uint32_t mode, SeqPtr<WCHAR> name) {
  if (mode == 0) {
    // "rsa/SHA1" gives "ssh-rsa". A name already in wire form equals no display text and comes
    // back unchanged, as does one outside the table such as "aes256-ctr".
    for (const AlgRow& r : kAlgRows)
      if (SameTextAsciiNoCase(r.display, name)) return r.wire;
  } else if (mode == 2) {
    // The test reads i before the decrement, so the body sees the last index down to 0 and the
    // unsigned counter does not wrap inside it.
    for (uint64_t i = kNrAlgRows; i-- > 0;)
      if (SameText(kAlgRows[i].wire, name)) return kAlgRows[i].display;
  } else {
    for (const AlgRow& r : kAlgRows)
      if (SameText(r.wire, name)) return r.display;
  }
  return name;
}

basic_ncstring<WCHAR> TranslateAlgList(uint32_t mode, SeqPtr<WCHAR> list) {
  basic_ncstring<WCHAR> out;
  uint64_t start = 0;
  // The extra pass at list.size() flushes the last piece, so an empty list yields one empty piece
  // and an empty result. In mode 0 "Curve25519,,RSA" becomes "curve25519-sha256,,ssh-rsa".
  for (uint64_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || list[i] == u',') {
      out.append(TranslateAlgName(mode, SeqPtr<WCHAR>(list.data() + start, i - start)));
      if (i != list.size()) out.push_back(u',');
      start = i + 1;
    }
  }
  return out;
}
