#include "tools/kro-host/HostSettings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/PathSyntax.h"
#include "platform/CodePage.h"
#include "platform/ModuleText.h"
#include "platform/NameMap.h"
#include "tools/kro-host/HostLog.h"
#include "vfs/KroLog.h"
#include "vfs/SettingsTree.h"

namespace kro_host {

SettingNode* SettingNode::Find(std::string_view childName) {
  for (SettingNode& c : children)
    if (c.name == childName) return &c;
  return nullptr;
}

SettingNode& SettingNode::Add(std::string childName, std::string childValue) {
  SettingNode node;
  node.shown = ShownLine::Own(childName, childValue);
  node.name = std::move(childName);
  node.hasValue = true;
  node.value = std::move(childValue);
  children.push_back(std::move(node));
  return children.back();
}

ShownLine::ShownLine(size_t number, std::string_view name, std::string_view value, bool afterSecret)
    : m_number(number), m_nameShown(IsKnownKey(name)), m_afterSecret(afterSecret) {
  m_valueShown = m_nameShown && !IsSecretName(name) && !afterSecret;
  m_valueUnits = plat::Utf8ToUtf16(value).size();
  // A name the launcher does not know is kept for the records only, which
  // show it where the line follows no secret's line (RecordText).
  if (m_nameShown || !afterSecret) m_name = std::string(name);
  if (m_valueShown) m_value = std::string(value);
}

ShownLine ShownLine::Own(std::string_view name, std::string_view value) {
  ShownLine l;
  l.m_nameShown = l.m_valueShown = true;
  l.m_valueUnits = plat::Utf8ToUtf16(value).size();
  l.m_name = std::string(name);
  l.m_value = std::string(value);
  return l;
}

std::string ShownLine::Name() const {
  return m_nameShown ? m_name : "the setting on line " + std::to_string(m_number);
}

std::string ShownLine::NameAndLine() const {
  return m_nameShown && m_number ? m_name + " (line " + std::to_string(m_number) + ")" : Name();
}

std::string ShownLine::Setting() const { return Setting(m_value); }

std::string ShownLine::Setting(std::string_view fromValue) const {
  if (!m_valueShown) return Name();
  return m_name.empty() ? Printable(fromValue) : m_name + " = " + Printable(fromValue);
}

std::string ShownLine::Of(std::string_view fromValue) const {
  return m_valueShown ? Printable(fromValue) : std::string();
}

std::string ShownLine::ForField(std::string_view fromValue) const {
  return m_valueShown ? std::string(fromValue) : "(the value on line " + std::to_string(m_number) + ")";
}

std::string ShownLine::RecordText(bool byLength, bool hasChildren) const {
  std::string text = m_nameShown || (!m_afterSecret && !m_name.empty()) ? m_name
                                                                         : "(line " + std::to_string(m_number) + ")";
  if (m_valueUnits == 0) return hasChildren ? text : text + "=";
  if (byLength || !m_valueShown) return text + "=<" + std::to_string(m_valueUnits) + " characters>";
  return text + "=" + m_value;
}

std::string StartError::Whole() const {
  return (folderMissing ? std::string(kFolderNotAvailable) + ": " : std::string()) +
         (file.empty() ? std::string() : Printable(file) + ": ") +
         (line ? "line " + std::to_string(line) +
                     (wholeNamesSetting && !setting.empty() ? " (" + setting + ")" : std::string()) + ": "
               : std::string()) +
         detail;
}

std::string StartError::Brief() const {
  if (what.empty()) return std::string();
  return (option.empty() ? std::string("the command line") : option) +
         (line ? ": line " + std::to_string(line) + (setting.empty() ? std::string() : " (" + setting + ")")
               : std::string()) +
         ": " + (folderMissing ? std::string(kFolderNotAvailable) : what);
}

StartError StartError::AtLine(const std::string& file, const ShownLine& line, const std::string& detail) {
  StartError e;
  e.option = "--settings";
  e.file = file;
  e.line = line.Number();
  if (line.NameShown()) e.setting = line.Name();
  e.detail = detail;
  return e;
}

std::string JoinedWords(std::initializer_list<SettingWordList> lists, std::string_view sep) {
  std::string out;
  for (const SettingWordList& list : lists)
    for (const WCHAR* word : list) {
      if (!out.empty()) out += sep;
      out += WordText(word);
    }
  return out;
}

std::string WordText(const WCHAR* word) { return plat::Utf16ToUtf8(std::u16string_view(word)); }

const std::string kMountModeWords = JoinedWords({SettingWords::kMountMode});

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Why a line (without its LF, and the CR right before it) is refused: it
// holds what ends no line here but ends one for other readers of a text,
// or is no text of a setting: a CR (a file saved with CR line ends is one
// line here, as for grep and sed, while an editor shows its lines),
// another C0 control but the tab, DEL, a C1 control (NEL among them), or
// the line and paragraph separators U+2028 and U+2029. Such a line is
// shown by its number alone: what follows the character may be another
// line to its writer, a secret's. Null when the line holds none.
const char* LineEndOrControlIn(std::string_view line) {
  bool control = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    const unsigned char next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
    const unsigned char third = i + 2 < line.size() ? static_cast<unsigned char>(line[i + 2]) : 0;
    if (c == '\r')
      return "holds a carriage return (CR) that ends no line: a line ends with LF, or CR and LF (a file saved "
             "with CR line ends reads as one line: save it with LF line ends)";
    control = control || (c < 0x20 && c != '\t') || c == 0x7f || (c == 0xC2 && next >= 0x80 && next < 0xA0) ||
              (c == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9));
  }
  return control ? "holds a control character (other than the tab) or a line separator (U+2028, U+2029), which "
                   "no setting holds"
                 : nullptr;
}

