// The client profile file's round trip, shared by its fuzz target and its
// tests: a text form of everything a decoded file holds, and decode,
// encode as the newest version, decode again and compare.
#pragma once

#include <cstdint>
#include <string>

#include "base/WException.h"
#include "crypto/ByteBuffers.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"
#include "ssh/client/profile/ProfileFields.h"
#include "ssh/client/profile/TskConfig.h"

namespace tskconfigtest {

// Appends two lowercase digits per byte, high nibble first and with no separator, so the byte 0x5a
// adds "5a" and an empty buffer adds nothing.
inline void AppendHex(std::string& out, const datavect<unsigned char>& b) {
  static const char* d = "0123456789abcdef";
  for (uint64_t i = 0; i < b.size(); ++i) {
    out += d[b[i] >> 4];
    out += d[b[i] & 15];
  }
}

inline void AppendText(std::string& out, const char* name, const basic_ncstring<WCHAR>& s) {
  out += name;
  out += " = ";
  TskProfile::Fields::DumpText(out, s.AsSeq());
  out += '\n';
}

// Everything the file holds; secrets by their plain length only.
inline std::string RecordText(const TskConfig& c) {
  std::string out = "encryption type " + std::to_string(c.m_nEncryptionType) + ", ask " +
                    std::to_string(c.m_askForEncryptionType) + "\n";
  // A missing part gets a line of its own, so a null profile and one that is present but holds
  // only defaults do not compare equal.
  out += c.profile ? TskProfile::Dump(c.profile.GetRef()) : "no profile\n";
  out += c.lastSftpStore ? "store\n" + TskProfile::Dump(c.lastSftpStore.GetRef()) : "no store\n";
  out += c.consoleSettings ? "console\n" + TskProfile::Dump(c.consoleSettings.GetRef()) : "no console\n";
  out += "use global proxy " + std::to_string(c.useGlobalProxySettings) + "\n";
  if (const SshClient::ProxySettings* p = c.proxySettings.Get()) {
    // The password shows only as 1 or 0, for non-empty or empty, so two different non-empty
    // passwords give the same text.
    out += "proxy " + std::to_string(p->m_extendedVersion) + " " + std::to_string(p->m_usingProxy) + " " +
           std::to_string(p->m_port) + " " + std::to_string(p->m_proxyType) + " " + std::to_string(p->m_resolveLocally) +
           " password " + std::to_string(!p->m_password.m_secret.Empty()) + "\n";
    AppendText(out, "server", p->m_server);
    AppendText(out, "user", p->m_userName);
    AppendText(out, "jump profile", p->m_sshProfilePath);
    for (const SshClient::ProxyBypass& b : p->m_proxyBypassList) AppendText(out, "bypass", b.ToString());
    out += "tail ";
    // These bytes go out as hex because they may hold anything, line breaks included; when there
    // are none, the line is just the label.
    AppendHex(out, p->m_remaining);
    out += '\n';
  } else {
    out += "no proxy\n";
  }
  for (const auto& [slot, token] : c.keypairs) {
    out += "keypair " + std::to_string(slot) + " ";
    AppendHex(out, token->GetKeypairToken());
    out += '\n';
  }
  for (const RefPtr<SshKeys::HostKeyToken>& h : c.hostKeys) {
    // A host key is shown as the bytes its own encoder writes, so a difference in any encoded
    // field changes the text. Each key gets a fresh buffer.
    datavect<unsigned char> b;
    {
      BvectEncodeContext e(&b);
      h->EncodeT(e, nullptr);
    }
    out += "host key ";
    AppendHex(out, b);
    out += '\n';
  }
  return out;
}

// Takes a non-const reference because that is how c is handed on to Encode; the export count is
// required by the call and dropped here.
inline datavect<unsigned char> EncodeFile(TskConfig& c) {
  datavect<unsigned char> out;
  BvectEncodeContext e(&out);
  uint64_t exported = 0;
  TskConfig::Encode(c, e, exported);
  return out;
}

// Decodes bytes into c; false (with the reason) when the file is refused.
inline bool DecodeFile(TskConfig& c, SeqPtr<unsigned char> bytes, std::string* why = nullptr,
                       basic_ncstring<WCHAR>* version = nullptr) {
  StaticDecodeContext ctx(bytes);
  uint64_t notImported = 0;
  basic_ncstring<WCHAR> v;
  // Only DecodeErr counts as a refusal; any other exception passes through to the caller. Nothing
  // here resets c, so after a refusal it may hold whatever was decoded up to that point.
  try {
    TskConfig::Decode(c, ctx, notImported, v);
  } catch (const DecodeErr& e) {
    if (why) {
      why->clear();
      // Narrows the description to ASCII: a code unit of 128 or more, such as 0xE9, becomes '?'.
      for (WCHAR ch : e.GetDescription()) *why += ch < 128 ? static_cast<char>(ch) : '?';
    }
    return false;
  }
  // Set only on success; after a refusal the caller's version string keeps its old value.
  if (version) *version = v;
  return true;
}

}  // namespace tskconfigtest
