// The TLS code points of the enumerations against two independent lists:
// the cipher suites OpenSSL knows (openssl ciphers -stdname -V) and the
// versions and alert descriptions of python3's ssl module. Every entry of
// theirs that the catalogue names must carry the same value under the same
// name.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "tests/framework/CodecTestUtil.h"
#include "tls/TlsEnums.h"

namespace {

std::string RunCommand(const char* command) {
  std::string out;
  FILE* p = popen(command, "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// "ECDHE_RSA_WITH_AES_128_GCM_SHA256" -> "EcdheRsaWithAes128GcmSha256".
std::string Camel(const std::string& upper) {
  std::string out;
  bool start = true;
  for (char c : upper) {
    if (c == '_') {
      start = true;
      continue;
    }
    out += start ? c : static_cast<char>(tolower(static_cast<unsigned char>(c)));
    start = false;
  }
  return out;
}

std::string S(SeqPtr<WCHAR> s) { return Narrow(s); }

TEST(TlsCodePoints, SuitesAsOpenSslNumbersThem) {
  // Lines such as "0x13,0x01 - TLS_AES_128_GCM_SHA256 - TLS_AES_128_GCM_SHA256 TLSv1.3 ...".
  std::istringstream lines(RunCommand("openssl ciphers -stdname -V 'ALL:COMPLEMENTOFALL:@SECLEVEL=0' 2>/dev/null"));
  std::map<std::string, uint32_t> theirs;
  std::string line;
  while (std::getline(lines, line)) {
    unsigned hi, lo;
    char name[128];
    if (sscanf(line.c_str(), " 0x%x,0x%x - TLS_%127s", &hi, &lo, name) == 3) theirs[Camel(name)] = hi << 8 | lo;
  }
  ASSERT_FALSE(theirs.empty()) << "openssl listed no suites";
  // Our table by name: a name of ours that OpenSSL gives another value is a
  // wrong code point.
  std::map<std::string, uint32_t> ours;
  for (uint32_t v = 0; v < 0x10000; ++v)
    if (TlsSuiteName(v).size()) ours[S(TlsSuiteName(v)).substr(9)] = v;
  std::map<std::string, uint32_t> matched;
  for (const auto& [name, value] : theirs) {
    auto it = ours.find(name);
    if (it == ours.end()) continue;
    EXPECT_EQ(it->second, value) << name;
    matched[name] = value;
  }
  // The suites every OpenSSL 3 lists, of each family in the table.
  for (const char* name : {"Aes128GcmSha256", "Chacha20Poly1305Sha256", "EcdheRsaWithAes256GcmSha384",
                           "EcdheEcdsaWithAes128CbcSha", "DheRsaWithAes128GcmSha256", "RsaWithAes256CbcSha256"})
    EXPECT_TRUE(matched.count(name)) << name;
}

TEST(TlsCodePoints, VersionsAndAlertsAsPythonNumbersThem) {
  std::istringstream lines(
      RunCommand("python3 -c 'import ssl\n"
                 "for v in ssl.TLSVersion: print(\"V\", v.value, v.name)\n"
                 "for a in ssl.AlertDescription: print(\"A\", a.value, a.name)' 2>/dev/null"));
  // Python's version names, and the alert names this catalogue spells its own way.
  const std::map<std::string, std::string> versions = {
      {"SSLv3", "Ssl30"}, {"TLSv1", "Tls10"}, {"TLSv1_1", "Tls11"}, {"TLSv1_2", "Tls12"}, {"TLSv1_3", "Tls13"}};
  const std::map<std::string, std::string> spelling = {{"AccessDenied", "AccessAenied"},
                                                       {"UserCancelled", "UserCanceled"}};
  int versionsSeen = 0, alertsSeen = 0;
  std::string kind, name;
  long value;
  while (lines >> kind >> value >> name) {
    if (kind == "V") {
      auto it = versions.find(name);
      if (it == versions.end()) continue;  // MINIMUM_SUPPORTED and the like
      ++versionsSeen;
      EXPECT_EQ(S(TlsVersionName(static_cast<uint32_t>(value))), "TlsVersion." + it->second) << name;
    } else {
      const std::string prefix = "ALERT_DESCRIPTION_";
      ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
      std::string ours = Camel(name.substr(prefix.size()));
      if (auto it = spelling.find(ours); it != spelling.end()) ours = it->second;
      ++alertsSeen;
      EXPECT_EQ(S(TlsAlertDescName(static_cast<uint32_t>(value))), "TlsAlertDesc." + ours) << name;
    }
  }
  EXPECT_EQ(versionsSeen, 5);
  EXPECT_GT(alertsSeen, 20) << "python3 listed too few alerts";
}

}  // namespace
