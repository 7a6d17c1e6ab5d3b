// Public keys made by ssh-keygen, each once per test process, in a private
// folder: each with its blob (from the .pub file) and what ssh-keygen -l
// says of it (size, SHA-256 fingerprint).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

namespace keygen {

struct Key {
  std::string name;         // the table's name: "ed25519", "rsa4096", ...
  std::string blob;         // the SSH public-key blob
  unsigned bits = 0;        // ssh-keygen -l's size
  std::string fingerprint;  // ssh-keygen -l's "SHA256:..." without the prefix
};

inline std::string Run(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

inline Key Make(const std::string& dir, const std::string& name, const std::string& args) {
  Key k;
  k.name = name;
  const std::string path = dir + "/" + name;
  if (std::system(("ssh-keygen -q " + args + " -N '' -C '' -f " + path + " >/dev/null 2>&1").c_str()) != 0) return k;
  std::string type, b64;
  {
    const std::string pub = Run("cat " + path + ".pub");
    const size_t sp = pub.find(' ');
    const size_t end = pub.find_first_of(" \n", sp + 1);
    b64 = pub.substr(sp + 1, end - sp - 1);
  }
  CryptoPP::StringSource src(b64, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(k.blob)));
  // "256 SHA256:abc... (ED25519)"
  const std::string l = Run("ssh-keygen -l -E sha256 -f " + path + ".pub");
  k.bits = static_cast<unsigned>(std::strtoul(l.c_str(), nullptr, 10));
  const size_t at = l.find("SHA256:");
  if (at != std::string::npos) k.fingerprint = l.substr(at + 7, l.find(' ', at) - at - 7);
  return k;
}

// The table's keys: Ed25519, ECDSA P-256/384/521, RSA 2048 and 4096.
inline const std::vector<std::pair<std::string, std::string>>& Kinds() {
  static const std::vector<std::pair<std::string, std::string>> kinds = {
      {"ed25519", "-t ed25519"},       {"ecdsa256", "-t ecdsa -b 256"}, {"ecdsa384", "-t ecdsa -b 384"},
      {"ecdsa521", "-t ecdsa -b 521"}, {"rsa2048", "-t rsa -b 2048"},   {"rsa4096", "-t rsa -b 4096"}};
  return kinds;
}

// One key of the table, made on first use (an empty blob when ssh-keygen
// failed).
inline const Key& Get(const std::string& name) {
  static std::map<std::string, Key> made;
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  char tmpl[] = "/tmp/kro-keygen-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::string args;
  for (const auto& k : Kinds())
    if (k.first == name) args = k.second;
  Key k = Make(dir, name, args);
  if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) k.blob.clear();
  return made.emplace(name, k).first->second;
}

}  // namespace keygen
