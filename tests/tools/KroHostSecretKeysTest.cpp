// Which settings hold a secret: one rule for the launcher's checks and the
// process's records, over one table of key names (letter case, the keys
// of the remote mounts and of a jump server, names that only hold a secret
// word), each given twice, on a line without "=", in a file others may
// read, and in the settings record and dump of the process.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "framework/quanta/QtNameValueTree.h"
#include "platform/ModuleText.h"
#include "tools/kro-host/HostKeypair.h"
#include "tools/kro-host/HostSettings.h"
#include "vfs/KroLog.h"

using namespace kro_host;

namespace {

const struct {
  const char* name;
  bool secret;
} kKeys[] = {
    {"Password", true},       {"password", true},      {"PASSWORD", true},       {"KeyBlob", true},
    {"keyblob", true},        {"ObfsKeyword", true},   {"OBFSKEYWORD", true},    {"ProxyPassword", true},
    {"KeyPassphrase", true},  {"ClientSecret", true},  {"PrivateKey", true},     {"SshPrivateKeyFile", true},
    {"HostKeyBlob", false},   {"UserName", false},     {"Host", false},          {"KeyBlobs", false},
};

// The value of each key, which a line may show only for a key that is no
// secret.
constexpr const char* kFirst = "S3cretFirst";
constexpr const char* kSecond = "S3cretSecond";

bool Shows(const std::string& text) {
  return text.find(kFirst) != std::string::npos || text.find(kSecond) != std::string::npos;
}

// Where a key can stand: at the top, in a mount, in a remote mount's Ssh
// group and in its jump server's group. Each text holds "@" where the key's
// lines go, at the group's indentation.
const struct {
  const char* where;
  const char* text;
} kPlaces[] = {
    {"top", "@\nProvider = StrellKroNull\n    MountPath = /\n"},
    {"mount", "Provider = StrellKroNull\n    MountPath = /\n@\n"},
    {"remote", "Provider = StrellKroSftp\n    MountPath = /\n    MountMode = List\n    Ssh\n        Host = a\n@\n"},
    {"jump server", "Provider = StrellKroSftp\n    MountPath = /\n    MountMode = List\n    Connect\n"
                    "        Proxy = SSH\n            Host = jump\n@\n    Ssh\n        Host = a\n"},
};

std::string Indent(const char* text) {
  const std::string t = text;
  const size_t at = t.find('@');
  size_t from = t.rfind('\n', at);
  from = from == std::string::npos ? 0 : from + 1;
  const std::string parent = t.substr(from, t.find_first_not_of(' ', from) - from);
  return at == 0 ? "" : parent + "    ";
}

std::string Place(const char* text, const std::string& lines) {
  std::string t = text;
  t.replace(t.find('@'), 1, lines);
  return t;
}

TEST(KroHostSecretKeys, OneRuleForTheLauncherAndTheProcess) {
  char dirTemplate[] = "/tmp/kro-secrets-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  for (const auto& k : kKeys) {
    const std::string name = k.name;
    SCOPED_TRACE(name);
    // The launcher asks the process's rule.
    const std::u16string wide = plat::Utf8ToUtf16(name);
    EXPECT_EQ(QtNameValueTree::IsSecretName(SeqPtr<WCHAR>(wide.data(), wide.size())), k.secret);
    EXPECT_EQ(IsSecretName(name), k.secret);

    for (const auto& p : kPlaces) {
      SCOPED_TRACE(p.where);
      const std::string indent = Indent(p.text);
      SettingNode root;
      std::string error;
      // Given twice in a group that checks repetition: named, its values
      // shown only when it is no secret.
      if (std::string(p.where) != "top") {
        const std::string twice = Place(p.text, indent + name + " = " + kFirst + "\n" + indent + name + " = " +
                                                    kSecond);
        ASSERT_TRUE(ParseSettingsText(twice, root, error)) << error;
        EXPECT_FALSE(CheckSettings(root, error));
        // A word the launcher knows as no key is never shown.
        EXPECT_EQ(error.find(name + " is given more than once") != std::string::npos, IsKnownKey(name)) << error;
        EXPECT_EQ(error.find(name) != std::string::npos, IsKnownKey(name)) << error;
        EXPECT_EQ(Shows(error), !k.secret && IsKnownKey(name)) << error;
      }
      // A line that misses its "=" after the name: named by its first word,
      // never with the rest, an "=" in the value or not.
      for (const char* sep : {": ", " ", "\t", ":", ","}) {
        const std::string line = indent + name + sep + kFirst + "=" + kSecond;
        EXPECT_FALSE(ParseSettingsText(Place(p.text, line), root, error)) << line;
        EXPECT_NE(error.find(": " + (IsKnownKey(name) ? name : "the name on this line") + " has no \"=\""),
                  std::string::npos)
            << error;
        EXPECT_FALSE(Shows(error)) << error;
      }
    }

    // A settings file that others may read is refused when it holds the
    // key's value, which may be a secret, in a mount of a plug-in module
    // (whose keys are its own).
    const std::string text = "PluginFolder = " + dir + "\nProvider = m.so\n    MountPath = /\n    MountMode = List\n"
                             "    " + name + " = " + kFirst + "\n";
    const std::string file = dir + "/settings";
    unlink(file.c_str());
    std::ofstream(file) << text;
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    SettingNode root;
    std::string error;
    ASSERT_TRUE(ParseSettingsText(text, root, error)) << error;
    EXPECT_EQ(CheckSecretFileAccess(file, root, error), !k.secret) << error;
    EXPECT_FALSE(Shows(error)) << error;

    // The process's settings record and its dump of the tree show the
    // value of a secret key by its length only; the record shows every key
    // of a plug-in module's own by its length, since only the module knows
    // which of them hold a secret.
    const auto record = [](const SettingNode& settings) {
      KroLog log(RefPtrConst<QtStr>(new QtStr(u"StrellKroNull")), RefPtrConst<QtStr>(new QtStr(u"/")),
                 RefPtrConst<QtStr>(new QtStr(u"")), 11200);
      log.AddSettings(ToNameValueTree(settings).Get());
      const SeqPtr<WCHAR> text = log.At(log.Count() - 1).Text();
      return plat::Utf16ToUtf8(std::u16string_view(text.data(), text.size()));
    };
    const std::string recorded = record(root);
    EXPECT_FALSE(Shows(recorded)) << recorded;
    EXPECT_NE(recorded.find(name + "=<11 characters>"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("MountMode=List"), std::string::npos) << recorded;
    // The trace's dump of the tree follows the record's rule.
    const ncwstring pluginDump = ToNameValueTree(root)->Dump(DumpIndent(), false);
    const std::string pluginDumped = plat::Utf16ToUtf8(std::u16string_view(pluginDump.data(), pluginDump.size()));
    EXPECT_FALSE(Shows(pluginDumped)) << pluginDumped;
    EXPECT_NE(pluginDumped.find("'" + name + "'\n"), std::string::npos) << pluginDumped;
    EXPECT_NE(pluginDumped.find("m_value: <11 characters>"), std::string::npos) << pluginDumped;
    EXPECT_NE(pluginDumped.find("m_value: QtStr, 'List'"), std::string::npos) << pluginDumped;
    SettingNode builtIn;
    ASSERT_TRUE(ParseSettingsText("Provider = StrellKroNull\n    MountPath = /\n    " + name + " = " + kFirst + "\n",
                                  builtIn, error))
        << error;
    const std::string builtInRecord = record(builtIn);
    EXPECT_EQ(Shows(builtInRecord), !k.secret) << builtInRecord;
    EXPECT_NE(builtInRecord.find(name + "=" + (k.secret ? "<11 characters>" : kFirst)), std::string::npos)
        << builtInRecord;
    const ncwstring dump = ToNameValueTree(builtIn)->Dump(DumpIndent(), false);
    EXPECT_EQ(Shows(plat::Utf16ToUtf8(std::u16string_view(dump.data(), dump.size()))), !k.secret);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// What a line may show is decided where it is parsed: a word the launcher
// knows as no key is never shown, nor a value on or right after a secret
// key's line (with a value there or not), whichever check refuses it.
TEST(KroHostSecretKeys, ALineShowsOnlyWhatItsParseAllows) {
  const std::string remote = "Provider = StrellKroSftp\n    MountPath = /\n    MountMode = List\n    Ssh\n"
                             "        Host = a\n        AuthMethod = Password\n";
  const struct {
    std::string text;
    const char* expected;
  } cases[] = {
      {remote + "            Password =\nTr0ub4dor\n", "line 8: follows a secret's line"},
      {remote + "            Password =\n            Tr0ub4dor\n", "line 8: follows a secret's line"},
      {remote + "            Password =\n                Tr0ub4dor\n", "line 8: lies under Password (line 7)"},
      {remote + "            Password =\nTr0ub4dor=x\n", "unknown setting on line 8;"},
      {remote + "            Password = x\n        Port = Tr0ub4dor\n", "Ssh\\Port: expected a port number"},
      {remote + "            Password =\n        Port = Tr0ub4dor\n", "Ssh\\Port: expected a port number"},
      {remote + "            Password = x\n            KbdiFallback = Tr0ub4dor\n",
       "Ssh\\AuthMethod[0]\\KbdiFallback: expected one of"},
      {remote + "            Password = x\n        AuthMethod = Tr0ub4dor\n", "Ssh\\AuthMethod[1]: unknown method"},
      {remote + "        Tr0ub4dor = 1\n        Tr0ub4dor = 2\n",
       "the setting on line 8 in Ssh is given more than once (first on line 7)"},
      {"Tr0ub4dor = x\nProvider = StrellKroNull\n    MountPath = /\n", "unknown setting on line 1;"},
      {"Provider = StrellKroNull\n    MountPath = /Tr0ub4dor\nProvider = StrellKroNull\n    Passphrase = x\n"
       "    MountPath = /Tr0ub4dor\n",
       "Provider = StrellKroNull: MountPath names a path another mount has"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SettingNode root;
    std::string error;
    if (ParseSettingsText(c.text, root, error)) {
      EXPECT_FALSE(CheckSettings(root, error));
    }
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    EXPECT_EQ(error.find("Tr0ub4dor"), std::string::npos) << error;
  }
}

}  // namespace
