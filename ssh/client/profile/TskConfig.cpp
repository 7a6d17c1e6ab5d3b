/*
 * Reads and writes the client's profile file: a version text, a table of section sizes, then the
 * section bodies in the same order. Decode first settles the layout from the version, then the
 * encryption type, and with that opens the secrets in the profile, proxy and keypair sections. It
 * gathers the results aside and puts them into the config at the end. Encode works the other way
 * round: it builds the bodies in memory to learn their sizes, then writes the header in front of
 * them. One secrets context runs through each pass and counts the secrets that were exported or
 * could not be imported.
 */
#include "ssh/client/profile/TskConfig.h"

#include "base/Ensure.h"
#include "base/WException.h"
#include "crypto/ByteBuffers.h"
#include "framework/CodecPrimitives.h"

using TskProfile::CompareVersion;
using TskProfile::VersionAtLeast;
using WStr = basic_ncstring<WCHAR>;

namespace {

constexpr char16_t kPrefix[] = u"Pontivare ";
// Must equal the length of kPrefix with its trailing blank; DecodeVersion cuts the text at this
// point.
constexpr uint64_t kPrefixLength = 10;
// The version Encode stamps on a file. Decode picks the layout by it, so it may change only
// together with what Encode writes.
constexpr char16_t kWrittenVersion[] = u"9.17";

// Known sections in file order.
enum Section { EncryptionType, ProfileBody, LastSftp, Proxy, Keypairs, HostKeys, Console, kKnownSections };

// Indexed by Section, as is the table after it, so both must keep the order of the enum.
const char16_t* const kSizeFrames[kKnownSections] = {
    u"TskConfig::Decode: at encodingTypeSize",    u"TskConfig::Decode: at profileSize",
    u"TskConfig::Decode: at lastSftpStoreSize",   u"TskConfig::Decode: at proxySettingsSize",
    u"TskConfig::Decode: at keypairsSize",        u"TskConfig::Decode: at hostKeysSize",
    u"TskConfig::Decode: at consoleSettingsSize",
};
const char16_t* const kSizeEncodeFrames[kKnownSections] = {
    u"TskConfig::Encode: at encryptionTypeSize",  u"TskConfig::Encode: at profileSize",
    u"TskConfig::Encode: at lastSftpStoreSize",   u"TskConfig::Encode: at proxySettingsSize",
    u"TskConfig::Encode: at keypairsSize",        u"TskConfig::Encode: at hostKeysSize",
    u"TskConfig::Encode: at consoleSettingsSize",
};

// Runs a section's reader under its frame: a codec error is passed on (its
// frames are already in it), any other error of the system (a key the
// cryptography module refuses, a secret that cannot be opened for lack of
// the module) becomes a codec error with its description. A failed ensure check stays what it
// is: a fault of this program, not of the file.
template <class Fn>
void Guarded(const CallStack& frame, Fn fn) {
  // The first matching handler wins, so the two specific types must stand before WException.
  try {
    fn();
  } catch (const DecodeErr&) {
    throw;
  } catch (const EnsureFailed&) {
    throw;
  } catch (const WException& e) {
    OpCx msgs;
    msgs.Add(e.GetDescription());
    throw DecodeErr(msgs, &frame);
  }
}

// Holds what Decode has read until the whole file has been gone through, so an error in a late
// section does not leave the config with a new profile and old keys.
struct Decoded {
  RefPtr<TskProfile::Profile> profile;
  RefPtr<TskProfile::LastSftpStore> lastSftpStore;
  RefPtr<TskProfile::ConsoleSettings> consoleSettings;
  bool useGlobalProxySettings = true;
  RefPtr<SshClient::ProxySettings> proxySettings;
  std::map<uint32_t, RefPtr<SshKeys::KeypairToken>> keypairs;
  std::vector<RefPtr<SshKeys::HostKeyToken>> hostKeys;
};

void DecodeProfile(DecodeContext& ctx, PersistableSecret::Context& secrets, SeqPtr<WCHAR> version, Decoded& out,
                   const char16_t* otherErrorFrame) {
  CallStack frame(u"TskConfig::Decode: at profile decode", nullptr);
  CallStack otherFrame(otherErrorFrame, nullptr);
  RefPtr<TskProfile::Profile> p(new TskProfile::Profile());
  TskProfile::Profile::DecodeResult r;
  // Decoding and validating run under one guard, and out is filled only after both succeed. The
  // inner frame labels errors within the body, the outer one errors of other kinds.
  Guarded(otherFrame, [&] {
    r = p->Decode(ctx, secrets, version, &frame);
    p->Validate();
  });
  out.profile = p;
  out.lastSftpStore = r.lastSftpStore;
  out.consoleSettings = r.consoleSettings;
}

// i is the entry's position and serves only to label errors; the slot number read from the entry
// is its key in the map.
void DecodeKeypair(DecodeContext& ctx, uint32_t i, Decoded& out) {
  uint32_t slot = 0;
  {
    CallStackWithNr f(u"TskConfig::Decode: at slot", nullptr, i);
    DecodeWord32T(ctx, slot, &f);
  }
  CallStackWithNr f(u"TskConfig::Decode: at keypair entry", nullptr, i);
  RefPtr<SshKeys::KeypairToken> token;
  Guarded(f, [&] { token = new SshKeys::KeypairToken(ctx, &f); });
  out.keypairs[slot] = token;  // a later entry of the same slot wins
}

}  // namespace