RefPtr<QtStr> Text(const std::string& s) {
  const std::u16string w = plat::Utf8ToUtf16(s);
  return RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(w.data(), w.size())));
}

// The real path of an existing directory; false with why not in reason
// otherwise ("no such directory", "not a directory", or the system's text).
bool RealDirectory(const std::string& dir, std::string& real, std::string& reason) {
  char buf[PATH_MAX];
  struct stat st;
  if (!realpath(dir.c_str(), buf)) {
    reason = errno == ENOENT ? "no such directory" : errno == ENOTDIR ? "not a directory" : strerror(errno);
    return false;
  }
  if (stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) {
    reason = "not a directory";
    return false;
  }
  real = buf;
  return true;
}

// The Windows form of the folder a setting names (line: what its line may
// show, by which every error names the folder); false with "TEXT: why" in
// error otherwise, TEXT being the setting with the folder's path or real
// path where the line may show its value (ShownLine::Setting).
bool WindowsFolder(const ShownLine& line, const std::string& posix, const plat::DriveTable& drives,
                   std::string& windows, std::string& error) {
  std::string real;
  std::string why;
  if (!RealDirectory(posix, real, why)) {
    error = line.Setting(posix) + ": " + why;
    return false;
  }
  // Its names go over in their Windows form (platform/NameMap.h), which the
  // process turns back: /srv/a:b stays the folder a:b.
  std::u16string w;
  if (!drives.ToWindows(real, &w)) {
    error = line.Setting(real) + ": " +
            (drives.Holder(real, nullptr) ? kNameNotCarried : "lies on no drive of the drive table (KRO_DRIVES)");
    return false;
  }
  windows = plat::Utf16ToUtf8(w);
  return true;
}

std::string HomeFromCwd(const std::string& cwd, const std::vector<std::pair<std::string, std::string>>& mounts) {
  std::string real;
  std::string ignored;
  if (!RealDirectory(cwd, real, ignored)) return "/";
  const std::string v = VirtualPathOf(real, mounts);
  // A folder whose path is not UTF-8 has no name in the virtual tree (its
  // bytes would be replaced, naming another folder): as one in no mount.
  return v.empty() || !IsUtf8Text(v) ? "/" : v;
}

bool SameWordNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool InList(std::string_view word, std::string_view list, bool noCase) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view w = list.substr(0, comma);
    if (noCase ? SameWordNoCase(word, w) : word == w) return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

std::string NormalMountPath(std::string v) {
  while (v.size() > 1 && v.back() == '/') v.pop_back();
  return v;
}

constexpr const char* kTopKeys =
    "HomePath,CreateHome,ShowRelative,DelayInit,Provider,PluginFolder,EventHandler,EvmTimeout";
const std::string kBuiltInKinds = JoinedWords({SettingWords::kProviderKinds});
// The keys every mount of a built-in kind reads, and those of one kind.
const std::string kMountKeys = JoinedWords({SettingWords::kMountKeys});
const char* const kProviderKindKeys[] = {"SizeUpdateDelayMs,BufIoBridgeFlushMs", "Index", "Directory",
                                         "Connect,Ssh,Sftp"};
const char* KindKeys(std::string_view kind) {
  if (kind == "StrellKroWin") return kProviderKindKeys[0];
  if (kind == "StrellKroEv") return kProviderKindKeys[1];
  if (kind == "StrellKroVirtual") return kProviderKindKeys[2];
  if (kind == "StrellKroSftp") return kProviderKindKeys[3];
  return "";
}

// The first item of a comma-separated list (letter case aside, nothing
// trimmed, empty items skipped) that is none of words; empty when each is
// one.
std::string UnknownWord(std::string_view list, std::string_view words) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view w = list.substr(0, comma);
    if (!w.empty() && !InList(w, words, true)) return std::string(w);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return std::string();
}

// The settings of a mount that are word lists, and their words.
const std::pair<const char*, std::string> kWordLists[] = {
    {"MountMode", kMountModeWords},
    {"FileShareUl", JoinedWords({SettingWords::kFileShare})},
    {"FileShareDl", JoinedWords({SettingWords::kFileShare})},
    {"PathMode", JoinedWords({SettingWords::kPathMode})},
};

// A setting as a line names it after the path of its group ("Ssh\Port";
// path ends in "\\" or is empty): the path and its name, or for a name
// that is not shown, "the setting on line N in Ssh".
std::string PathName(const std::string& path, const ShownLine& l) {
  if (l.NameShown() || path.empty()) return path + l.Name();
  return l.Name() + " in " + path.substr(0, path.size() - 1);
}

// A group in a path: its name, or "(line N)" for one that is not shown.
std::string PathPart(const ShownLine& l) {
  return l.NameShown() ? l.Name() : "(line " + std::to_string(l.Number()) + ")";
}

// "Name is given more than once (first value, then this one)", the name
// after path, the place of its group in the mount (such as Ssh\ or
// Ssh\AuthMethod[1]\). A secret key (by either name, in any letter case)
// is named without its values.
std::string TwiceText(const SettingNode& first, const SettingNode& again, const std::string& path) {
  const bool values = (first.hasValue || again.hasValue) && first.shown.ValueShown() && again.shown.ValueShown();
  return PathName(path, again.shown) + " is given more than once" +
         (values ? " (" + first.shown.Value() + ", then " + again.shown.Value() + ")"
                 : again.shown.NameShown() ? std::string() : " (first on line " + std::to_string(first.line) + ")") +
         "; each setting may be given once";
}

