// Writes the seed corpus of the stored_keys target: keys made by ssh-keygen
// (Ed25519, ECDSA of each curve, RSA, DSA where it still makes them), turned
// into the module's stored forms (the public blob; the private key as
// PKCS #8, through `ssh-keygen -m PKCS8` and `openssl pkcs8`, or read from
// the OpenSSH key file for Ed25519) and encoded as stored records by our
// own encoders. Run by hand from the build folder, next to the module:
//
//   ./fuzz_seed_stored_keys ../fuzz/corpus/stored_keys
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/AesPhm.h"
#include "crypto/HostKeyToken.h"
#include "crypto/Keypair.h"
#include "crypto/PersistableSecret.h"
#include "crypto/TextEncodings.h"
#include "framework/CodecPrimitives.h"
#include "framework/EncodeContext.h"
#include "fuzz/StoredKeysFixture.h"

using namespace SshKeys;
using namespace stored_keys;

namespace {

std::string g_out;
int g_written = 0;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "seed_stored_keys: %s\n", what.c_str());
  std::exit(1);
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Write(const std::string& name, Kind kind, const Bytes& data) {
  Bytes b{static_cast<unsigned char>(kind)};
  b.insert(b.end(), data.begin(), data.end());
  std::ofstream out(g_out + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!out) Die("cannot write " + name);
  ++g_written;
}

