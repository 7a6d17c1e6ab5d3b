// SshClient::Algs: the process-wide catalogue of the client's algorithm
// names: the literal lists it knows, the lists cut to what the
// cryptography module supports, and the default selections. Built once, on
// first use, through LazySingleton<SshClient::Algs>::Get, and read-only
// afterwards, so any thread may read it. All lists are comma-separated
// wide texts in preference order; names are case-sensitive.
#pragma once

#include "base/LazySingleton.h"
#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"

namespace SshClient {

class Algs {
 public:
  // What the cryptography module reports it supports.
  struct ModuleLists {
    basic_ncstring<WCHAR> m_ecdh;    // ECDH key-exchange names
    basic_ncstring<WCHAR> m_pkSig;   // the second public-key list: signature algorithms
    basic_ncstring<WCHAR> m_sym;     // ciphers
    basic_ncstring<WCHAR> m_keyedHash;  // MACs
    ~ModuleLists();
  };

  // Asks the loaded module for its lists; throws the module's exception
  // when an enumeration fails (the singleton is then not created).
  // Throws LazySingleton<Algs>::IncorrectInstantiation outside Get.
  Algs();
  virtual ~Algs() = default;
  Algs(const Algs&) = delete;
  Algs& operator=(const Algs&) = delete;

  static const Algs& Get() { return *LazySingleton<Algs>::Get(); }
  static ModuleLists ReadModuleLists();

  static constexpr const WCHAR* m_gssKexAlgList =
      u"gss-group16-sha512-toWM5Slw5Ew8Mqkay+al2g==,gss-group15-sha512-toWM5Slw5Ew8Mqkay+al2g==,gss-group14-sha256-"
      u"toWM5Slw5Ew8Mqkay+al2g==,gss-gex-sha1-toWM5Slw5Ew8Mqkay+al2g==,gss-group14-sha1-toWM5Slw5Ew8Mqkay+al2g==,"
      u"gss-group1-sha1-toWM5Slw5Ew8Mqkay+al2g==";
  static constexpr const WCHAR* m_ecdhKexAlgList =
      u"curve25519-sha256,ecdh-sha2-1.3.132.0.10,ecdh-sha2-nistp521,ecdh-sha2-nistp384,ecdh-sha2-nistp256";
  static constexpr const WCHAR* m_dhKexAlgList =
      u"diffie-hellman-group-exchange-sha256,diffie-hellman-group-exchange-sha1,diffie-hellman-group16-sha512,"
      u"diffie-hellman-group15-sha512,diffie-hellman-group14-sha256,diffie-hellman-group14-sha1,diffie-hellman-"
      u"group1-sha1";
  static constexpr const WCHAR* m_allKexAlgList =
      u"gss-group16-sha512-toWM5Slw5Ew8Mqkay+al2g==,gss-group15-sha512-toWM5Slw5Ew8Mqkay+al2g==,gss-group14-sha256-"
      u"toWM5Slw5Ew8Mqkay+al2g==,gss-gex-sha1-toWM5Slw5Ew8Mqkay+al2g==,gss-group14-sha1-toWM5Slw5Ew8Mqkay+al2g==,"
      u"gss-group1-sha1-toWM5Slw5Ew8Mqkay+al2g==,"
      u"curve25519-sha256,ecdh-sha2-1.3.132.0.10,ecdh-sha2-nistp521,ecdh-sha2-nistp384,ecdh-sha2-nistp256,"
      u"diffie-hellman-group-exchange-sha256,diffie-hellman-group-exchange-sha1,diffie-hellman-group16-sha512,"
      u"diffie-hellman-group15-sha512,diffie-hellman-group14-sha256,diffie-hellman-group14-sha1,diffie-hellman-"
      u"group1-sha1";
  static constexpr const WCHAR* m_hostKeyAlgList =
      u"rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-1.3.132.0.10,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,"
      u"ecdsa-sha2-nistp256,ssh-rsa,ssh-dss";
  static constexpr const WCHAR* m_encrAlgList =
      u"chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-gcm@openssh.com,aes128-"
      u"ctr,3des-ctr,aes256-cbc,aes192-cbc,aes128-cbc,3des-cbc";
  static constexpr const WCHAR* m_macAlgList =
      u"hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512,hmac-sha1-etm@"
      u"openssh.com,hmac-sha1";
  static constexpr const WCHAR* m_comprAlgList = u"zlib,none";

  // The default selections before they are cut to the supported lists.
  static constexpr const WCHAR* kDefaultKexAlgList =
      u"curve25519-sha256,ecdh-sha2-1.3.132.0.10,ecdh-sha2-nistp521,ecdh-sha2-nistp384,ecdh-sha2-nistp256,diffie-"
      u"hellman-group16-sha512,diffie-hellman-group15-sha512,diffie-hellman-group14-sha256,diffie-hellman-group-"
      u"exchange-sha256,gss-group16-sha512-toWM5Slw5Ew8Mqkay+al2g==,gss-group15-sha512-toWM5Slw5Ew8Mqkay+al2g==,"
      u"gss-group14-sha256-toWM5Slw5Ew8Mqkay+al2g==";
  static constexpr const WCHAR* kDefaultHostKeyAlgList =
      u"rsa-sha2-512,rsa-sha2-256,ssh-ed25519,ecdsa-sha2-1.3.132.0.10,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,"
      u"ecdsa-sha2-nistp256,ssh-rsa";
  static constexpr const WCHAR* kDefaultEncrAlgList =
      u"aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-gcm@openssh.com,aes128-ctr";
  static constexpr const WCHAR* kDefaultMacAlgList = u"hmac-sha2-256,hmac-sha2-512";
  static constexpr const WCHAR* kDefaultComprAlgList = u"none,zlib";

  basic_ncstring<WCHAR> m_gssKexAlgs;
  basic_ncstring<WCHAR> m_ecdhKexAlgs;
  basic_ncstring<WCHAR> m_dhKexAlgs;
  basic_ncstring<WCHAR> m_supportedKexAlgs;
  basic_ncstring<WCHAR> m_supportedHostKeyAlgs;
  basic_ncstring<WCHAR> m_supportedEncrAlgs;
  basic_ncstring<WCHAR> m_supportedMacAlgs;
  basic_ncstring<WCHAR> m_supportedComprAlgs;
  basic_ncstring<WCHAR> m_defaultKexAlgs;
  basic_ncstring<WCHAR> m_defaultHostKeyAlgs;
  basic_ncstring<WCHAR> m_defaultEncrAlgs;
  basic_ncstring<WCHAR> m_defaultMacAlgs;
  basic_ncstring<WCHAR> m_defaultComprAlgs;

  // The key-exchange names a settings list may hold: the supported ones
  // and, with curve25519-sha256, its older name
  // "curve25519-sha256@libssh.org" (the same exchange; the exchange's
  // factory offers both names).
  basic_ncstring<WCHAR> AcceptedKexAlgs() const;

 protected:
  // Builds the lists from given module answers, outside the singleton:
  // for catalogues over other modules' answers.
  explicit Algs(const ModuleLists& lists);

 private:
  void Build(const ModuleLists& lists);
};

}  // namespace SshClient