// How a mount is named in a line: its kind and, when given, its MountPath.
std::string MountWhere(const SettingNode& p) {
  const SettingNode* mp = const_cast<SettingNode&>(p).Find("MountPath");
  return p.shown.Setting() + (mp && mp->shown.ValueShown() ? " (" + mp->shown.Setting() + ")" : "");
}

// Keys the process reads every one of, not only the first: each Provider
// is a mount, each Directory of a virtual mount a folder, and in a group
// read as the remote mount's Ssh group (a jump server's Connect\Proxy too)
// each HostKeyBlob and HostKeyPrint one more trusted key and each
// AuthMethod one more login method.
constexpr const char* kRepeatableTopKeys = "Provider";
constexpr const char* kRepeatableVirtualKeys = "Directory";
constexpr const char* kRepeatableSshKeys = "HostKeyBlob,HostKeyPrint,AuthMethod";

// The check that no key is given twice in one group, for every group of
// the tree: the process reads only the first of a key given twice (the
// keys above aside), so the second would pass unseen.
class RepeatedKeys {
 public:
  RepeatedKeys(std::string& error, size_t* line) : m_error(error), m_line(line) {}

  bool Tree(const SettingNode& root) {
    if (!Group(root, std::string(), std::string(), kRepeatableTopKeys, nullptr)) return false;
    for (const SettingNode& p : root.children) {
      if (p.name != "Provider") {
        if (!Below(p, std::string(), PathPart(p.shown) + "\\")) return false;
        continue;
      }
      // A plug-in module reads keys of its own, which may repeat and hold
      // what the module makes of them; those every mount has are read once.
      const bool builtIn = IsBuiltInProvider(p.value);
      const char* repeatable = p.value == "StrellKroVirtual" ? kRepeatableVirtualKeys : "";
      const char* only = builtIn ? nullptr : kMountKeys.c_str();
      if (!Group(p, MountWhere(p) + ": ", std::string(), repeatable, only)) return false;
      if (!builtIn) continue;
      for (const SettingNode& k : p.children)
        if (!Below(k, MountWhere(p) + ": ", PathPart(k.shown) + "\\")) return false;
    }
    return true;
  }

 private:
  // The keys of the group g at path in a mount (named by where), and those
  // of the groups below it.
  bool Below(const SettingNode& g, const std::string& where, const std::string& path) {
    if (g.children.empty()) return true;
    const bool sshLike = path == "Ssh\\" || path == "Connect\\Proxy\\";
    const char* repeatable = sshLike ? kRepeatableSshKeys : "";
    if (!Group(g, where, path, repeatable, nullptr)) return false;
    for (size_t i = 0; i < g.children.size(); ++i) {
      const SettingNode& k = g.children[i];
      std::string name = PathPart(k.shown);
      // A repeatable group is named by its place among those of its name.
      if (InList(k.name, repeatable, false)) {
        size_t index = 0;
        for (size_t j = 0; j < i; ++j) index += g.children[j].name == k.name;
        name += "[" + std::to_string(index) + "]";
      }
      if (!Below(k, where, path + name + "\\")) return false;
    }
    return true;
  }

  // The second child of g with a name an earlier child has, unless the
  // name is in repeatable; with only, only its names count.
  bool Group(const SettingNode& g, const std::string& where, const std::string& path, std::string_view repeatable,
             const char* only) {
    for (size_t i = 0; i < g.children.size(); ++i) {
      const SettingNode& k = g.children[i];
      if (InList(k.name, repeatable, false) || (only && !InList(k.name, only, false))) continue;
      for (size_t j = 0; j < i; ++j)
        if (g.children[j].name == k.name) {
          m_error = where + TwiceText(g.children[j], k, path);
          if (m_line) *m_line = k.line;
          return false;
        }
    }
    return true;
  }

  std::string& m_error;
  size_t* m_line;
};

// The first of a mount's word lists with a word that is none of its own;
// false with error (after where) then.
bool CheckWordLists(const SettingNode& mount, const std::string& where, std::string& error, size_t* line) {
  for (const auto& [key, words] : kWordLists) {
    const SettingNode* list = const_cast<SettingNode&>(mount).Find(key);
    if (!list) continue;
    const std::string bad = UnknownWord(list->value, words);
    if (!bad.empty()) {
      if (line) *line = list->line;
      error = !list->shown.ValueShown()
                  ? where + ": " + list->shown.Name() + ": a word it does not know; accepted: " + words
                  : where + ": " + list->shown.Setting() + ": unknown word \"" + list->shown.Of(bad) +
                        "\"; accepted: " + words + " (joined by commas, no blanks)";
      return false;
    }
  }
  return true;
}

// A mount's MountMode (a mount without one gets no rights: it must be
// given, empty if so meant; a null mount serves nothing) and its word
// lists; false with error (after where) otherwise.
bool CheckMountMode(const SettingNode& mount, const std::string& where, std::string& error, size_t* line) {
  if (mount.value != "StrellKroNull" && !const_cast<SettingNode&>(mount).Find("MountMode")) {
    error = where + ": MountMode is missing (the mount would have no rights); give words of " + kMountModeWords +
            ", or an empty MountMode for none";
    if (line) *line = mount.line;
    return false;
  }
  return CheckWordLists(mount, where, error, line);
}