Bytes Base64(const std::string& text) {
  basic_ncstring<WCHAR> w;
  for (char c : text) w.push_back(static_cast<WCHAR>(static_cast<unsigned char>(c)));
  datavect<unsigned char> out;
  if (!Base64Decode(w.AsSeq(), out, true)) Die("bad base64");
  return Bytes(out.p_, out.p_ + out.s_);
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The public blob of an OpenSSH .pub file (its second field).
Bytes PublicBlob(const std::string& pubFile) {
  const std::string line = Text(ReadFile(pubFile));
  const size_t a = line.find(' ');
  const size_t b = line.find(' ', a + 1);
  if (a == std::string::npos) Die("bad public key file " + pubFile);
  return Base64(line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
}

uint32_t Be32(const Bytes& b, size_t at) {
  if (at + 4 > b.size()) Die("short OpenSSH key");
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

Bytes String(const Bytes& b, size_t& at) {
  const uint32_t n = Be32(b, at);
  at += 4;
  if (at + n > b.size()) Die("short OpenSSH key");
  Bytes s(b.begin() + long(at), b.begin() + long(at + n));
  at += n;
  return s;
}

// PKCS #8 of an unencrypted OpenSSH Ed25519 key file: the 32-byte seed
// behind the fixed prefix of RFC 8410.
Bytes Ed25519Pkcs8(const std::string& keyFile) {
  std::string text = Text(ReadFile(keyFile));
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----", end = "-----END OPENSSH PRIVATE KEY-----";
  const size_t s = text.find(begin), e = text.find(end);
  if (s == std::string::npos || e == std::string::npos) Die("not an OpenSSH key file: " + keyFile);
  const Bytes raw = Base64(text.substr(s + begin.size(), e - s - begin.size()));
  const std::string magic("openssh-key-v1", 15);
  if (raw.size() < magic.size() || std::string(raw.begin(), raw.begin() + long(magic.size())) != magic)
    Die("bad OpenSSH key magic");
  size_t at = magic.size();
  if (Text(String(raw, at)) != "none") Die("the OpenSSH key is encrypted");
  String(raw, at);  // kdf name
  String(raw, at);  // kdf options
  if (Be32(raw, at) != 1) Die("more than one key");
  at += 4;
  String(raw, at);  // public key
  const Bytes priv = String(raw, at);
  size_t p = 8;  // two check words
  if (Text(String(priv, p)) != "ssh-ed25519") Die("not an Ed25519 key");
  String(priv, p);                    // public part
  const Bytes both = String(priv, p);  // seed and public part
  if (both.size() != 64) Die("bad Ed25519 private part");
  Bytes der = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  der.insert(der.end(), both.begin(), both.begin() + 32);
  return der;
}

struct Key {
  std::string name;
  Bytes blob, pkcs8;
};

bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str()) == 0; }

std::vector<Key> MakeKeys(const std::string& dir) {
  struct Spec {
    const char* name;
    const char* args;
  };
  const Spec specs[] = {{"ed25519", "-t ed25519"},       {"ecdsa256", "-t ecdsa -b 256"},
                        {"ecdsa384", "-t ecdsa -b 384"}, {"ecdsa521", "-t ecdsa -b 521"},
                        {"rsa2048", "-t rsa -b 2048"},   {"rsa1024", "-t rsa -b 1024"},
                        {"dsa", "-t dsa"}};
  std::vector<Key> keys;
  for (const Spec& s : specs) {
    const std::string file = dir + "/" + s.name;
    if (!Run(std::string("ssh-keygen -q -N '' -C ") + s.name + "@seed " + s.args + " -f " + file)) {
      std::fprintf(stderr, "seed_stored_keys: ssh-keygen makes no %s key here; left out\n", s.name);
      continue;
    }
    Key k{s.name, PublicBlob(file + ".pub"), {}};
    if (k.name == "ed25519") {
      k.pkcs8 = Ed25519Pkcs8(file);
    } else {
      if (!Run("ssh-keygen -q -p -m PKCS8 -N '' -P '' -f " + file) ||
          !Run("openssl pkcs8 -topk8 -nocrypt -in " + file + " -outform DER -out " + file + ".der"))
        Die(std::string("cannot convert the ") + s.name + " key");
      k.pkcs8 = ReadFile(file + ".der");
    }
    keys.push_back(k);
  }
  return keys;
}

void Put16(Bytes& b, const Bytes& part) {
  b.push_back(static_cast<unsigned char>(part.size() >> 8));
  b.push_back(static_cast<unsigned char>(part.size()));
  b.insert(b.end(), part.begin(), part.end());
}

void Seeds(const Key& k) {
  SeqPtr<unsigned char> blob(k.blob.data(), k.blob.size());
  // Host-key records: current version, automatic origin, and a later
  // version with bytes this reader does not know.
  HostKeyData h;
  h.m_host = u"server.example";
  h.m_nPort = 22;
  h.m_comment = u"seed";
  h.m_publicKey.assign(k.blob.data(), k.blob.size());
  Write(k.name + "-hostkey", HostKeyRecord, Encoded(h));
  h.m_origin = 1;
  h.m_nExtendedVersion = 3;
  h.m_extended.assign(reinterpret_cast<const unsigned char*>("later"), 5);
  Write(k.name + "-hostkey-later", HostKeyRecord, Encoded(h));
  // Fingerprint records of each type, from our own fingerprint texts'
  // bytes.
  PublicKeyInfo info(blob, SeqPtr<WCHAR>(u""));
  const KeyFingerprint::Type types[] = {KeyFingerprint::Md5, KeyFingerprint::BubbleBabble, KeyFingerprint::Sha256};
  for (KeyFingerprint::Type t : types) {
    KeyFingerprint f;
    f.m_type = t;
    const basic_ncstring<WCHAR> text = t == KeyFingerprint::Md5 ? info.GetMd5Fingerprint()
                                       : t == KeyFingerprint::BubbleBabble ? info.GetBubbleBabble()
                                                                           : info.GetSha256Fingerprint();
    for (uint64_t i = 0; i < text.size(); ++i) f.m_fingerprint.push_back(static_cast<unsigned char>(text[i]));
    f.m_comment = u"seed";
    Write(k.name + "-fingerprint-" + std::to_string(int(t)), FingerprintRecord, Encoded(f));
  }
  // Keypair records under the built-in key (the module's own work factor
  // for it, 0) and under the passphrase (work factor 20, as keys are
  // stored), and the same key as parts.
  KeypairData d;
  d.m_comment = u"user@seed";
  d.m_publicKey.assign(k.blob.data(), k.blob.size());
  d.m_privateKey = EncryptDecrypt::Encrypt(SeqPtr<unsigned char>(k.pkcs8.data(), k.pkcs8.size()), BuiltinKey(), false);
  Write(k.name + "-keypair", KeypairRecord, Encoded(d));
  if (k.name == "ed25519") {
    KeypairData p = d;
    p.m_bPassphraseProtected = true;
    p.m_privateKey = EncryptDecrypt::Encrypt(SeqPtr<unsigned char>(k.pkcs8.data(), k.pkcs8.size()), Passphrase(), true);
    Write(k.name + "-keypair-passphrase", KeypairRecord, Encoded(p));
  }
  for (unsigned char flags : {0, 1}) {
    Bytes parts{flags};
    Put16(parts, Bytes{'u', '@', 's'});
    Put16(parts, k.blob);
    Put16(parts, k.pkcs8);
    Write(k.name + "-parts-" + std::to_string(flags), KeypairParts, parts);
  }
}

// A proxy password stored in each form the target reads.
void SecretSeeds() {
  const char* secret = "proxy password";
  for (int choice = 0; choice < 6; ++choice) {
    const PersistableSecret::EncType form = kSecretForms[choice % 3];
    const bool full = (choice / 3) % 2 == 0;
    PersistableSecret s(PersistableSecret::CryptProtData, StaticKey(full));
    s.SetSecret(SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(secret), 14));
    PersistableSecret::Context cx;
    cx.m_encTypeOverride = form;
    datavect<unsigned char> wire;
    {
      BvectEncodeContext ec(&wire);
      if (!s.ExportAndEncode(ec, cx).ok) Die("cannot store a secret");
    }
    Bytes b{static_cast<unsigned char>(choice)};
    b.insert(b.end(), wire.p_, wire.p_ + wire.s_);
    Write("secret-" + std::to_string(choice), Secret, b);
  }
  // The older protected form under the 32-byte static key.
  PersistableSecret::OldCryptBlock old(StaticKey(true));
  OpCx cx;
  if (!old.CBB_SetCryptFromPlain(secret, 14, cx)) Die("cannot write the older form");
  datavect<unsigned char> wire;
  {
    BvectEncodeContext ec(&wire);
    if (!EncodeString(ec, SeqPtr<unsigned char>(old.m_crypt.p_, old.m_crypt.s_)).ok) Die("cannot encode");
  }
  Bytes b{0};
  b.insert(b.end(), wire.p_, wire.p_ + wire.s_);
  Write("secret-older-form", Secret, b);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) Die("usage: fuzz_seed_stored_keys CORPUS_FOLDER");
  g_out = argv[1];
  UseFixedSealKeys();
  char t[] = "/tmp/kro-seed-keys.XXXXXX";
  if (!mkdtemp(t)) Die("cannot make a temporary folder");
  const std::string dir = t;
  mkdir(g_out.c_str(), 0755);
  for (const Key& k : MakeKeys(dir)) Seeds(k);
  SecretSeeds();
  Run("rm -rf " + dir);
  std::printf("seed_stored_keys: %d inputs in %s\n", g_written, g_out.c_str());
  return 0;
}
