// The walk that decides whether a file the settings name may be trusted:
// links, "..", kinds of objects, and the file read being the one checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/PathTestUtil.h"
#include "tools/kro-host/HostTrustedPath.h"

namespace {

using kro_host::TrustedPath;

struct Tmp {
  std::string dir;
  Tmp() {
    char t[] = "/tmp/kro-trust-XXXXXX";
    dir = mkdtemp(t);
    chmod(dir.c_str(), 0755);
  }
  ~Tmp() { std::filesystem::remove_all(dir); }
};

void Write(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// The check of an event handler's command as kro-host makes it when
// started from the folder cwd, PATH set to path where one is given; the
// current folder and PATH are as before afterwards.
bool CheckFrom(const std::string& cwd, const std::vector<std::string>& words, std::string& error, std::string& brief,
               const std::string* path = nullptr) {
  InDir in(cwd);
  const char* saved = getenv("PATH");
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  if (path) setenv("PATH", path->c_str(), 1);
  kro_host::CheckedCommand checked;
  const bool accepted = kro_host::CheckCommand(words, words[0], checked, error, brief);
  if (before) setenv("PATH", before->c_str(), 1);
  else unsetenv("PATH");
  return accepted;
}

TEST(KroHostTrustedPath, WalksLinksAndDotDotAndNamesWhatIsWrong) {
  Tmp tmp;
  const std::string d = tmp.dir;
  mkdir((d + "/a").c_str(), 0755);
  mkdir((d + "/open").c_str(), 0755);
  chmod((d + "/open").c_str(), 0777);
  Write(d + "/a/f", "settings\n", 0600);
  Write(d + "/open/f", "x\n", 0600);
  Write(d + "/a/g", "x\n", 0620);
  symlink("f", (d + "/a/rel").c_str());
  symlink((d + "/a/rel").c_str(), (d + "/abs").c_str());
  symlink((d + "/open/f").c_str(), (d + "/a/out").c_str());
  symlink("loop2", (d + "/a/loop1").c_str());
  symlink("loop1", (d + "/a/loop2").c_str());
  mkfifo((d + "/a/fifo").c_str(), 0600);
  struct Row {
    std::string path;
    TrustedPath::Kind kind;
    std::string real;  // empty: refused
    std::string said;  // what the refusal says
  };
  const TrustedPath::Kind file = TrustedPath::Kind::File;
  const Row rows[] = {
      {d + "/a/f", file, d + "/a/f", ""},
      {d + "/a/../a/./f", file, d + "/a/f", ""},
      {d + "/a/rel", file, d + "/a/f", ""},
      {d + "/abs", file, d + "/a/f", ""},
      {d + "/a", TrustedPath::Kind::Folder, d + "/a", ""},
      {d + "/a/f", TrustedPath::Kind::Program, d + "/a/f", ""},
      {d + "/a/out", file, "", "its folder " + d + "/open may be changed by its group or others (mode 0777)"},
      {d + "/open/../a/f", file, "", "its folder " + d + "/open may be changed"},
      {d + "/a/g", file, "", "its group or others may change it (mode 0620)"},
      {d + "/a/loop1", file, "", "Too many levels of symbolic links"},
      {d + "/a/fifo", file, "", "is not a regular file"},
      {d + "/a/", file, "", "is a folder, not a file"},
      {d + "/a/none", file, "", "cannot be read: No such file or directory"},
      {d + "/a/f", TrustedPath::Kind::Folder, "", "is not a folder"},
  };
  for (const Row& r : rows) {
    TrustedPath t("a settings file", r.kind);
    std::string error, brief;
    const bool ok = t.Open(r.path, error, brief);
    EXPECT_EQ(ok, !r.real.empty()) << r.path << ": " << error;
    if (ok) {
      EXPECT_EQ(t.RealPath(), r.real) << r.path;
      continue;
    }
    EXPECT_EQ(error.rfind(r.path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(r.said), std::string::npos) << error;
    // The brief names no path.
    EXPECT_EQ(brief.find(d), std::string::npos) << brief;
  }
}

TEST(KroHostTrustedPath, TheFileCheckedIsTheFileRead) {
  Tmp tmp;
  const std::string path = tmp.dir + "/settings";
  Write(path, "checked\n", 0600);
  TrustedPath t("a settings file", TrustedPath::Kind::File);
  std::string error, brief;
  ASSERT_TRUE(t.Open(path, error, brief)) << error;
  // Another file put in its place after the check is not what is read.
  Write(tmp.dir + "/other", "swapped\n", 0666);
  ASSERT_EQ(rename((tmp.dir + "/other").c_str(), path.c_str()), 0);
  std::string text;
  ASSERT_TRUE(t.ReadAll(text, error)) << error;
  EXPECT_EQ(text, "checked\n");
}

TEST(KroHostTrustedPath, ModulesOfAFolderAreCheckedWhereTheyExist) {
  Tmp tmp;
  Write(tmp.dir + "/good.so", "", 0644);
  Write(tmp.dir + "/open.so", "", 0646);
  symlink("good.so", (tmp.dir + "/link.so").c_str());
  TrustedPath folder("the plug-in folder", TrustedPath::Kind::Folder);
  std::string error, brief;
  ASSERT_TRUE(folder.Open(tmp.dir, error, brief)) << error;
  EXPECT_TRUE(folder.CheckEntry("good.so", "the plug-in module", error, brief)) << error;
  EXPECT_TRUE(folder.CheckEntry("absent.so", "the plug-in module", error, brief)) << error;
  // A link the loader refuses on its own.
  EXPECT_TRUE(folder.CheckEntry("link.so", "the plug-in module", error, brief)) << error;
  EXPECT_FALSE(folder.CheckEntry("open.so", "the plug-in module", error, brief));
  EXPECT_EQ(error, tmp.dir + "/open.so: its group or others may change the plug-in module (mode 0646); " +
                       "fix: chmod go-w " + tmp.dir + "/open.so");
}

// What a command runs besides its program: the "#!" line read as the
// kernel reads it (blanks, an argument, no newline at the end), each
// interpreter's own line down to the kernel's depth, and its words.
TEST(KroHostTrustedPath, ACommandsInterpretersAndFilesAreChecked) {
  Tmp tmp;
  const std::string d = tmp.dir;
  mkdir((d + "/open").c_str(), 0755);
  chmod((d + "/open").c_str(), 0777);
  Write(d + "/open/sh", "#!/bin/sh\n", 0755);
  Write(d + "/open/data", "x\n", 0644);
  // A chain of scripts, each run by the one before it: level 1 by /bin/sh.
  Write(d + "/s1", "#!/bin/sh\n", 0755);
  for (int i = 2; i <= 5; ++i)
    Write(d + "/s" + std::to_string(i), "#!" + d + "/s" + std::to_string(i - 1) + "\n", 0755);
  struct Row {
    std::string first;  // the script's first bytes ("" for /bin/true itself)
    std::vector<std::string> args;
    std::string said;  // empty: accepted
  };
  const Row rows[] = {
      {"", {}, ""},
      {"#!/bin/sh\n", {}, ""},
      {"#! \t/bin/sh  -e \t\n", {}, ""},
      {"#!/bin/sh", {}, ""},
      {"#!" + d + "/open/sh\n", {}, "its interpreter " + d + "/open/sh: its folder " + d + "/open may be changed"},
      {"#!\t" + d + "/open/sh -x\n", {}, "its interpreter " + d + "/open/sh: its folder"},
      {"#!" + d + "/open/sh", {}, "its interpreter " + d + "/open/sh: its folder"},
      {"#!/usr/bin/env " + d + "/open/sh\n",
       {},
       "its interpreter /usr/bin/env: the program env runs " + d + "/open/sh: its folder"},
      {"#!/bin/sh " + d + "/open/none\n", {}, "its interpreter's argument " + d + "/open/none: its folder " + d},
      {"#!/usr/bin/env -S x y\n", {}, ""},
      {"#!/bin/sh\n", {d + "/open/data"}, "the event handler's argument 1 " + d + "/open/data: its folder"},
      // A word is a path whether it names something or not: a folder, and
      // the folder of what is not there yet, must be ones no one else may
      // change; one not there is not shown (it may be any text).
      {"#!/bin/sh\n", {"-x", "/dev/null", d + "/none", d + "/none/deeper", d}, ""},
      {"#!/bin/sh\n",
       {d + "/open"},
       "the event handler's argument 1 " + d + "/open: its group or others may change it (mode 0777)"},
      {"#!/bin/sh\n", {"/tmp"}, "the event handler's argument 1 /tmp: its group or others may change it (mode 1777)"},
      {"#!/bin/sh\n", {d + "/open/none"}, "the event handler's argument 1: its folder " + d + "/open may be changed"},
      {"#!/bin/sh\n", {d + "/open/no/ne"}, "the event handler's argument 1: its folder " + d + "/open may be changed"},
      {"#!/bin/sh\n",
       {d + "-none"},
       "the event handler's argument 1: names nothing in its folder /tmp, which its group or others may change "
       "(mode 1777)"},
      // The kernel runs five scripts in a row, not six.
      {"#!" + d + "/s4\n", {}, ""},
      {"#!" + d + "/s5\n", {}, "too many levels"},
      {"#!" + d + "/none\n", {}, "its interpreter " + d + "/none: cannot be read: No such file or directory"},
      {"#!", {}, ""},
      {"#!" + std::string(300, 'x'), {}, ""},
  };
  for (const Row& r : rows) {
    std::string program = "/bin/true";
    if (!r.first.empty()) {
      program = d + "/handler";
      Write(program, r.first, 0755);
    }
    std::vector<std::string> words = {program};
    words.insert(words.end(), r.args.begin(), r.args.end());
    kro_host::CheckedCommand checked;
    std::string error, brief;
    const bool ok = kro_host::CheckCommand(words, program, checked, error, brief);
    EXPECT_EQ(ok, r.said.empty()) << r.first << ": " << error;
    if (ok) {
      ASSERT_TRUE(checked.program) << r.first;
      char real[PATH_MAX];
      ASSERT_NE(realpath(program.c_str(), real), nullptr);
      EXPECT_EQ(checked.program->RealPath(), real);
      EXPECT_EQ(checked.script, r.first.size() > 2 && r.first.find_first_not_of(" \t", 2) != std::string::npos &&
                                    r.first.size() < 256)
          << r.first;
      continue;
    }
    EXPECT_NE(error.find(r.said), std::string::npos) << error;
    EXPECT_EQ(brief.find(d), std::string::npos) << brief;
  }
  // A word that names nothing is a path from the current folder: from one
  // others may change, refused, and its text (an option, a secret) not
  // shown.
  std::string error, brief;
  EXPECT_FALSE(CheckFrom(d + "/open", {"/bin/true", "--password", "Zq9Secret"}, error, brief));
  EXPECT_EQ(error, "the event handler's argument 1: its folder " + d + "/open may be changed by its group or others " +
                       "(mode 0777): no one but its owner may write a folder above what the event handler is given " +
                       "(unless it is sticky and owned by root); fix: chmod go-w " + d + "/open");
}

// A word is read by its program in parts: what follows "=", a short
// option's value ("-IDIR"), each entry of a list (":" and ";" as the
// loader and PATH read them, an empty one being the current folder;
// blanks and "," as LD_PRELOAD and perl's -Mlib=A,B read them). Each part
// is checked as a word is; one that names nothing is not shown.
TEST(KroHostTrustedPath, PathsWithinAWordAreChecked) {
  Tmp tmp;
  const std::string d = tmp.dir;
  const std::string ok = d + "/ok", open = d + "/open";
  mkdir(ok.c_str(), 0755);
  mkdir(open.c_str(), 0755);
  chmod(open.c_str(), 0777);
  mkdir((ok + "/sub").c_str(), 0755);
  chmod((ok + "/sub").c_str(), 0777);
  Write(open + "/strict.pm", "1;\n", 0644);
  Write(open + "/args", "-v\n", 0644);
  Write(ok + "/args", "-v\n", 0644);
  const std::string within = "(a path within it)";
  const std::string openFolder = ": its folder " + open + " may be changed by its group or others (mode 0777)";
  struct Row {
    std::string cwd;  // where the command starts
    std::vector<std::string> words;
    std::string said;  // empty: accepted
  };
  const Row rows[] = {
      // Sound parts, and texts that only look like them.
      {d,
       {"/bin/true", "-I" + ok, "--opt=" + ok + "/x", "LD_LIBRARY_PATH=" + ok + ":" + ok + "/lib", "-xvf" + ok + "/a",
        "PERL5LIB=" + ok + ";" + ok, "LD_PRELOAD=" + ok + "/a.so " + ok + "/b.so", "-Mlib=" + ok + "," + ok, "X=",
        "a=b=c", "--password=Zq9Secret", "-f" + ok + "/x/tmp", "PYTHONPATH=:" + ok},
       ""},
      {d, {"/usr/bin/env", "LD_PRELOAD=" + open + "/evil.so", "/bin/cat"}, "argument 1 " + within + openFolder},
      {d, {"/bin/cat", "--opt=" + open + "/x"}, "argument 1 " + within + openFolder},
      {d,
       {"/usr/bin/perl", "-I" + open, "/bin/true"},
       "argument 1 " + within + " " + open + ": its group or others may change it (mode 0777)"},
      {d, {"/bin/true", "-xvf" + open + "/a.tar"}, "argument 1 " + within + openFolder},
      {d, {"/bin/true", "LD_LIBRARY_PATH=" + ok + ":" + open + "/lib"}, "argument 1 " + within + openFolder},
      {d, {"/bin/true", "PERL5LIB=" + ok + ";" + open + "/lib"}, "argument 1 " + within + openFolder},
      {d, {"/bin/true", "PYTHONPATH=" + open + "/lib:" + ok}, "argument 1 " + within + openFolder},
      {d, {"/bin/true", "LD_PRELOAD=" + ok + "/a.so " + open + "/b.so"}, "argument 1 " + within + openFolder},
      {d,
       {"/bin/true", "-Mlib=" + ok + "," + open},
       "argument 1 " + within + " " + open + ": its group or others may change it"},
      {d,
       {"/bin/true", "--lib=" + open + "/strict.pm"},
       "argument 1 " + within + " " + open + "/strict.pm: its folder " + open + " may be changed"},
      // What follows a leading "@" is a file of more arguments, read by
      // many programs wherever such a text stands in a word: alone, after
      // "=", as a list's piece or entry, as a short option's value.
      {d, {"/bin/true", "@" + ok + "/args", "--x=@" + ok + "/args", "-Wl,@ok/args", "X=a:@" + ok + "/args", "@"}, ""},
      {d, {"/bin/true", "@open/args"}, "argument 1 " + within + " open/args" + openFolder},
      {d, {"/bin/true", "--data=@open/args"}, "argument 1 " + within + " open/args" + openFolder},
      {d, {"/bin/true", "--x=a,@open/args"}, "argument 1 " + within + " open/args" + openFolder},
      {d, {"/bin/true", "X=" + ok + ":@open/args"}, "argument 1 " + within + " open/args" + openFolder},
      {d, {"/bin/true", "-Wl,@open/args"}, "argument 1 " + within + " open/args" + openFolder},
      {d, {"/bin/true", "-I@" + open + "/args"}, "argument 1 " + within + " " + open + "/args" + openFolder},
      // An empty entry is the current folder, to the loader and to PATH.
      {open, {"/bin/true", ok + ":"}, "argument 1 " + within + " .: its group or others may change it (mode 0777)"},
      {open,
       {"/bin/true", ok + "::" + ok},
       "argument 1 " + within + " .: its group or others may change it (mode 0777)"},
      // The folder env moves to is where its command reads relative paths.
      {d,
       {"/usr/bin/env", "-C", ok, "/bin/sh", "sub/x.sh"},
       "the event handler's program /usr/bin/env: its argument 4 read from " + ok +
           " (where --chdir moves it): its folder " + ok + "/sub may be changed"},
      {d,
       {"/usr/bin/env", "--chdir=" + ok, "LD_PRELOAD=sub/x.so", "/bin/true"},
       "its argument 2 read from " + ok + " (where --chdir moves it) " + within + ": its folder " + ok + "/sub"},
      {d, {"/usr/bin/env", "-C", ok, "/bin/sh", "-c", "exit 0"}, ""},
      // What the loader expands is none of the check's to know.
      {d,
       {"/usr/bin/env", "LD_LIBRARY_PATH=$ORIGIN/lib", "/bin/true"},
       "argument 1: the loader expands a \"$\" in LD_LIBRARY_PATH ($ORIGIN, $LIB, $PLATFORM) to a folder the check "
       "cannot know; fix: write each path in full"},
  };
  for (const Row& r : rows) {
    std::string error, brief;
    const bool accepted = CheckFrom(r.cwd, r.words, error, brief);
    EXPECT_EQ(accepted, r.said.empty()) << r.words[1] << ": " << error;
    if (accepted) continue;
    EXPECT_NE(error.find(r.said), std::string::npos) << error;
    EXPECT_EQ(brief.find(d), std::string::npos) << brief;
  }
  // A part that names nothing is not shown: it may be a secret.
  std::string error, brief;
  EXPECT_FALSE(CheckFrom(open, {"/bin/true", "-pZq9Secret"}, error, brief));
  EXPECT_EQ(error.find("Zq9Secret"), std::string::npos) << error;
}

// A refusal never advises a change of a folder others share (a sticky one
// such as /tmp) or of another user's: it says to name another, or to
// start from another.
TEST(KroHostTrustedPath, TheAdviceNeverChangesASharedFolder) {
  Tmp tmp;
  const std::string d = tmp.dir;
  const std::string sticky = d + "/sticky";
  mkdir(sticky.c_str(), 0755);
  chmod(sticky.c_str(), 01777);
  struct stat st;
  ASSERT_EQ(stat("/tmp", &st), 0);
  ASSERT_TRUE(st.st_uid == 0 && (st.st_mode & 01777) == 01777) << "the test needs /tmp sticky and root's";
  const std::string absolute = "; fix: use a path in a folder no one else may change, not in ";
  const std::string relative =
      "; fix: start kro-host from a folder no one else may change, or use an absolute path in such a folder, not in ";
  struct Row {
    std::string cwd;
    std::vector<std::string> words;
    std::string path;  // PATH
    std::string said;  // how the refusal ends
  };
  const Row rows[] = {
      {d, {"/bin/sh", d + "-none.sh"}, "/bin", absolute + "/tmp"},
      {d, {"/bin/sh", "/tmp"}, "/bin", absolute + "/tmp"},
      {d, {"/usr/bin/env", "PATH=/tmp:/usr/bin", "true"}, "/bin", absolute + "/tmp"},
      {d, {"/usr/bin/env", "true"}, "/tmp:/usr/bin", absolute + "/tmp"},
      {"/tmp", {"/bin/true", "kro-none"}, "/bin", relative + "/tmp"},
      {"/tmp", {"/bin/true", d + "/:"}, "/bin", relative + "/tmp"},
      // A sticky folder others may write, not root's: shared all the same.
      {d, {"/bin/sh", sticky + "/x.sh"}, "/bin", absolute + sticky},
      {d, {"/bin/sh", sticky}, "/bin", absolute + sticky},
  };
  for (const Row& r : rows) {
    std::string error, brief;
    EXPECT_FALSE(CheckFrom(r.cwd, r.words, error, brief, &r.path)) << r.words[1];
    EXPECT_TRUE(error.size() >= r.said.size() && error.compare(error.size() - r.said.size(), r.said.size(), r.said) == 0)
        << error;
    EXPECT_EQ(error.find("chmod"), std::string::npos) << error;
  }
}

// env's command, found on the PATH the handler runs with as execvp finds
// it: every folder looked in before it no one else may change, what is
// found checked as a program; env's own options read as env reads them.
TEST(KroHostTrustedPath, WhatEnvFindsOnPathIsChecked) {
  Tmp tmp;
  const std::string d = tmp.dir;
  mkdir((d + "/bin").c_str(), 0755);
  mkdir((d + "/open").c_str(), 0755);
  chmod((d + "/open").c_str(), 0777);
  Write(d + "/bin/kro-tool", "#!/bin/sh\n", 0755);
  Write(d + "/bin/data", "x\n", 0644);
  Write(d + "/open/kro-tool", "#!/bin/sh\n", 0755);
  Write(d + "/bin/via", "#!/usr/bin/env kro-tool\n", 0755);
  Write(d + "/bin/open-sh", "#!" + d + "/open/kro-tool\n", 0755);
  const std::string found = "the program env finds on PATH ";
  const std::string looks = "where env looks for its program on PATH, ";
  struct Row {
    std::string path;  // PATH
    std::vector<std::string> words;
    std::string said;  // empty: accepted
  };
  const Row rows[] = {
      {d + "/bin", {"/usr/bin/env", "kro-tool"}, ""},
      {d + "/bin", {d + "/bin/via"}, ""},
      {d + "/bin", {"/usr/bin/env", "-u", "HOME", "--null", "X=1", "kro-tool", "--flag"}, ""},
      {d + "/bin:" + d + "/open", {"/usr/bin/env", "kro-tool"}, ""},
      // A folder of PATH looked in first: another user could put the name
      // there; a file there that may not be run is passed over.
      {d + "/open:" + d + "/bin", {"/usr/bin/env", "kro-tool"}, looks + d + "/open/kro-tool: its folder " + d},
      {d + "/open/none:" + d + "/bin",
       {"/usr/bin/env", "kro-tool"},
       looks + d + "/open/none/kro-tool: its folder " + d + "/open"},
      {"/tmp:" + d + "/bin", {"/usr/bin/env", "kro-tool"}, "/tmp/kro-tool: names nothing in its folder /tmp"},
      {d + "/bin", {"/usr/bin/env", "data"}, "env finds no program data on PATH"},
      {d + "/open", {d + "/bin/via"}, "its interpreter /usr/bin/env: " + looks + d + "/open/kro-tool: its folder"},
      // The PATH env is told, its default where it clears or unsets it, an
      // empty entry or one env changes to as the current folder.
      {d + "/bin", {"/usr/bin/env", "PATH=" + d + "/open", "kro-tool"}, looks + d + "/open/kro-tool: its folder"},
      {d + "/open", {"/usr/bin/env", "PATH=" + d + "/bin", "kro-tool"}, ""},
      {d + "/bin", {"/usr/bin/env", "-i", "kro-tool"}, "env finds no program kro-tool on PATH"},
      {d + "/bin", {"/usr/bin/env", "--unset=PATH", "kro-tool"}, "env finds no program kro-tool on PATH"},
      {":", {"/usr/bin/env", "-C", d + "/open", "kro-tool"}, looks + d + "/open/./kro-tool: its folder"},
      {d + "/bin",
       {"/usr/bin/env", "--chdir=" + d + "/open", "./kro-tool"},
       "the program env runs " + d + "/open/./kro-tool: its folder"},
      // What env runs is checked as a program: its "#!" line too.
      {d + "/bin", {"/usr/bin/env", "open-sh"}, found + d + "/bin/open-sh: its interpreter " + d + "/open/kro-tool"},
      {d + "/bin", {"/usr/bin/env", "/usr/bin/env", "-S", "kro-tool x"}, ""},
      {d + "/bin", {"/usr/bin/env", "--bogus", "kro-tool"}, "env's option --bogus is none env has"},
      {d + "/bin", {"/usr/bin/env", "-x", "kro-tool"}, "env's option -x is none env has"},
  };
  for (const Row& r : rows) {
    std::string error, brief;
    const bool ok = CheckFrom(".", r.words, error, brief, &r.path);
    EXPECT_EQ(ok, r.said.empty()) << r.path << " " << r.words[1] << ": " << error;
    if (ok) continue;
    EXPECT_NE(error.find(r.said), std::string::npos) << error;
    EXPECT_EQ(brief.find(d), std::string::npos) << brief;
  }
}

}  // namespace