// Decode refuses an unknown type with a decode error before it gets here, so the failing check is
// for a config that was given a bad type in memory.
PersistableSecret::EncType ToPersistableSecretEncType(unsigned char type) {
  switch (type) {
    case TskConfig::CryptProtectUser: return PersistableSecret::CryptProtData;
    case TskConfig::CryptProtectMachine: return PersistableSecret::CryptProtDataLocalMachine;
    case TskConfig::BuiltinKey: return PersistableSecret::StaticKey;
    default:
      KRO_ENSURE_TEXT(false, "!\"ToPersistableSecretEncType() Invalid TskConfig::EEncryptionType\"",
                      "ToPersistableSecretEncType");
      return PersistableSecret::StaticKey;  // not reached: the check throws
  }
}

WStr TskConfig::DecodeVersion(DecodeContext& ctx, const CallStack* frame) {
  WStr text;
  // The length is tested before the cut, so the text surely holds a whole prefix. What follows the
  // prefix is returned, such as 9.17, and is not examined here. Undecodable text and a foreign
  // prefix end in the same error.
  if (DecodeWStrAsUtf8(ctx, text).ok && text.size() >= kPrefixLength &&
      CompareVersion(text.substr(0, kPrefixLength).AsSeq(), kPrefix) == 0)
    return text.substr(kPrefixLength);
  OpCx msgs;
  msgs.Add(u"TskConfig::DecodeVersion: unrecognized config version");
  throw DecodeErr(msgs, frame);
}

