// The settings tree the launcher sends the process: its text form, and the
// tree built from the launcher's options.
//
// Text form: one setting a line, "Name = Value" ("Name =" for an empty
// value, "Name" alone for none; the name is one word); a line indented
// deeper than the one before is a child of it; blank
// lines and lines whose first non-blank is "#" are skipped. Indentation is
// made of blanks only; the text is UTF-8.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/RefCountable.h"
#include "framework/quanta/QtNameValueTree.h"
#include "platform/PathMap.h"
#include "vfs/SettingWords.h"

namespace kro_host {

struct SettingNode {
  std::string name;
  bool hasValue = false;
  std::string value;
  std::vector<SettingNode> children;
  // Its line in the settings text (from 1; 0 for a node made here).
  size_t line = 0;
  // Whether its line follows the line of a secret's value, which it may
  // continue: a line never shows its name (ShownName).
  bool afterSecret = false;
  // Whether its line is one word and nothing after it but "=" characters
  // (no blank): as a wrapped base64 value's rest reads.
  bool bareWord = false;

  SettingNode* Find(std::string_view childName);
  SettingNode& Add(std::string childName, std::string childValue);
};

// The tree of a settings text under a root without name or value; false
// with "line N: ..." in error. A line is refused whose name is not one word
// followed by "=" (or the end of the line), one under a secret, and one
// right after a secret's line that is one word with nothing after it but
// "=" (the rest of a wrapped secret, as it reads): named by its first word
// only, or by its line alone where that word may be part of a secret.
bool ParseSettingsText(std::string_view text, SettingNode& root, std::string& error);

// A setting's name as a line shows it: the name, or words that name it by
// its line for one that follows a secret's line and may continue it.
std::string ShownName(const SettingNode& node);

// The tree as the message carries it.
RefPtr<QtNameValueTree> ToNameValueTree(const SettingNode& node);

// The permission words of a mount that may do everything, and of one that
// may only list and read.
inline constexpr const char* kAllPermissions =
    "List,ReadExist,WriteExist,DeleteExist,ReadWriteDeleteNew,CreateDir,CreateLink,MoveExist";
inline constexpr const char* kReadOnlyPermissions = "List,ReadExist";
// How the launcher's own mounts share a file a session has open, for
// reading (FileShareDl) and for writing (FileShareUl): the session's other
// opens may read and write it too, as a Linux client that opens a file
// twice expects (sshfs does: reads beside reads, and a read of a file it
// still has open for writing). Without these settings a mount's opens are
// exclusive.
inline constexpr const char* kSharedOpens = "Read,Write";
// A word list of the process (vfs/SettingWords.h and the providers' own)
// as the launcher checks values against it and names it in its lines: the
// words in UTF-8, the lists one after the other, joined by sep.
std::string JoinedWords(std::initializer_list<SettingWordList> lists, std::string_view sep = ",");
// One word of the process in UTF-8.
std::string WordText(const WCHAR* word);
// Every MountMode word the process knows, joined by commas.
extern const std::string kMountModeWords;

// The first item of a MountMode list (comma-separated, as the process
// reads it: letter case aside, nothing trimmed) that is no MountMode word;
// empty when every item is one.
std::string UnknownMountModeWord(std::string_view list);

// Whether a key holds a secret: the process's own rule
// (QtNameValueTree::IsSecretName: a name holding password, passphrase,
// secret or privatekey, or KeyBlob or ObfsKeyword, in any letter case, at
// any depth). Its value is never shown in a line of the launcher.
bool IsSecretName(std::string_view name);

// Whether text is UTF-8 throughout: text that names a file, a folder or a
// setting goes to the process as UTF-16, and bytes that are not UTF-8 would
// be replaced there, one name standing for another.
bool IsUtf8Text(std::string_view text);

// Checks a settings tree before anything is started, as far as the
// launcher knows the settings: the top-level keys, each mount's provider
// kind (a built-in one, or a module found in PluginFolder), its keys (for
// every built-in kind; a remote SFTP one's groups too), its MountMode words (a
// mount without MountMode gets no rights: it must be given, empty if so
// meant), a RootPath for local mounts, and no two mounts at one
// MountPath. False with one line in error that names the setting, the
// value and what is accepted, and the line of the setting at fault in
// line (when given; 0 when none is at fault).
bool CheckSettings(const SettingNode& root, std::string& error, size_t* line = nullptr);

// The Connect, Ssh and Sftp groups of a StrellKroSftp mount: every key and
// the form of its value (algorithm lists against what the SSH client
// supports, a KeyBlob decoded). False with one line in error that begins
// with where, and the line of the setting at fault in line (when given).
bool CheckRemoteMountSettings(const SettingNode& mount, const std::string& where, std::string& error,
                              size_t* line = nullptr);

// The lines (one a line) to log at the start of a session whose settings
// hold a setting that has no effect here: PathMode (once), a RootPath beside
// UnlimitedAccess = true (once for each such mount); empty when they hold
// none.
std::string IneffectiveSettingsNote(const SettingNode& root);

// Whether a mount serves the drive view: UnlimitedAccess holds a word the
// process reads as true, so that it reads no RootPath.
bool ServesDriveView(const SettingNode& mount);

// Whether a mount's Provider value names a built-in kind (the process's
// rule: the exact word); any other names a plug-in module.
bool IsBuiltInProvider(std::string_view kind);

// One local mount: where it shows in the virtual tree, the folder it
// serves (a POSIX path) and its permission words.
struct MountSpec {
  std::string virtualPath;
  std::string folder;
  std::string permissions;
};

// The settings tree of local mounts: HomePath, then one "Provider =
// StrellKroWin" entry per mount with MountPath, RootPath (the folder's
// Windows form), MountMode, FileShareDl and FileShareUl (kSharedOpens). home: the virtual home directory, or empty
// to take the current directory's place in the mounts ("/" when it lies in
// none). False with error when a folder does not exist, is no folder or
// lies on no drive. folderMissing (when given) tells that the error is a
// folder the session serves that does not exist or is no folder (a
// mount's folder, or --home in a mount).
bool BuildMountSettings(const std::vector<MountSpec>& mounts, const std::string& home, const std::string& cwd,
                        const plat::DriveTable& drives, SettingNode& root, std::string& error,
                        bool* folderMissing = nullptr);

// A settings text's tree made ready to send: every RootPath value that
// begins with "/" becomes its Windows form; when home is not empty it
// replaces HomePath, and when there is no HomePath at all the current
// directory's place in the mounts is taken. folderMissing as for
// BuildMountSettings (a RootPath, or --home); line as for CheckSettings.
bool PrepareSettingsFile(SettingNode& root, const std::string& home, const std::string& cwd,
                         const plat::DriveTable& drives, std::string& error, bool* folderMissing = nullptr,
                         size_t* line = nullptr);

// Why a path has no Windows form that names it: a name in it cannot be
// carried (platform/NameMap.h).
inline constexpr const char* kNameNotCarried =
    "holds a name that no Windows path can carry (bytes that are not UTF-8, or one of U+F001-U+F01F, U+F022, "
    "U+F02A, U+F03A, U+F03C, U+F03E, U+F03F, U+F05C, U+F07C)";

// The start of the line for a session that cannot start because a folder
// it serves does not exist or is no folder; the error that names the
// option or setting and the folder follows it.
inline constexpr const char* kFolderNotAvailable = "the user's folder is not available";

// Checks that a home directory given with --home exists where it lies in
// a local mount (mounts: virtual path, POSIX folder); one that lies in no
// local mount is left to the process. False with error otherwise.
bool CheckHome(const std::string& home, const std::vector<std::pair<std::string, std::string>>& mounts,
               std::string& error);

// The virtual path of a POSIX directory in the mounts (virtual path, POSIX
// folder), the deepest folder winning; empty when it lies in none.
std::string VirtualPathOf(const std::string& posixDir,
                          const std::vector<std::pair<std::string, std::string>>& mounts);

}  // namespace kro_host