// The length of the setting's name at the start of a line: a word of
// ASCII letters, digits, "_", "-" and "." (and any character beyond
// ASCII), which begins with a letter, "_" or one beyond ASCII; 0 when the
// line begins with no name.
size_t NameLength(std::string_view line) {
  const auto letter = [](unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
  const auto start = [&](unsigned char c) { return letter(c) || c == '_' || c >= 0x80; };
  const auto inside = [&](unsigned char c) { return start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; };
  if (line.empty() || !start(static_cast<unsigned char>(line[0]))) return 0;
  size_t n = 1;
  while (n < line.size() && inside(static_cast<unsigned char>(line[n]))) ++n;
  return n;
}

// A setting right after a secret key's line that is one word with nothing
// after it but "=" characters (as base64 text ends), without a blank, and
// has nothing under it reads as the rest of a wrapped value, or as the
// value itself: the first such in line order; null when none.
const SettingNode* ContinuedSecret(const SettingNode& group) {
  for (const SettingNode& k : group.children) {
    if (k.continuesSecret && k.children.empty()) return &k;
    if (const SettingNode* below = ContinuedSecret(k)) return below;
  }
  return nullptr;
}

// The first line of a plug-in module's mount, at any depth, that follows
// a secret key's line and names no key the launcher knows: it may be the
// rest of that secret or the secret itself, and the process would show its
// word as a key's name (in its trace and its settings record); null when
// none.
const SettingNode* UnknownAfterSecret(const SettingNode& group) {
  for (const SettingNode& k : group.children) {
    if (k.shown.AfterSecret() && !IsKnownKey(k.name)) return &k;
    if (const SettingNode* below = UnknownAfterSecret(k)) return below;
  }
  return nullptr;
}

// Every word of the settings is a key of its place: a key that holds a
// single value holds no settings (SettingUnderValue), at the top level
// (all but Provider) and in a mount of a built-in kind (all but a remote
// mount's groups, which CheckRemoteMountSettings reads by the same rule);
// in a plug-in module's mount the keys every mount has hold none, and no
// word the launcher does not know follows a secret's line. Keys unknown in
// their place are left to the checks that name what the place takes.
bool CheckWordsBelow(const SettingNode& root, std::string& error, size_t* line) {
  for (const SettingNode& n : root.children) {
    if (n.name != "Provider") {
      error = SettingUnderValue(n, n.shown.Name(), line);
      if (!error.empty()) return false;
      continue;
    }
    const std::string where = MountWhere(n) + ": ";
    const bool builtIn = IsBuiltInProvider(n.value);
    if (!builtIn) {
      if (const SettingNode* k = UnknownAfterSecret(n)) {
        error = where + "unknown setting on line " + std::to_string(k->line) +
                ": it follows a secret's line and is no key the launcher knows. Nothing of this line is shown, as "
                "it may continue that secret; give the module's own keys elsewhere than right after a secret";
        if (line) *line = k->line;
        return false;
      }
    }
    const std::string extra = builtIn ? KindKeys(n.value) : "";
    for (const SettingNode& k : n.children) {
      if (!InList(k.name, kMountKeys, false) && !InList(k.name, extra, false)) continue;
      if (n.value == "StrellKroSftp" && InList(k.name, kProviderKindKeys[3], false)) continue;
      error = SettingUnderValue(k, k.shown.Name(), line);
      if (!error.empty()) return (error = where + error), false;
    }
  }
  return true;
}

}  // namespace

const ShownLine* LineAt(const SettingNode& root, size_t line) {
  for (const SettingNode& c : root.children) {
    if (c.line == line) return &c.shown;
    if (const ShownLine* below = LineAt(c, line)) return below;
  }
  return nullptr;
}

std::string SettingUnderValue(const SettingNode& key, const std::string& name, size_t* line) {
  if (key.children.empty()) return std::string();
  const SettingNode& under = key.children.front();
  if (line) *line = under.line;
  return "unknown setting on line " + std::to_string(under.line) + "; " + name +
         " holds a single value, no settings below it";
}

bool IsKnownKey(std::string_view word) {
  return InList(word, kTopKeys, false) || InList(word, kMountKeys, false) || IsRemoteMountKey(word) ||
         std::any_of(std::begin(kProviderKindKeys), std::end(kProviderKindKeys),
                     [&](const char* keys) { return InList(word, keys, false); });
}

bool IsSecretName(std::string_view name) {
  const std::u16string w = plat::Utf8ToUtf16(name);
  return QtNameValueTree::IsSecretName(SeqPtr<WCHAR>(w.data(), w.size()));
}

bool IsUtf8Text(std::string_view text) {
  bool invalid = false;
  plat::Utf8ToUtf16Units(text.data(), text.size(), nullptr, &invalid);
  return !invalid;
}

std::string UnknownMountModeWord(std::string_view list) { return UnknownWord(list, kMountModeWords); }