// Reads strictly forward: version, the sizes of all sections, then the bodies. Apart from the
// encryption type and the flag beside it, cfg gets its new contents after the last body has been
// read.
void TskConfig::Decode(TskConfig& cfg, DecodeContext& ctx, uint64_t& notImported, WStr& versionOut) {
  CallStack versionFrame(u"TskConfig::Decode: at decode version", nullptr);
  const WStr version = DecodeVersion(ctx, &versionFrame);
  const SeqPtr<WCHAR> v = version.AsSeq();
  Decoded out;

  // Before 6.10 there is no size table and there are no sections, so the rest of the input is the
  // profile body, which can also yield the SFTP store and the console settings.
  if (!VersionAtLeast(v, u"6.10")) {
    // One legacy profile body; its secrets are under the built-in keys.
    cfg.m_askForEncryptionType = true;
    cfg.m_nEncryptionType = BuiltinKey;
    PersistableSecret::Context secrets;
    secrets.m_encTypeOverride = PersistableSecret::StaticKey;
    DecodeProfile(ctx, secrets, v, out, u"TskConfig::Decode: at profile decoding");
    cfg.profile = out.profile;
    cfg.lastSftpStore = out.lastSftpStore;
    cfg.consoleSettings = out.consoleSettings;
    cfg.lastSftpStoreToWrite = nullptr;
    cfg.useGlobalProxySettings = true;
    cfg.proxySettings = nullptr;
    cfg.lastSftpWorkDirUpdates.clear();
    cfg.lastSftpXferModeUpdates.clear();
    cfg.keypairOps.clear();
    cfg.hostKeyOps.clear();
    cfg.keypairs.clear();
    cfg.hostKeys.clear();
    versionOut = version;
    return;
  }

  uint64_t count = 0;
  if (VersionAtLeast(v, u"9.00")) {
    CallStack f(u"TskConfig::Decode: at sectionCount", nullptr);
    uint32_t n = 0;
    DecodeWord32T(ctx, n, &f);
    count = n;
  } else {
    // Before 9.00 the number of sections is not stored but follows from the version: 6 from 7.12
    // on, 5 before that.
    count = VersionAtLeast(v, u"7.12") ? 6 : 5;
  }
  uint32_t sizes[kKnownSections] = {};
  // Before 7.12 the table starts at the profile, as there was no encryption-type section. Version
  // 7.00 thus fills the 5 sizes from ProfileBody to HostKeys, version 8.00 the 6 from
  // EncryptionType to HostKeys. A size not present in the file stays 0, which below means that the
  // section is absent.
  for (int s = VersionAtLeast(v, u"7.12") ? EncryptionType : ProfileBody; s < kKnownSections && count > 0; ++s) {
    CallStack f(kSizeFrames[s], nullptr);
    DecodeWord32T(ctx, sizes[s], &f);
    --count;
  }
  // Sizes of sections beyond the known ones must still be read, or the first body would be taken
  // from the middle of the table. With a count of 9, two are read and dropped. Their bodies come
  // after the known ones and are not read.
  for (uint64_t nr = 1; count > 0; ++nr, --count) {
    CallStackWithNr f(u"TskConfig::Decode: at unsupportedSection", nullptr, nr);
    uint32_t ignored = 0;
    DecodeWord32T(ctx, ignored, &f);
  }

  // Encryption type; without the section the built-in keys.
  if (sizes[EncryptionType]) {
    // The nested context confines the reader to the bytes of its own section; the other sections
    // do the same.
    NestedDecodeContext body(ctx, sizes[EncryptionType]);
    {
      CallStack f(u"TskConfig::Decode: at m_nEncryptionType", nullptr);
      unsigned char type = 0;
      DecodeByteT(body, type, &f);
      if (type > BuiltinKey) {
        AddCodecMsg(body, {u"TskConfig::Decode: invalid encryption type ", type});
        throw DecodeErr(body, &f);
      }
      cfg.m_nEncryptionType = type;
    }
    CallStack f(u"TskConfig::Decode: at m_askForEncryptionType", nullptr);
    DecodeBooleanT(body, cfg.m_askForEncryptionType, &f);
  } else {
    cfg.m_nEncryptionType = BuiltinKey;
    cfg.m_askForEncryptionType = true;
  }
  // Made once the type is known and shared by the profile, proxy and keypair sections, so its
  // failure count covers all three.
  PersistableSecret::Context secrets;
  secrets.m_encTypeOverride = ToPersistableSecretEncType(cfg.m_nEncryptionType);

  if (sizes[ProfileBody]) {
    NestedDecodeContext body(ctx, sizes[ProfileBody]);
    DecodeProfile(body, secrets, v, out, u"TskConfig::Decode: at profile decode");
  }
  if (sizes[LastSftp]) {
    NestedDecodeContext body(ctx, sizes[LastSftp]);
    CallStack f(u"TskConfig::Decode: at lastSftpStore decode", nullptr);
    // Replaces a store that the profile body may have yielded.
    out.lastSftpStore = new TskProfile::LastSftpStore();
    out.lastSftpStore->Decode(body, v, &f);
  }
  // Without this section the global proxy settings stay in use and proxySettings stays null.
  if (sizes[Proxy]) {
    NestedDecodeContext body(ctx, sizes[Proxy]);
    {
      CallStack f(u"TskConfig::Decode: at useGlobalProxySettings", nullptr);
      DecodeBooleanT(body, out.useGlobalProxySettings, &f);
    }
    CallStack f(u"TskConfig::Decode: at proxySettings decode", nullptr);
    out.proxySettings = new SshClient::ProxySettings();
    Guarded(f, [&] { out.proxySettings->DecodeT(body, secrets, &f); });
  }
  if (sizes[Keypairs]) {
    NestedDecodeContext body(ctx, sizes[Keypairs]);
    uint32_t n = 0;
    {
      CallStack f(u"TskConfig::Decode: at keypairsCount", nullptr);
      DecodeWord32T(body, n, &f);
    }
    // From 7.12 on each keypair entry is a secret of its own. Before that it is a size followed by
    // the plain entry.
    const bool sealed = VersionAtLeast(v, u"7.12");
    for (uint32_t i = 0; i < n; ++i) {
      if (!sealed) {
        uint32_t size = 0;
        {
          CallStackWithNr f(u"TskConfig::Decode: at keypairSize", nullptr, i);
          DecodeWord32T(body, size, &f);
        }
        NestedDecodeContext entry(body, size);
        DecodeKeypair(entry, i, out);
        continue;
      }
      PersistableSecret entrySecret(PersistableSecret::CryptProtData, SeqPtr<unsigned char>());
      bool imported = false;
      CallStackWithNr entryFrame(u"TskConfig::Decode: decode keypair at slot", nullptr, i);
      Guarded(entryFrame, [&] {
        // Reading the entry and opening it are reported separately: a malformed entry ends the
        // decoding, while one that merely cannot be opened is skipped and the rest of the list is
        // still read.
        if (!entrySecret.DecodeAndImport(body, secrets, imported).ok) throw DecodeErr(body, &entryFrame);
      });
      if (!imported || entrySecret.m_secret.Empty()) continue;  // empty, or not openable here (counted)
      // Declared before the context that reads from it, so the bytes outlive their reader.
      WipedBytes plain;
      entrySecret.m_secret.GetPlainFromCrypt(plain.v);
      StaticDecodeContext entry(plain.View());
      entry.ShareWith(body);
      DecodeKeypair(entry, i, out);
    }
  }
  if (sizes[HostKeys]) {
    NestedDecodeContext body(ctx, sizes[HostKeys]);
    uint32_t n = 0;
    {
      CallStack f(u"TskConfig::Decode: at hostKeysCount", nullptr);
      DecodeWord32T(body, n, &f);
    }
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t size = 0;
      {
        CallStackWithNr f(u"TskConfig::Decode: at hostKeySize", nullptr, i);
        DecodeWord32T(body, size, &f);
      }
      NestedDecodeContext entry(body, size);
      CallStackWithNr f(u"TskConfig::Decode: at hostKey decode", nullptr, i);
      RefPtr<SshKeys::HostKeyToken> token;
      Guarded(f, [&] { token = new SshKeys::HostKeyToken(entry, false, &f); });
      out.hostKeys.push_back(token);
    }
  }
  if (sizes[Console]) {
    NestedDecodeContext body(ctx, sizes[Console]);
    CallStack f(u"TskConfig::Decode: at consoleSettings decode", nullptr);
    out.consoleSettings = new TskProfile::ConsoleSettings();
    out.consoleSettings->Decode(body, v, &f);
  }

  // Nothing is read from here on. The queued updates and operations are cleared because they were
  // meant for what cfg held before.
  cfg.profile = out.profile;
  cfg.lastSftpStore = out.lastSftpStore;
  cfg.lastSftpStoreToWrite = nullptr;
  cfg.useGlobalProxySettings = out.useGlobalProxySettings;
  cfg.proxySettings = out.proxySettings;
  cfg.lastSftpWorkDirUpdates.clear();
  cfg.lastSftpXferModeUpdates.clear();
  cfg.keypairOps.clear();
  cfg.hostKeyOps.clear();
  cfg.keypairs = std::move(out.keypairs);
  cfg.hostKeys = std::move(out.hostKeys);
  cfg.consoleSettings = out.consoleSettings;
  // Both the config and the caller learn how many secrets could not be opened, so a partly
  // imported file can be noticed.
  cfg.secretsNotImported = secrets.m_nrImportFailures;
  notImported = secrets.m_nrImportFailures;
  versionOut = version;
}

