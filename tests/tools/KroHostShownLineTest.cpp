// What a settings line may show, by the one type that every message and
// record takes it from (ShownLine): a value right after a secret's line in
// the messages made from it (the folder it names, its real path) and in
// the process's settings record as the log shows it; and every word of a
// settings file a key of its place, refused by its line alone otherwise.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "framework/EncodeContext.h"
#include "link/SubsysLog.h"
#include "platform/ModuleText.h"
#include "platform/PathMap.h"
#include "tools/kro-host/HostLog.h"
#include "tools/kro-host/HostSettings.h"
#include "vfs/KroLog.h"

using namespace kro_host;

namespace {

// A remote mount whose last line (7) is a password.
const std::string kRemote =
    "Provider = StrellKroSftp\n    MountPath = /\n    MountMode = List\n    Ssh\n        Host = a\n"
    "        AuthMethod = Password\n            Password = hunter2\n";

struct TempDir {
  std::string path;
  TempDir() {
    char templ[] = "/tmp/kro-shown-XXXXXX";
    path = mkdtemp(templ);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(KroHostShownLine, AFolderAfterASecretsLineIsNamedByItsKeyAlone) {
  TempDir dir;
  const std::string hidden = dir.path + "/Tr0ub4dor\xEF\x80\xBF";  // U+F03F: no Windows path carries it
  ASSERT_EQ(mkdir(hidden.c_str(), 0700), 0);
  const plat::DriveTable drives("C=/");
  const struct {
    std::string text;
    size_t line;
    std::string error;
  } cases[] = {
      {kRemote + "PluginFolder = " + dir.path + "/Tr0ub4dor\n", 8, "PluginFolder: no such directory"},
      {kRemote + "PluginFolder = " + hidden + "\n", 8, std::string("PluginFolder: ") + kNameNotCarried},
      // The same folders where the line may show them: the path, escaped
      // (a control character is no text of a line: the line is refused).
      {"PluginFolder = " + dir.path + "/Tr0ub4dor\\a\n" + kRemote, 1,
       "PluginFolder = " + dir.path + "/Tr0ub4dor\\\\a: no such directory"},
      {"PluginFolder = " + hidden + "\n" + kRemote, 1,
       "PluginFolder = " + hidden + ": " + kNameNotCarried},
  };
  for (const auto& c : cases) {
    SettingNode root;
    std::string error;
    ASSERT_TRUE(ParseSettingsText(c.text, root, error)) << error;
    size_t line = 0;
    EXPECT_FALSE(PrepareSettingsFile(root, "", "/", drives, error, nullptr, &line));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(line, c.line);
  }
  // A plug-in mount's folder on no drive of the table, after its secret.
  SettingNode root;
  std::string error;
  ASSERT_EQ(close(creat((dir.path + "/own.so").c_str(), 0600)), 0);
  ASSERT_TRUE(ParseSettingsText("PluginFolder = " + dir.path +
                                    "\nProvider = own.so\n    MountPath = /\n    MountMode = List\n    ClientSecret =\n"
                                "    RootPath = " + dir.path + "\n",
                                root, error))
      << error;
  EXPECT_FALSE(PrepareSettingsFile(root, "", "/", plat::DriveTable("C=/usr"), error));
  EXPECT_EQ(error, "RootPath: lies on no drive of the drive table (KRO_DRIVES)");
}

TEST(KroHostShownLine, EveryWordIsAKeyOfItsPlace) {
  const std::string null = "Provider = StrellKroNull\n    MountPath = /\n";
  const std::string plugin = "Provider = own.so\n    MountPath = /\n    MountMode = List\n";
  const struct {
    std::string text;
    size_t line;
    std::string error;
  } cases[] = {
      {"HomePath = /\n    Zq16Child = Zq16Val\n" + null, 2,
       "unknown setting on line 2; HomePath holds a single value, no settings below it"},
      {"Provider = StrellKroWin\n    MountPath = /\n    RootPath = /tmp\n    MountMode = List\n"
       "        Zq16Child = Zq16Val\n",
       5, "Provider = StrellKroWin (MountPath = /): unknown setting on line 5; MountMode holds a single value"},
      {null + "        Zq16Child\n", 3,
       "Provider = StrellKroNull (MountPath = /): unknown setting on line 3; MountPath"},
      {"Provider = StrellKroVirtual\n    MountPath = /\n    MountMode = List\n    Directory = /a\n"
       "        Zq16Child = Zq16Val\n",
       5, "unknown setting on line 5; Directory holds a single value"},
      {"Provider = StrellKroEv\n    MountPath = /\n    MountMode = List\n    Index = 1\n        Zq16Child = x\n", 5,
       "Provider = StrellKroEv (MountPath = /): unknown setting on line 5; Index holds a single value"},
      {kRemote + "            KbdiFallback = No\n                Zq16Child = Zq16Val\n", 9,
       "unknown setting on line 9; Ssh\\AuthMethod[0]\\KbdiFallback holds a single value"},
      {kRemote.substr(0, kRemote.find("        AuthMethod")) + "            Zq16Child = Zq16Val\n", 6,
       "unknown setting on line 6; Ssh\\Host holds a single value"},
      // A plug-in module's keys may hold its own below them; those every
      // mount has hold none.
      {plugin + "        Zq16Child = Zq16Val\n", 4,
       "Provider = own.so (MountPath = /): unknown setting on line 4; MountMode holds a single value"},
      // A plug-in mount's word right after a secret's line, the secret's
      // value there or not, at any depth.
      {plugin + "    ClientSecret =\n    Zq12Part=Rest12\n", 5,
       "Provider = own.so (MountPath = /): unknown setting on line 5: it follows a secret's line"},
      {plugin + "    ClientSecret = x\n    Zq12Part = Rest12\n", 5, "unknown setting on line 5: it follows"},
      {plugin + "    Tenant\n        ApiSecret = x\n    Zq12Part = y\n", 6, "unknown setting on line 6: it follows"},
  };
  for (const auto& c : cases) {
    SettingNode root;
    std::string error;
    ASSERT_TRUE(ParseSettingsText(c.text, root, error)) << c.text << error;
    size_t line = 0;
    EXPECT_FALSE(CheckSettings(root, error, &line)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(error.find("Zq1"), std::string::npos) << error;
    EXPECT_EQ(line, c.line) << error;
  }
  // A module's own keys, with their own below them, and a key the
  // launcher knows after a secret's line, pass.
  SettingNode root;
  std::string error;
  // (With a plug-in folder: without one the mount is refused as no
  // provider, whatever its keys.)
  ASSERT_TRUE(ParseSettingsText("PluginFolder = /tmp\n" + plugin + "    Tenant = t\n        Region = r\n"
                                    "    ClientSecret = x\n    RootPath = /srv\n",
                                root, error));
  EXPECT_TRUE(CheckSettings(root, error)) << error;
  EXPECT_EQ(error.find("unknown setting"), std::string::npos) << error;
}

// The settings text of the process's record of a tree.
std::string Recorded(const SettingNode& node) {
  KroLog log(RefPtrConst<QtStr>(new QtStr(u"StrellKroNull")), RefPtrConst<QtStr>(new QtStr(u"/")),
             RefPtrConst<QtStr>(new QtStr(u"")), 11200);
  log.AddSettings(ToNameValueTree(node).Get());
  const SeqPtr<WCHAR> text = log.At(log.Count() - 1).Text();
  return plat::Utf16ToUtf8(std::u16string_view(text.data(), text.size()));
}

TEST(KroHostShownLine, TheSettingsRecordShowsEachLineAsItMayShowIt) {
  SettingNode root;
  std::string error;
  ASSERT_TRUE(ParseSettingsText("HomePath = /\nProvider = StrellKroSftp\n    MountPath = /\n    MountMode = List\n"
                                "    Ssh\n        Host = h\n        AuthMethod = Password\n            Password =\n"
                                "        UserName = Zq80Name\nProvider = own.so\n    MountPath = /p\n"
                                "    MountMode = List\n    ApiToken = T0ken\n",
                                root, error))
      << error;
  const RecordedSettings settings(root);
  // The whole tree, and one mount of it, as the process records them: the
  // value after the password by its length, as the password's and the
  // module's own key's.
  const std::string whole = settings.Shown(Recorded(root));
  EXPECT_EQ(whole,
            "  HomePath=/\n  Provider=StrellKroSftp\n    MountPath=/\n    MountMode=List\n    Ssh\n"
            "      Host=h\n      AuthMethod=Password\n        Password=\n      UserName=<8 characters>\n"
            "  Provider=own.so\n    MountPath=/p\n    MountMode=List\n    ApiToken=<5 characters>");
  // The process's own record shows it by its length as well.
  EXPECT_EQ(Recorded(root).find("Zq80Name"), std::string::npos);
  EXPECT_EQ(settings.Shown(Recorded(root.children[1])),
            "Provider=StrellKroSftp\n  MountPath=/\n  MountMode=List\n  Ssh\n    Host=h\n    AuthMethod=Password\n"
            "      Password=\n    UserName=<8 characters>");
  // A module's own word alone on its line (the rest of a wrapped value, to
  // its writer) is named by its line only; a group of the module's keeps
  // its name.
  SettingNode wrapped;
  ASSERT_TRUE(ParseSettingsText("Provider = own.so\n    MountPath = /p\n    ApiToken = 3f9a\n    c2d1\n"
                                "    Group\n        Inner = 1\n",
                                wrapped, error))
      << error;
  EXPECT_EQ(RecordedSettings(wrapped).Shown(Recorded(wrapped)),
            "  Provider=own.so\n    MountPath=/p\n    ApiToken=<4 characters>\n    (line 4)\n    Group\n"
            "      Inner=<1 characters>");
  // Of two mounts with the same keys, the record names the one it spells.
  SettingNode twins;
  ASSERT_TRUE(ParseSettingsText("Provider = StrellKroNull\n    MountPath = /a\nProvider = StrellKroNull\n"
                                "    MountPath = /b\n",
                                twins, error));
  EXPECT_EQ(RecordedSettings(twins).Shown(Recorded(twins.children[1])), "Provider=StrellKroNull\n  MountPath=/b");
  // The same where the process writes a value in its own form.
  SettingNode local;
  ASSERT_TRUE(ParseSettingsText("Provider = StrellKroWin\n    MountPath = /a\n    MountMode = List\n"
                                "Provider = StrellKroWin\n    MountPath = /b\n    MountMode = List,ReadExist\n",
                                local, error));
  SettingNode copy = local.children[1];
  copy.Find("MountPath")->value = "/b/";
  EXPECT_EQ(RecordedSettings(local).Shown(Recorded(copy)),
            "Provider=StrellKroWin\n  MountPath=/b\n  MountMode=List,ReadExist");
  // Settings that are no subtree of those sent are not shown.
  SettingNode other;
  ASSERT_TRUE(ParseSettingsText("Provider = StrellKroNull\n    MountPath = /Zq81\n    UserName = Zq81\n", other,
                                error));
  EXPECT_EQ(settings.Shown(Recorded(other)), "<3 lines not shown: not settings as this session sent them>");

  // The log line of such a record, with the settings sent and without.
  SubsysLog record;
  record.m_code = 470290;
  const std::u16string text = plat::Utf8ToUtf16(Recorded(root.children[1]));
  record.AddStr(u"settings", SeqPtr<WCHAR>(text.data(), text.size()), 0);
  datavect<unsigned char> v;
  BvectEncodeContext ctx(&v);
  ASSERT_TRUE(record.MakeQuantum()->Encode(ctx).ok);
  const std::string body(reinterpret_cast<const char*>(v.data()), v.size());
  const std::string line = DescribeErrFrame("QtSubsysLog", body, LogView{LogLevel::Operations, {}, nullptr, &settings});
  EXPECT_NE(line.find("settings=Provider\\x3dStrellKroSftp\\n  MountPath\\x3d/"), std::string::npos) << line;
  EXPECT_NE(line.find("UserName\\x3d<8 characters>"), std::string::npos) << line;
  EXPECT_EQ(line.find("Zq80"), std::string::npos) << line;
  EXPECT_EQ(DescribeErrFrame("QtSubsysLog", body, LogView{LogLevel::Operations, {}, nullptr}),
            "log 470290: settings=<8 lines not shown: not settings as this session sent them>");

  // A remote mount's folder that its line may not show, and the paths
  // below it, in the records of its requests.
  const LogView remote{LogLevel::Operations, {{"/srv/Zq90", "/rem", "(the value on line 22)"}}, nullptr, &settings};
  SubsysLog paths;
  paths.m_code = 370298;
  paths.AddStr(u"rootPath", u"/srv/Zq90", 0).AddStr(u"path", u"/srv/Zq90/a/b", 0).AddStr(u"path", u"/srv/Zq90", 0)
      .AddStr(u"path", u"/srv/Zq901/c", 0);
  datavect<unsigned char> w;
  BvectEncodeContext pathsCtx(&w);
  ASSERT_TRUE(paths.MakeQuantum()->Encode(pathsCtx).ok);
  EXPECT_EQ(DescribeErrFrame("QtSubsysLog", std::string(reinterpret_cast<const char*>(w.data()), w.size()), remote),
            "log 370298: rootPath=(the value on line 22); path=/rem/a/b; path=/rem; path=/srv/Zq901/c");
}

}  // namespace
