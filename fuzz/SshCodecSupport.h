// Helpers of the packet codec tests and fuzz target: plain packets built field by field,
// key material, and the start of a decoder or encoder under the rig.
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "ssh/messages/QtSshKeyMaterial.h"
#include "ssh/messages/QtSshObfuscation.h"
#include "ssh/messages/QtSshOptions.h"
#include "ssh/transport/SshPacketEncryptor.h"
#include "fuzz/SshRig.h"

namespace sshtest {

inline std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// The standard output of a command.
inline std::string Capture(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 65536> buf;
  size_t n;
  while (p && (n = fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
  return out;
}

inline std::string Be32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = char(v >> 24);
  s[1] = char(v >> 16);
  s[2] = char(v >> 8);
  s[3] = char(v);
  return s;
}

// A plain binary packet with the given fields: length, padding length, the
// payload and padding zero bytes (the length field as given, not checked).
inline std::string RawPacket(uint32_t length, uint8_t padding, const std::string& payload) {
  return Be32(length) + char(padding) + payload + std::string(padding, '\0');
}

// A well-formed plain packet of the message (number and data) with 4 bytes
// of padding.
inline std::string PlainPacket(uint8_t type, const std::string& data = std::string(), uint8_t padding = 4) {
  std::string payload = std::string(1, char(type)) + data;
  return RawPacket(uint32_t(1 + payload.size() + padding), padding, payload);
}

inline std::string Text(const QtBytes& b) { return TextOf(&b); }

// Key material of fixed bytes for the pairing.
inline RefPtr<QtSshKeyMaterial> Keys(const char16_t* cipher, const char16_t* mac, bool strict,
                                     const char16_t* compression = u"none", unsigned char fill = 7) {
  Xe::SymInfoData info = Xe::InstanceRef().SymInfo(cipher, mac);
  auto bytes = [](uint32_t n, unsigned char v) {
    RefPtr<QtBytes> b(new QtBytes);
    b->GetWritable().resize(n, v);
    return RefPtrConst<QtBytes>(b.Get());
  };
  return RefPtr<QtSshKeyMaterial>(new QtSshKeyMaterial(
      RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(cipher))), bytes(info.ivLength, fill), bytes(info.keyLength, fill + 1),
      RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(mac))), bytes(info.macKeyLength, fill + 2),
      RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(compression))), strict));
}

// An encryptor keyed like the key material: builds what a server would
// send under those keys.
inline void KeyLike(SshPacketEncryptor& e, const QtSshKeyMaterial& k) {
  auto text = [](const RefPtrConst<QtStr>& s) { return s->AsSeq(); };
  e.ApplyKeyMaterial(text(k.m_cipherAlg), k.m_iv->GetData(), k.m_cipherKey->GetData(), text(k.m_macAlg),
                     k.m_macKey->GetData(), text(k.m_comprAlg));
}

inline std::string Build(SshPacketEncryptor& e, uint32_t seq, uint8_t type, const std::string& data = std::string()) {
  QtBytes out;
  e.BuildPacket(nullptr, seq, type,
                SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(data.data()), data.size()), out);
  return Text(out);
}

inline RefPtr<QtSshOptions> Options() { return RefPtr<QtSshOptions>(new QtSshOptions); }

}  // namespace sshtest
