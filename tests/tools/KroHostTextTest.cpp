// Where the launcher turns outside bytes into text that names a file (an
// SCP command's path, a mount's virtual path, --home, a settings line, the
// current folder as the home): bytes that are not UTF-8 are refused, or
// the name is not taken, never replaced.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/kro-host/HostOptions.h"
#include "tools/kro-host/HostSettings.h"

using namespace kro_host;

namespace {

TEST(KroHostText, BytesThatAreNotUtf8AreRefusedWhereTheyWouldNameAFile) {
  // SCP commands as the three entries hand them over: the scp word's own
  // arguments, kro-ssh's and ssh-command's one text.
  const struct {
    std::vector<std::string> command;
    const char* word;  // the word named, or null for a command of text
    bool sends;
  } commands[] = {
      {{"scp", "-t", "/sc/victim\xff"}, "/sc/victim\xff", false},
      {{"scp -v -t -- /sc/victim\xfe"}, "/sc/victim\xfe", false},
      {{"scp -f '/sc/h*\xfe'"}, "/sc/h*\xfe", true},
      {{"scp -r -p -f /sc/hid\xff"}, "/sc/hid\xff", true},
      {{"scp -t /sc/victim\xef\xbf\xbd"}, nullptr, false},
      {{"scp", "-f", "/sc/na\xc3\xafve"}, nullptr, true},
  };
  for (const auto& c : commands) {
    std::string word;
    bool sends = !c.sends;
    EXPECT_EQ(ScpCommandIsText(c.command, word, sends), c.word == nullptr) << c.command[0];
    if (!c.word) continue;
    EXPECT_EQ(word, c.word);
    EXPECT_EQ(sends, c.sends) << c.command[0];
  }

  // A mount's virtual path and the home directory; the folder itself is
  // checked where its Windows form is made.
  HostOptions o;
  std::string error;
  EXPECT_FALSE(ParseHostArgs({"--mount", "/a\xff=/tmp", "sftp"}, o, error));
  EXPECT_EQ(error, "--mount /a\\xff=/tmp: VPATH is not valid UTF-8");
  o = HostOptions();
  EXPECT_FALSE(ParseHostArgs({"--root", "/tmp", "--home", "/h\xfe", "sftp"}, o, error));
  EXPECT_EQ(error, "--home /h\\xfe: not valid UTF-8");
  o = HostOptions();
  EXPECT_TRUE(ParseHostArgs({"--mount", "/\xc3\xa9t\xc3\xa9=/tmp", "--home", "/\xc3\xa9t\xc3\xa9", "sftp"}, o, error))
      << error;

  // A settings line, wherever it stands (a value, a name, a comment is
  // skipped as before).
  SettingNode root;
  EXPECT_FALSE(ParseSettingsText("HomePath = /\nProvider = StrellKroNull\n    MountPath = /n\xff\n", root, error));
  EXPECT_EQ(error, "line 3: not valid UTF-8; the settings are text in UTF-8");
  EXPECT_FALSE(ParseSettingsText("Provider = StrellKroNull\n    Mount\xfePath = /\n", root, error));
  EXPECT_EQ(error, "line 2: not valid UTF-8; the settings are text in UTF-8");
  EXPECT_TRUE(ParseSettingsText("# caf\xe9\nProvider = StrellKroNull\n    MountPath = /caf\xc3\xa9\n", root, error))
      << error;

  // The current folder as the home: one whose path is not UTF-8 has no
  // place in the virtual tree, and the session starts at "/".
  char dirTemplate[] = "/tmp/kro-text-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string bad = dir + "/bad\xff";
  const std::string good = dir + "/ok\xc3\xa9";
  ASSERT_EQ(mkdir(bad.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
  const plat::DriveTable drives("");
  for (const auto& [cwd, home] : {std::pair<std::string, std::string>{bad, "/"}, {good, "/ok\xc3\xa9"}}) {
    ASSERT_TRUE(BuildMountSettings({{"/", dir, kAllPermissions}}, "", cwd, drives, root, error)) << error;
    ASSERT_NE(root.Find("HomePath"), nullptr);
    EXPECT_EQ(root.Find("HomePath")->value, home);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
