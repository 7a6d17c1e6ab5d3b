// The settings tree the launcher sends the process: its text form, and the
// tree built from the launcher's options.
//
// Text form: one setting a line, "Name = Value" ("Name =" for an empty
// value, "Name" alone for none; the name is one word); a line indented
// deeper than the one before is a child of it; blank
// lines and lines whose first non-blank is "#" are skipped. Indentation is
// made of blanks only; the text is UTF-8. A line ends with LF (a CR right
// before it is dropped); a line holding another CR, a control character
// but the tab, or U+2028 or U+2029 is refused, and so is a byte-order mark
// at the start.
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

// What any message (standard error, the log, a remote client's line) or
// record (the process's settings records as the log shows them) may show
// of one line of a settings text, decided once where the line is parsed:
// its number always; its key's name only when it is a key the launcher
// knows (IsKnownKey), as spelled; its value only for such a key that holds
// no secret and does not follow the line of a secret key (with or without
// a value there), which it may continue. A message and a record take a
// line's text only from here, and so does any text made from its value
// (the real path of a folder it names): the builders of messages take a
// ShownLine, never a value. What it gives is escaped as the log escapes
// (Printable). A setting the launcher makes itself (from its options)
// shows its name and value.
class ShownLine {
 public:
  ShownLine() = default;
  ShownLine(size_t number, std::string_view name, std::string_view value, bool afterSecret);
  // A setting made from an option (named, as "--root", or without a name).
  static ShownLine Own(std::string_view name, std::string_view value);

  size_t Number() const { return m_number; }
  bool NameShown() const { return m_nameShown; }
  bool ValueShown() const { return m_valueShown; }
  // Whether the line follows a secret key's line.
  bool AfterSecret() const { return m_afterSecret; }
  // The key's name, or "the setting on line N".
  std::string Name() const;
  // The key's name and its line ("Password (line 5)"), or "the setting on
  // line N".
  std::string NameAndLine() const;
  // "Name = Value", or Name() alone when the value is not shown.
  std::string Setting() const;
  // "Name = TEXT" with a text made from the value (a folder's real path)
  // in its place, or Name() alone when the value is not shown; for an
  // option's own setting without a name, TEXT alone.
  std::string Setting(std::string_view fromValue) const;
  // The value; empty when it is not shown.
  std::string Value() const { return Of(m_value); }
  // A text made from the value (a word of it, the real path of the folder
  // it names); empty when the value is not shown.
  std::string Of(std::string_view fromValue) const;
  // A text made from the value for a field of a log line (which the log
  // escapes as a field), such as a mount's folder that the process's
  // records name; "(the value on line N)" where the value is not shown.
  std::string ForField(std::string_view fromValue) const;
  // The line as a record of the process's settings shows it
  // (vfs/KroLog.cpp): "Name=Value", "Name=" for an empty value without
  // settings below, "Name" for none with settings below, the value by its
  // length ("<N characters>", N in UTF-16 units) where byLength (a secret's
  // or a plug-in module's own key's, as the process shows it) or where the
  // line may not show it. The name shows where the line may show it, and
  // for a line that follows no secret's line (the process shows every
  // name); else "(line N)". Not escaped: the log escapes a record's fields.
  std::string RecordText(bool byLength, bool hasChildren) const;

 private:
  size_t m_number = 0;
  bool m_nameShown = false;
  bool m_valueShown = false;
  bool m_afterSecret = false;
  // The value's length in UTF-16 units.
  size_t m_valueUnits = 0;
  std::string m_name;
  std::string m_value;
};

// A setting: its name and value as the process reads them and the checks
// compare them; a message shows them only through shown.
struct SettingNode {
  std::string name;
  bool hasValue = false;
  std::string value;
  std::vector<SettingNode> children;
  // Its line in the settings text (from 1; 0 for a node made here).
  size_t line = 0;
  // What messages may show of its line.
  ShownLine shown;
  // Whether its line follows a secret key's line (ShownLine) and is one
  // word with nothing after it but "=" characters (no blank): as the rest
  // of a wrapped secret reads.
  bool continuesSecret = false;

  SettingNode* Find(std::string_view childName);
  SettingNode& Add(std::string childName, std::string childValue);
};

// The line of a settings tree's setting (ShownLine); null for none there.
const ShownLine* LineAt(const SettingNode& root, size_t line);

// Whether a word is a key the launcher knows, as spelled, in any place of
// the settings (the top level, a mount of any built-in kind, a remote
// mount's groups): only such a word of a settings line is ever shown.
bool IsKnownKey(std::string_view word);
// The keys of a remote-SFTP mount's groups and their login methods.
bool IsRemoteMountKey(std::string_view word);

// The one rule for a key that holds a single value (any key but Provider
// at the top level and a remote mount's groups): a setting below it is no
// key of any place. Empty when key holds none; else the text "unknown
// setting on line N; NAME holds a single value, no settings below it" (name:
// the key as its line may show it, with its group's path) with the first
// such setting's line in line (when given): its word is never shown.
std::string SettingUnderValue(const SettingNode& key, const std::string& name, size_t* line = nullptr);