bool CheckSettings(const SettingNode& root, std::string& error, size_t* line) {
  size_t ignored = 0;
  size_t& at = line ? *line : ignored;
  at = 0;
  // Each check names the line of the setting it looks at (a line written
  // without "=" is refused by the parser already).
  const SettingNode* plugins = nullptr;
  for (const SettingNode& n : root.children) {
    at = n.line;
    if (!InList(n.name, kTopKeys, false)) {
      error = (n.shown.NameShown() ? n.shown.Name() + ": unknown setting"
                                   : "unknown setting on line " + std::to_string(n.line)) +
              "; the top level takes " + kTopKeys;
      return false;
    }
    if (n.name == "PluginFolder") plugins = &n;
    // The process reads whole seconds up to 4294967295 (0: no limit); any
    // other text would quietly leave the default, which is not what was
    // written.
    if (n.name == "EvmTimeout" &&
        (n.value.empty() || n.value.size() > 10 || n.value.find_first_not_of("0123456789") != std::string::npos ||
         std::stoull(n.value) > 0xFFFFFFFFull)) {
      error = n.shown.Setting() + ": not a whole number of seconds; EvmTimeout takes 0 (no limit) to 4294967295";
      return false;
    }
  }
  if (!RepeatedKeys(error, line).Tree(root)) return false;
  if (!CheckWordsBelow(root, error, line)) return false;
  // The plug-in folder is named by its absolute path, in its POSIX form or
  // its Windows form as the loader reads it (a drive's or a share's root
  // first); any other names no folder, and each module would be refused as
  // lying in none.
  if (plugins && !plugins->value.empty() && plugins->value.front() != '/') {
    const std::u16string w = plat::Utf8ToUtf16(plugins->value);
    SeqPtr<WCHAR> rest(w.data(), w.size());
    if (TakePathRoot(rest, 1).empty()) {
      at = plugins->line;
      error = plugins->shown.Setting() +
              ": not an absolute path; PluginFolder names its folder from the top (/srv/kro/plugins, or its "
              "Windows form C:\\srv\\kro\\plugins)";
      return false;
    }
  }
  std::vector<std::string> seen;
  for (const SettingNode& p : root.children) {
    if (p.name != "Provider") continue;
    const SettingNode* mp = const_cast<SettingNode&>(p).Find("MountPath");
    const std::string where = MountWhere(p);
    at = mp ? mp->line : p.line;
    if (!mp || mp->value.empty() || mp->value.front() != '/') {
      error = where + ": MountPath must be given, a path of the virtual tree starting with /";
      return false;
    }
    const std::string mount = NormalMountPath(mp->value);
    if (std::find(seen.begin(), seen.end(), mount) != seen.end()) {
      error = where + ": " +
              (mp->shown.ValueShown() ? "a second mount at " + mp->shown.Of(mount)
                                      : mp->shown.Name() + " names a path another mount has") +
              "; each MountPath may be used once";
      return false;
    }
    seen.push_back(mount);
    const bool builtIn = IsBuiltInProvider(p.value);
    at = p.line;
    if (!builtIn) {
      // Any other value names a module in PluginFolder: one file name, as
      // the file system spells it, which the process carries into its
      // Windows path by the one mapping of names, or an absolute path. A
      // name that cannot be carried would load another file than the one
      // looked at. Which file a name loads, and that it is there, is asked
      // of the loader's own rule once the folder has its Windows form
      // (ReadSettingsFile).
      if (!p.value.empty() && p.value != "." && p.value != ".." && p.value.find('/') == std::string::npos &&
          !plat::CanCarryName(std::string_view(p.value))) {
        error = where + ": the module's file name cannot be loaded: no file name here may hold U+F001 to U+F01F, "
                        "U+F022, U+F02A, U+F03A, U+F03C, U+F03E, U+F03F, U+F05C or U+F07C, nor bytes that are not UTF-8";
        return false;
      }
      // An empty PluginFolder names no folder: nothing loads.
      const bool folder = plugins && !plugins->value.empty();
      if (p.value.empty() || !folder) {
        error = where + ": unknown provider; expected " + kBuiltInKinds +
                (folder ? " or a module file in " + plugins->shown.Setting()
                        : " (or a module file, with PluginFolder set)");
        return false;
      }
      // A plug-in module's mount gets its rights from MountMode as any
      // other; its other keys are the module's own.
      if (!CheckMountMode(p, where, error, line)) return false;
      continue;
    }
    {
      const std::string extra = KindKeys(p.value);
      for (const SettingNode& k : p.children) {
        at = k.line;
        if (!InList(k.name, kMountKeys, false) && !InList(k.name, extra, false)) {
          error = where + ": unknown setting " +
                  (k.shown.NameShown() ? k.shown.Name() : "on line " + std::to_string(k.line)) + "; " +
                  (p.shown.ValueShown() ? "a " + p.shown.Value() + " mount" : std::string("this mount")) + " takes " +
                  kMountKeys +
                  (extra.empty() ? "" : "," + extra);
          return false;
        }
      }
    }
    if (!CheckMountMode(p, where, error, line)) return false;
    if (p.value == "StrellKroSftp" && !CheckRemoteMountSettings(p, where, error, line)) return false;
    if (p.value == "StrellKroWin" && !ServesDriveView(p)) {
      const SettingNode* rp = const_cast<SettingNode&>(p).Find("RootPath");
      at = rp ? rp->line : p.line;
      if (!rp || rp->value.empty()) {
        error = where + ": RootPath is missing; a StrellKroWin mount needs the folder it serves, or "
                        "UnlimitedAccess = true for the drive view";
        return false;
      }
    }
  }
  at = 0;
  return true;
}

std::string IneffectiveSettingsNote(const SettingNode& root) {
  std::string pathMode, rootPaths;
  for (const SettingNode& p : root.children) {
    if (p.name != "Provider") continue;
    const SettingNode* mode = const_cast<SettingNode&>(p).Find("PathMode");
    if (mode && !mode->value.empty() && pathMode.empty())
      pathMode = MountWhere(p) + ": " + mode->shown.Setting() +
                 " has no effect: every name is carried as it is spelled, so there is no stream or unsafe name "
                 "to allow";
    // The drive view's mount reads no RootPath: the provider looks at
    // UnlimitedAccess first.
    const SettingNode* rp = const_cast<SettingNode&>(p).Find("RootPath");
    if (rp && p.value == "StrellKroWin" && ServesDriveView(p))
      rootPaths += "\n" + MountWhere(p) + ": RootPath is not used: UnlimitedAccess serves the drive view in its place";
  }
  return rootPaths.empty() ? pathMode : pathMode.empty() ? rootPaths.substr(1) : pathMode + rootPaths;
}

