// The remote-SFTP provider's translations under fuzzing: a server's
// attributes (decoded in the wire form of a version) become file-system
// attributes and go back out to a server of that version; a server's status
// becomes a file-system status; a root path and a request path become a
// remote path. Each result keeps its invariants whatever the input.
// Input: a byte choosing the version (3 to 6), a byte splitting the rest:
// the first part is a status code and message and the root path, the
// second the attribute block and the request path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/DecodeContext.h"
#include "fuzz/FuzzCheck.h"
#include "sftp/codec/SftpAttrsCodec.h"
#include "sftp/messages/QtSftpVersion.h"
#include "vfs/providers/sftp/StrellKroSftp.h"
#include "vfs/providers/sftp/StrellKroSftpNames.h"

namespace {

RefPtr<SshClient::Sftp::Session> SessionOf(uint32_t version) {
  RefPtr<SshClient::Sftp::Session> s(new SshClient::Sftp::Session);
  {
    CsLock lock(s->GetExchange()->m_lock);
    s->GetExchange()->m_started = true;
  }
  RefPtr<QtVectS<QtSftpExtensionPair>> pairs(new QtVectS<QtSftpExtensionPair>);
  s->GetCallbacks()->OnVersion(RefPtr<QtSftpVersion>(new QtSftpVersion(version, pairs)));
  return s;
}

SeqPtr<WCHAR> Wide(const uint8_t* p, size_t n, std::u16string& keep) {
  keep.clear();
  for (size_t i = 0; i + 1 < n; i += 2) keep.push_back(static_cast<char16_t>(p[i] | (p[i + 1] << 8)));
  return SeqPtr<WCHAR>(keep.data(), keep.size());
}

void CheckStatus(const uint8_t* p, size_t n) {
  if (n < 1) return;
  const uint32_t code = p[0] < 200 ? p[0] : 0xFFFFFF00u | p[0];
  std::u16string text;
  RefPtr<QtSftpStatus> s(new QtSftpStatus);
  s->m_statusCode = code;
  s->m_errMsgUnsanitized = RefPtr<QtStr>(new QtStr(Wide(p + 1, n - 1, text)));
  s->m_langTagUnsanitized = RefPtr<QtStr>(new QtStr(Wide(p + 1, n > 9 ? 8 : n - 1, text)));
  const RefPtr<QtKroStatus> k = StrellKroSftp::ToKroStatus(s.GetRef());
  const uint32_t out = static_cast<uint32_t>(k->m_statusCode);
  if (code == 6 || code == 7) KRO_FUZZ_CHECK(out == 13);
  else if (code == 5 || code == 8 || code > 31) KRO_FUZZ_CHECK(out == 4);
  else KRO_FUZZ_CHECK(out == code);
  KRO_FUZZ_CHECK(!k->m_errorMessage || k->m_errorMessage->size() <= 1000);
  KRO_FUZZ_CHECK(!k->m_languageTag || k->m_languageTag->size() <= 79);
}

void CheckAttrs(uint32_t version, const SshClient::Sftp::Session& session, const uint8_t* p, size_t n) {
  StaticDecodeContext ctx(p, n);
  RefPtr<QtSftpAttrs> in(new QtSftpAttrs);
  if (!DecodeSftpAttrs(ctx, version, in.GetRef(), 0)) return;
  const RefPtr<QtKroAttrs> k = StrellKroSftp::ToKroAttrs(in.GetRef());
  const uint32_t f = k->m_validAttrFlags;
  KRO_FUZZ_CHECK((f & ~0x0000BFFDu) == 0);
  const uint32_t type = static_cast<uint32_t>(k->m_type);
  KRO_FUZZ_CHECK(type >= 1 && type <= 9);
  if (f & 0x80) KRO_FUZZ_CHECK(k->m_owner && k->m_group);
  if (f & 0x40) KRO_FUZZ_CHECK(!!k->m_acl);
  if (f & 0x1000) KRO_FUZZ_CHECK(!!k->m_mimeType);
  uint32_t unsupported = 0;
  const RefPtr<QtSftpAttrs> back = StrellKroSftp::ToSftpAttrs(k.GetRef(), session, &unsupported);
  const uint32_t b = back->m_validAttrFlags;
  KRO_FUZZ_CHECK((b & ~session.GetSupportedAttrFlags()) == 0);
  KRO_FUZZ_CHECK((b & 0x2800) == 0);
  if (b & 0x80) KRO_FUZZ_CHECK(back->m_owner && back->m_group);
  if (b & 0x40) KRO_FUZZ_CHECK(!!back->m_acl);
  KRO_FUZZ_CHECK(back->m_type >= 1 && back->m_type <= 9);
}

void CheckPath(const uint8_t* r, size_t rn, const uint8_t* p, size_t pn) {
  std::u16string rootKeep, pathKeep;
  const SeqPtr<WCHAR> root = Wide(r, rn, rootKeep);
  const SeqPtr<WCHAR> path = Wide(p, pn, pathKeep);
  const RefPtr<QtStr> remote = StrellKroSftp::MapPath(root, path);
  const std::u16string got(remote->AsSeq().data(), remote->size());
  const bool rootOnly = pathKeep.empty() || pathKeep == u"/";
  std::u16string want = rootKeep.empty() ? (pathKeep.empty() ? u"/" : pathKeep) : rootKeep + (rootOnly ? u"" : pathKeep);
  KRO_FUZZ_CHECK(got == want);

  // A path the server hands back, seen from the mount: inside the root it
  // loses the root (an empty rest is "/"), and every request path that
  // begins with "/" comes back from its own remote path.
  basic_ncstring<WCHAR> kro;
  if (KroSftpNames::ToKroPath(root, path, kro)) {
    const std::u16string k(kro.AsSeq().data(), kro.size());
    KRO_FUZZ_CHECK(!k.empty());
    if (rootKeep.empty()) {
      KRO_FUZZ_CHECK(k == (pathKeep.empty() ? u"/" : pathKeep));
    } else {
      KRO_FUZZ_CHECK(pathKeep.compare(0, rootKeep.size(), rootKeep) == 0);
      const std::u16string rest = pathKeep.substr(rootKeep.size());
      KRO_FUZZ_CHECK(k == (rest.empty() ? u"/" : rest) && k[0] == u'/');
    }
  } else {
    KRO_FUZZ_CHECK(kro.empty() && !rootKeep.empty());
  }
  if (!pathKeep.empty() && pathKeep[0] == u'/' && !rootOnly) {
    KRO_FUZZ_CHECK(KroSftpNames::ToKroPath(root, remote->AsSeq(), kro));
    KRO_FUZZ_CHECK(std::u16string(kro.AsSeq().data(), kro.size()) == pathKeep);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const RefPtr<SshClient::Sftp::Session> sessions[4] = {SessionOf(3), SessionOf(4), SessionOf(5), SessionOf(6)};
  const uint32_t pick = data[0] % 4;
  const size_t split = size > 2 ? 2 + data[1] % (size - 2) : 2;
  CheckStatus(data + 2, split - 2);
  CheckAttrs(3 + pick, sessions[pick].GetRef(), data + split, size - split);
  CheckPath(data + 2, split - 2, data + split, size - split);
  return 0;
}