// The tree of a settings text under a root without name or value; false
// with "line N: ..." in error otherwise, and in record (when given) its
// line and the text after "line N: ". A line is refused whose name is not
// one word followed by "=" (or the end of the line), one under a secret,
// and one right after a secret key's line that is one word with nothing
// after it but "=" (the rest of a wrapped secret, or the secret itself, as
// it reads). A refused line shows what ShownLine allows, and never a word
// that follows a secret key's line.
struct StartError;
bool ParseSettingsText(std::string_view text, SettingNode& root, std::string& error, StartError* record = nullptr);

// The tree as the message carries it.
RefPtr<QtNameValueTree> ToNameValueTree(const SettingNode& node);

// The settings text of the process's records (vfs/KroLog.cpp: a tree or
// subtree it was sent, one setting a line, "  " for each level) as the log
// shows it: each setting as its line may show it (ShownLine::RecordText),
// never as the record spells it. Made from the tree as sent.
class RecordedSettings {
 public:
  RecordedSettings() = default;
  explicit RecordedSettings(const SettingNode& root);
  // The text to show for a record's settings text: that of the subtree
  // of the tree sent whose settings it names, in its order and at its
  // levels; where it names no such subtree (as the settings of the root
  // folder's own virtual mount, which the process makes of the mount
  // paths), a line that says the settings are not shown and how many
  // lines they have.
  std::string Shown(std::string_view recorded) const;

 private:
  struct Line {
    size_t depth = 0;
    // The setting's name and its line as the process's record writes them
    // (without indentation), to find the subtree a record names; the text
    // shown is only made from its ShownLine.
    std::string name;
    std::string recorded;
    std::string shown;
  };
  void Add(const SettingNode& node, const QtNameValueTree& sent, size_t depth, bool moduleOwn);
  std::vector<Line> m_lines;
};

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
// mount's folder, or --home in a mount); option (when given) takes the
// option at fault ("--root", "--mount", "--home").
bool BuildMountSettings(const std::vector<MountSpec>& mounts, const std::string& home, const std::string& cwd,
                        const plat::DriveTable& drives, SettingNode& root, std::string& error,
                        bool* folderMissing = nullptr, std::string* option = nullptr);

// A settings text's tree made ready to send: every RootPath value that
// begins with "/" becomes its Windows form; when home is not empty it
// replaces HomePath, and when there is no HomePath at all the current
// directory's place in the mounts is taken. folderMissing as for
// BuildMountSettings (a RootPath, or --home); line as for CheckSettings;
// option takes "--home" when --home is at fault, and is cleared otherwise.
bool PrepareSettingsFile(SettingNode& root, const std::string& home, const std::string& cwd,
                         const plat::DriveTable& drives, std::string& error, bool* folderMissing = nullptr,
                         size_t* line = nullptr, std::string* option = nullptr);

// Why a path has no Windows form that names it: a name in it cannot be
// carried (platform/NameMap.h).
inline constexpr const char* kNameNotCarried =
    "holds a name that no Windows path can carry (bytes that are not UTF-8, or one of U+F001-U+F01F, U+F022, "
    "U+F02A, U+F03A, U+F03C, U+F03E, U+F03F, U+F05C, U+F07C)";

// The start of the line for a session that cannot start because a folder
// it serves does not exist or is no folder; the error that names the
// option or setting and the folder follows it.
inline constexpr const char* kFolderNotAvailable = "the user's folder is not available";

// An error that stops a session before it starts, made where it is found:
// the option or settings line at fault, what is wrong and the server's
// paths and values apart, so that it is told whole where the server's
// side reads it (the log, a run by hand) and in brief to a remote client.
struct StartError {
  // The option at fault ("--root", "--settings", "KRO_DRIVES"); empty for
  // the command line as a whole.
  std::string option;
  // The settings file named before line and detail (a path of the server;
  // empty when detail names it or there is none).
  std::string file;
  // The settings line at fault (0 for none) and its key's name as the line
  // may show it (ShownLine; empty when it shows none).
  size_t line = 0;
  std::string setting;
  // What is wrong, without a path or value of the server ("not accepted",
  // "cannot start the event handler: ..."); empty where nothing can be
  // told without them.
  std::string what = "not accepted";
  // The whole text after the file and line.
  std::string detail;
  // A folder the session serves does not exist or is no folder.
  bool folderMissing = false;
  // Whether the whole text names the setting after its line too.
  bool wholeNamesSetting = false;

  // "[the user's folder is not available: ][FILE: ][line N[ (NAME)]: ]DETAIL".
  std::string Whole() const;
  // "OPTION[: line N[ (NAME)]]: WHAT" ("the command line" without an
  // option); empty when what is.
  std::string Brief() const;
  // The error at a line of the settings file (its shown name from node).
  static StartError AtLine(const std::string& file, const ShownLine& line, const std::string& detail);
};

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