// Takes cfg by non-const reference because it fills in a missing profile and missing proxy
// settings. All bodies go to memory first, since their sizes must stand in front of them in the
// file.
void TskConfig::Encode(TskConfig& cfg, EncodeContext& ctx, uint64_t& exported) {
  datavect<unsigned char> content;
  content.reserve(4096);
  uint32_t sizes[kKnownSections] = {};
  PersistableSecret::Context secrets;
  {
    BvectEncodeContext body(&content);
    uint64_t mark = 0;
    // Ends a section: its size is what has been added since the last mark. With the mark at 100
    // and 350 bytes written, the size is 250 and the mark moves to 350. It has to be called for
    // each section, in file order, straight after its body; otherwise bytes would be counted to a
    // neighbour.
    const auto close = [&](Section s) {
      const uint64_t n = content.size() - mark;
      KRO_ENSURE_TEXT(n <= 0xFFFFFFFFull, "value <= std::numeric_limits<OutType>::max()", "TskConfig::Encode");
      sizes[s] = static_cast<uint32_t>(n);
      mark = content.size();
    };
    {
      CallStack f(u"TskConfig::Encode: at m_nEncryptionType", nullptr);
      EncodeByteT(body, cfg.m_nEncryptionType, &f);
    }
    {
      CallStack f(u"TskConfig::Encode: at m_askForEncryptionType", nullptr);
      EncodeBooleanT(body, cfg.m_askForEncryptionType, &f);
    }
    // Has to be set before the profile is encoded, as it decides how the secrets in it are stored.
    secrets.m_encTypeOverride = ToPersistableSecretEncType(cfg.m_nEncryptionType);
    close(EncryptionType);

    if (!cfg.profile) cfg.profile = new TskProfile::Profile();
    {
      CallStack f(u"TskConfig::Encode: at profile encode", nullptr);
      cfg.profile->Encode(body, secrets, &f);
    }
    close(ProfileBody);

    // The store the file layer gave for writing, else the one that was read.
    const TskProfile::LastSftpStore* store =
        cfg.lastSftpStoreToWrite ? cfg.lastSftpStoreToWrite.Get() : cfg.lastSftpStore.Get();
    // With neither store present nothing is written, the size is 0, and Decode takes the section
    // as absent.
    if (store) {
      CallStack f(u"TskConfig::Encode: at lastSftpStore encode", nullptr);
      store->Encode(body, &f);
    }
    close(LastSftp);

    {
      CallStack f(u"TskConfig::Encode: at useGlobalProxySettings", nullptr);
      EncodeBooleanT(body, cfg.useGlobalProxySettings, &f);
    }
    if (!cfg.proxySettings) cfg.proxySettings = new SshClient::ProxySettings();
    {
      CallStack f(u"TskConfig::Encode: at proxySettings encode", nullptr);
      cfg.proxySettings->EncodeT(body, secrets, &f);
    }
    close(Proxy);

    {
      CallStack f(u"TskConfig::Encode: at keypairsCount", nullptr);
      EncodeWord32T(body, static_cast<uint32_t>(cfg.keypairs.size()), &f);
    }
    uint64_t i = 0;
    // The map yields the entries by rising slot number; i only counts them for the error frames.
    for (const auto& [slot, token] : cfg.keypairs) {
      WipedBytes plain;
      {
        BvectEncodeContext entry(&plain.v);
        {
          CallStackWithNr f(u"TskConfig::Encode: at slot", nullptr, i);
          // The slot goes inside the encrypted entry, ahead of the token, in the order in which
          // DecodeKeypair reads them.
          EncodeWord32T(entry, slot, &f);
        }
        CallStackWithNr f(u"TskConfig::Encode: at keypair encode", nullptr, i);
        token->EncodeT(entry, &f);
      }
      // The entry is first encrypted in memory; the export below then stores it in the way that
      // the secrets context asks for.
      PersistableSecret entrySecret(PersistableSecret::CryptProtData, SeqPtr<unsigned char>());
      {
        OpCx cx;
        if (!entrySecret.m_secret.CBB_SetCryptFromPlain(plain.v.data(), plain.v.size(), cx))
          throw CryptBlockError(u"TskConfig::Encode: at keypairBlob", cx);
      }
      CallStack f(u"TskConfig::Encode: at encrypted keypair", nullptr);
      CodecResult r;
      try {
        r = entrySecret.ExportAndEncode(body, secrets);
      } catch (const WException& e) {
        // An error from outside the codec is turned into an encode error with its description,
        // much as Guarded does when reading.
        AddCodecMsg(body, {e.GetDescription()});
        throw EncodeErr(body, &f);
      }
      if (!r.ok) throw EncodeErr(body, &f);
      ++i;
    }
    close(Keypairs);

    {
      CallStack f(u"TskConfig::Encode: at hostKeysCount", nullptr);
      EncodeWord32T(body, static_cast<uint32_t>(cfg.hostKeys.size()), &f);
    }
    for (uint64_t k = 0; k < cfg.hostKeys.size(); ++k) {
      const SshKeys::HostKeyToken& t = cfg.hostKeys[k].GetRef();
      // A token without a known or unknown key has nothing to store, so it is refused before
      // anything of it is written.
      KRO_ENSURE_TEXT(t.m_hostKey || t.m_unknownHostKey, "hostKeys[i].IsAnyHostKey()", "TskConfig::Encode");
      datavect<unsigned char> blob;
      {
        BvectEncodeContext entry(&blob);
        CallStackWithNr f(u"TskConfig::Encode: at hostKey encode", nullptr, k);
        t.EncodeT(entry, &f);
      }
      CallStackWithNr f(u"TskConfig::Encode: at hostKeyBlob", nullptr, k);
      // Writes the length and then the bytes, which Decode reads back as hostKeySize and a nested
      // entry.
      EncodeStringT(body, ViewOf(blob), &f);
    }
    close(HostKeys);

    if (cfg.consoleSettings) {
      CallStack f(u"TskConfig::Encode: at consoleSettings encode", nullptr);
      cfg.consoleSettings->Encode(body, &f);
    }
    close(Console);
  }

  {
    // ctx is first written to here, so an error in any section leaves it without a partial file.
    CallStack f(u"TskConfig::Encode: at config version", nullptr);
    WStr text(kPrefix);
    text.append(kWrittenVersion);
    EncodeWStrAsUtf8T(ctx, text.AsSeq(), &f);
  }
  {
    CallStack f(u"TskConfig::Encode: at sectionCount", nullptr);
    // Every known section gets a size, empty ones a 0, so the table always matches this count.
    EncodeWord32T(ctx, kKnownSections, &f);
  }
  for (int s = 0; s < kKnownSections; ++s) {
    CallStack f(kSizeEncodeFrames[s], nullptr);
    EncodeWord32T(ctx, sizes[s], &f);
  }
  {
    CallStack f(u"TskConfig::Encode: at content", nullptr);
    EncodeBytesT(ctx, content.data(), content.size(), &f);
  }
  cfg.secretsExported = secrets.m_nrExports;
  exported = secrets.m_nrExports;
}

// Queues a change to the host keys and leaves cfg.hostKeys as it is. A code of 1 is stored as 1,
// any other as 0.
void TskConfig::AddHostKeyOp(TskConfig& cfg, const SshKeys::HostKey& key, uint32_t code) {
  HostKeyOp* op = new HostKeyOp();
  op->m_op = code == 1 ? 1 : 0;
  RefPtr<SshKeys::HostKeyToken> token(new SshKeys::HostKeyToken());
  // The operation gets its own copy, so it does not depend on how long the caller's key lives.
  // Both token fields refer to this one copy.
  RefPtr<SshKeys::HostKey> copy(new SshKeys::HostKey(key));
  token->m_hostKeyNonConst = copy;
  token->m_hostKey = copy;
  op->m_key = token;
  cfg.hostKeyOps.attach_back(op);
}