bool ServesDriveView(const SettingNode& mount) {
  const SettingNode* u = const_cast<SettingNode&>(mount).Find("UnlimitedAccess");
  if (!u) return false;
  const std::u16string w = plat::Utf8ToUtf16(u->value);
  return IsTrueSettingWord(SeqPtr<WCHAR>(w.data(), w.size()));
}

bool IsBuiltInProvider(std::string_view kind) { return InList(kind, kBuiltInKinds, false); }

bool CheckHome(const std::string& home, const std::vector<std::pair<std::string, std::string>>& mounts,
               std::string& error) {
  size_t best = 0;
  const std::pair<std::string, std::string>* found = nullptr;
  for (const auto& m : mounts) {
    const std::string v = NormalMountPath(m.first);
    const bool under = home == v || v == "/" || home.rfind(v + "/", 0) == 0;
    if (under && (!found || v.size() >= best)) {
      best = v.size();
      found = &m;
    }
  }
  if (!found) return true;
  const std::string v = NormalMountPath(found->first);
  const std::string rest = v == "/" ? home : home.substr(v.size());
  const std::string posix = found->second + (rest.empty() || rest == "/" ? "" : rest);
  struct stat st;
  if (stat(posix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "--home " + Printable(home) + ": no such folder in the mount at " + Printable(v) + " (" + Printable(posix) + ")";
    return false;
  }
  return true;
}

bool ParseSettingsText(std::string_view text, SettingNode& root, std::string& error, StartError* record) {
  root = SettingNode{};
  // The chain of open nodes with their indentation.
  std::vector<std::pair<size_t, SettingNode*>> open;
  // The line of the last setting when its key is a secret's, with a value
  // or without: the line after it may continue that value, or be it.
  size_t secretLine = 0;
  size_t lineNo = 0;
  const auto failAt = [&](size_t at, const std::string& why) {
    error = "line " + std::to_string(at) + ": " + why;
    if (record) {
      record->line = at;
      record->detail = why;
    }
    return false;
  };
  const auto fail = [&](const std::string& why) { return failAt(lineNo, why); };
  // A byte-order mark is no part of the first setting's name: it is
  // named as what it is, not read as an unknown word.
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    return failAt(1, "the file begins with a UTF-8 byte-order mark (bytes EF BB BF); save it as UTF-8 without one");
  while (!text.empty()) {
    ++lineNo;
    // Only LF ends a line, with the CR right before it (CRLF).
    const size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (nl != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Checked before a comment or a blank line is skipped: a line that
    // holds a CR may be a comment, then a setting, to its writer.
    if (const char* why = LineEndOrControlIn(raw))
      return fail(std::string(why) + ". Nothing of this line is shown, as it may hold a secret");
    size_t indent = 0;
    while (indent < raw.size() && raw[indent] == ' ') ++indent;
    const std::string_view content = Trim(raw.substr(indent));
    if (content.empty() || content.front() == '#') continue;
    if (indent < raw.size() && raw[indent] == '\t') return fail("indent with blanks, not tabs");
    while (!open.empty() && open.back().first >= indent) open.pop_back();
    SettingNode* parent = open.empty() ? &root : open.back().second;
    // The settings go to the process as text: a byte that is not UTF-8
    // would be replaced, a name or path standing for another.
    if (!IsUtf8Text(content)) return fail("not valid UTF-8; the settings are text in UTF-8");
    // A secret's value is one line: a line under it can only be more of
    // it, and is named by its number alone.
    if (parent != &root && IsSecretName(parent->name))
      return fail("lies under " + parent->shown.NameAndLine() +
                  ", a secret, which holds no settings: its value is one line. Nothing of this line is shown, "
                  "as it may continue that value");
    // The name is one word, then "=" and the value, or the end of the
    // line. A line that is no such thing is named by its first word when
    // that is a key the launcher knows (the rest may be a secret), else by
    // its number alone; so is one that follows a secret key's line, which
    // may continue its value or be it.
    const size_t nameEnd = NameLength(content);
    size_t after = nameEnd;
    while (after < content.size() && (content[after] == ' ' || content[after] == '\t')) ++after;
    const std::string_view word = content.substr(0, nameEnd);
    if (nameEnd == 0 || (after < content.size() && content[after] != '=')) {
      if (secretLine)
        return fail("follows the secret on line " + std::to_string(secretLine) +
                    " and is no setting (Name = Value, the name one word); a secret's value is one line. Nothing "
                    "of this line is shown, as it may continue that value");
      if (nameEnd == 0)
        return fail("no setting: a line is a name, one word of letters, digits, \"_\", \"-\" and \".\", then "
                    "\"=\" and its value (Name = Value). Nothing of this line is shown, as it may hold a secret");
      return fail((IsKnownKey(word) ? std::string(word) : std::string("the name on this line")) +
                  " has no \"=\" between its name and its value (Name = Value)");
    }
    SettingNode node;
    node.line = lineNo;
    node.name = std::string(word);
    if (after < content.size()) {
      node.hasValue = true;
      node.value = std::string(Trim(content.substr(after + 1)));
    }
    node.shown = ShownLine(lineNo, node.name, node.value, secretLine != 0);
    node.continuesSecret =
        secretLine != 0 && content.find_first_not_of('=', nameEnd) == std::string_view::npos;
    secretLine = IsSecretName(node.name) ? lineNo : 0;
    parent->children.push_back(std::move(node));
    open.emplace_back(indent, &parent->children.back());
  }
  if (const SettingNode* k = ContinuedSecret(root))
    return failAt(k->line, "follows a secret's line and is one word with no value of its own (Name = Value): a "
                           "secret's value is one line. Nothing of this line is shown, as it may continue that value");
  return true;
}

RefPtr<QtNameValueTree> ToNameValueTree(const SettingNode& node) {
  RefPtr<QtVectS<QtNameValueTree>> nested;
  if (!node.children.empty() || node.name.empty()) {
    nested = RefPtr<QtVectS<QtNameValueTree>>(new QtVectS<QtNameValueTree>);
    for (const SettingNode& c : node.children) nested->Add(RefPtrConst<QtNameValueTree>(ToNameValueTree(c).Get()));
  }
  return RefPtr<QtNameValueTree>(
      new QtNameValueTree(Text(node.name), node.hasValue ? Text(node.value) : RefPtr<QtStr>(), nested));
}

RecordedSettings::RecordedSettings(const SettingNode& root) { Add(root, ToNameValueTree(root).GetRef(), 0, false); }

void RecordedSettings::Add(const SettingNode& node, const QtNameValueTree& sent, size_t depth, bool moduleOwn) {
  Line l;
  l.depth = depth;
  // The root has neither name nor value: its record holds the lines of
  // the settings below it only.
  if (depth != 0) {
    const std::u16string name = plat::Utf8ToUtf16(node.name);
    // The process's own rule for a value shown by its length.
    const bool byLength = QtNameValueTree::ValueByLength(SeqPtr<WCHAR>(name.data(), name.size()), moduleOwn);
    l.shown = node.shown.RecordText(byLength, !node.children.empty());
    // A module's own word alone on its line (no "=", nothing under it) is
    // how the rest of a value wrapped onto the next line looks: the record
    // names it by its line only.
    if (moduleOwn && !node.hasValue && node.children.empty() && !node.shown.NameShown())
      l.shown = "(line " + std::to_string(node.line) + ")";
  }
  // The line the process's record writes for the setting (vfs/KroLog.cpp),
  // by which a record of its subtree is told from one of another subtree
  // of the same names.
  KroLog log(RefPtrConst<QtStr>(new QtStr()), RefPtrConst<QtStr>(new QtStr()), RefPtrConst<QtStr>(new QtStr()), 0);
  log.AddSettings(&sent);
  const SeqPtr<WCHAR> recorded = log.At(log.Count() - 1).Text();
  l.recorded = plat::Utf16ToUtf8(std::u16string_view(recorded.data(), recorded.size()));
  l.recorded.resize(std::min(l.recorded.size(), l.recorded.find('\n')));
  l.name = node.name;
  // A name the process leaves out of its records (one of a module's own
  // keys alone on its line) is written there as kNameNotShown.
  if (!QtNameValueTree::NameShown(sent, moduleOwn)) {
    l.name = plat::Utf16ToUtf8(std::u16string_view(QtNameValueTree::kNameNotShown));
    l.recorded = l.name + l.recorded.substr(std::min(l.recorded.size(), node.name.size()));
  }
  m_lines.push_back(std::move(l));
  for (size_t i = 0; i < node.children.size(); ++i) {
    const QtNameValueTree& child = *sent.m_nested->At(i);
    Add(node.children[i], child, depth + 1, QtNameValueTree::ModuleOwn(sent, moduleOwn, child));
  }
}

std::string RecordedSettings::Shown(std::string_view recorded) const {
  // The record's lines: their levels, names and texts.
  struct RecordLine {
    size_t depth;
    std::string_view name;
    std::string_view text;
  };
  std::vector<RecordLine> lines;
  for (std::string_view rest = recorded;;) {
    const size_t nl = rest.find('\n');
    std::string_view text = rest.substr(0, nl);
    size_t blanks = 0;
    while (blanks < text.size() && text[blanks] == ' ') ++blanks;
    text.remove_prefix(blanks);
    lines.push_back(RecordLine{blanks / 2, text.substr(0, text.find('=')), text});
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Whether the record names the subtree of the setting at start (the
  // root's record, which has no line of its own, its settings below it):
  // the same names at the same levels, and no more.
  const auto first = [&](size_t start) { return start + (m_lines[start].depth == 0 ? 1 : 0); };
  const auto names = [&](size_t start) {
    const size_t from = first(start);
    const size_t end = from + lines.size();
    if (end > m_lines.size()) return false;
    if (end < m_lines.size() && m_lines[end].depth > m_lines[start].depth) return false;
    for (size_t k = 0; k < lines.size(); ++k)
      if (m_lines[from + k].depth != m_lines[start].depth + lines[k].depth || m_lines[from + k].name != lines[k].name)
        return false;
    return true;
  };
  // Of the subtrees with those names, the one whose lines the record
  // spells most often as the process would (it may have changed a value
  // it records, as a MountPath it writes in its own form).
  size_t best = m_lines.size();
  size_t bestSame = 0;
  for (size_t start = 0; start < m_lines.size(); ++start) {
    if (!names(start)) continue;
    size_t same = 0;
    for (size_t k = 0; k < lines.size(); ++k) {
      same += m_lines[first(start) + k].recorded == lines[k].text;
    }
    if (best == m_lines.size() || same > bestSame) best = start, bestSame = same;
  }
  if (best != m_lines.size()) {
    std::string out;
    for (size_t k = 0; k < lines.size(); ++k) {
      if (k) out += '\n';
      out.append(lines[k].depth * 2, ' ');
      out += m_lines[first(best) + k].shown;
    }
    return out;
  }
  return "<" + std::to_string(lines.size()) + " lines not shown: not settings as this session sent them>";
}

std::string VirtualPathOf(const std::string& posixDir,
                          const std::vector<std::pair<std::string, std::string>>& mounts) {
  size_t best = 0;
  std::string found;
  for (const auto& [vpath, folder] : mounts) {
    std::string f = folder;
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    const bool under = posixDir == f || (posixDir.rfind(f == "/" ? f : f + "/", 0) == 0);
    if (!under || (!found.empty() && f.size() < best)) continue;
    best = f.size();
    std::string rest = posixDir.substr(f == "/" ? 0 : f.size());
    std::string v = vpath;
    while (v.size() > 1 && v.back() == '/') v.pop_back();
    if (v == "/") v.clear();
    found = v + rest;
    if (found.empty()) found = "/";
  }
  return found;
}

bool BuildMountSettings(const std::vector<MountSpec>& mounts, const std::string& home, const std::string& cwd,
                        const plat::DriveTable& drives, SettingNode& root, std::string& error, bool* folderMissing,
                        std::string* option) {
  bool ignored = false;
  bool& missing = folderMissing ? *folderMissing : ignored;
  missing = false;
  std::string noOption;
  std::string& at = option ? *option : noOption;
  at.clear();
  root = SettingNode{};
  std::vector<std::pair<std::string, std::string>> folders;
  for (const MountSpec& m : mounts) {
    std::string real;
    const std::string option = m.virtualPath == "/" ? "--root" : "--mount " + Printable(m.virtualPath) + "=";
    at = m.virtualPath == "/" ? "--root" : "--mount";
    if (!RealDirectory(m.folder, real, error)) {
      error = option + (option == "--root" ? " " : "") + Printable(m.folder) + ": " + error;
      missing = true;
      return false;
    }
    for (const auto& f : folders)
      if (NormalMountPath(f.first) == NormalMountPath(m.virtualPath)) {
        error = option + (option == "--root" ? " " : "") + Printable(m.folder) + ": a second mount at " +
                Printable(NormalMountPath(m.virtualPath)) + "; each path may be mounted once";
        return false;
      }
    folders.emplace_back(m.virtualPath, real);
  }
  if (!home.empty() && !CheckHome(home, folders, error)) return at = "--home", missing = true, false;
  root.Add("HomePath", home.empty() ? HomeFromCwd(cwd, folders) : home);
  for (const MountSpec& m : mounts) {
    std::string windows;
    if (!WindowsFolder(ShownLine::Own(std::string_view(), m.folder), m.folder, drives, windows, error)) {
      at = m.virtualPath == "/" ? "--root" : "--mount";
      // Named by its option, as every mistake of the command line is.
      error = (m.virtualPath == "/" ? "--root " : "--mount " + Printable(m.virtualPath) + "=") + error;
      return false;
    }
    SettingNode& p = root.Add("Provider", "StrellKroWin");
    p.Add("MountPath", m.virtualPath);
    p.Add("RootPath", windows);
    p.Add("MountMode", m.permissions);
    p.Add("FileShareDl", kSharedOpens);
    p.Add("FileShareUl", kSharedOpens);
  }
  return true;
}

bool PrepareSettingsFile(SettingNode& root, const std::string& home, const std::string& cwd,
                         const plat::DriveTable& drives, std::string& error, bool* folderMissing, size_t* line,
                         std::string* option) {
  bool ignored = false;
  bool& missing = folderMissing ? *folderMissing : ignored;
  missing = false;
  if (option) option->clear();
  if (line) *line = 0;
  if (!CheckSettings(root, error, line)) return false;
  std::vector<std::pair<std::string, std::string>> folders;
  for (SettingNode& p : root.children) {
    // An event-handler mount's RootPath is a path of the handler's own view,
    // a remote-SFTP mount's a path on the other server.
    if (p.name != "Provider" || p.value == "StrellKroEv" || p.value == "StrellKroSftp") continue;
    // The drive view serves the drives of the drive table, not a RootPath.
    if (p.value == "StrellKroWin" && ServesDriveView(p)) continue;
    SettingNode* rootPath = p.Find("RootPath");
    if (!rootPath || rootPath->value.empty() || rootPath->value.front() != '/') continue;
    std::string real;
    if (line) *line = rootPath->line;
    if (!RealDirectory(rootPath->value, real, error)) {
      error = rootPath->shown.Setting() + ": " + error;
      missing = true;
      return false;
    }
    if (SettingNode* mp = p.Find("MountPath")) folders.emplace_back(mp->value, real);
    if (!WindowsFolder(rootPath->shown, rootPath->value, drives, rootPath->value, error)) return false;
  }
  // The folder of plug-in modules, like a RootPath, in its Windows form.
  if (SettingNode* plugins = root.Find("PluginFolder"); plugins && !plugins->value.empty() && plugins->value.front() == '/') {
    if (line) *line = plugins->line;
    if (!WindowsFolder(plugins->shown, plugins->value, drives, plugins->value, error)) return false;
  }
  if (line) *line = 0;
  SettingNode* homePath = root.Find("HomePath");
  if (!home.empty() && !CheckHome(home, folders, error)) {
    if (option) *option = "--home";
    return missing = true, false;
  }
  if (!home.empty()) {
    if (homePath) {
      homePath->hasValue = true;
      homePath->value = home;
      homePath->shown = ShownLine::Own("HomePath", home);
    } else {
      SettingNode top;
      top.Add("HomePath", home);
      root.children.insert(root.children.begin(), std::move(top.children.front()));
    }
  } else if (!homePath) {
    SettingNode top;
    top.Add("HomePath", HomeFromCwd(cwd, folders));
    root.children.insert(root.children.begin(), std::move(top.children.front()));
  }
  return true;
}

}  // namespace kro_host
