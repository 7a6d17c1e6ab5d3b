// The launcher's check of a remote-SFTP mount's own settings (the Connect,
// Ssh and Sftp groups): every key the process reads, the forms its values
// take, the keys that must be there. The process would report most of
// these mistakes only in its log, and some not at all; here each is one
// line before anything starts.
#include <cctype>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/WException.h"
#include "crypto/Keypair.h"
#include "crypto/TextEncodings.h"
#include "platform/ModuleText.h"
#include "ssh/client/SshClientAlgs.h"
#include "tools/kro-host/HostSettings.h"
#include "vfs/SettingWords.h"
#include "vfs/providers/sftp/StrellKroSftpSettingWords.h"

namespace kro_host {

namespace {

using namespace SftpSettingWords;
using SettingWords::kFalse;
using SettingWords::kTrue;

// A single word as a list.
SettingWordList One(const WCHAR* const& word) { return SettingWordList(&word, 1); }

// OneOf splits its list at commas, so the word tables are joined once here and serve both as the
// list to match against and as the text quoted in error messages.
const std::string kTrueWords = JoinedWords({kTrue});
const std::string kFalseWords = JoinedWords({kFalse});
const std::string kBoolWords = JoinedWords({kTrue, kFalse});

// Folds one byte at a time, after a length check that lets the loop index both strings. The casts
// to unsigned char matter: tolower is undefined for a negative char, which a UTF-8 byte may be.
bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Whether the word is one of a comma-separated list (any ASCII case).
bool OneOf(std::string_view word, std::string_view list) {
  while (true) {
    // When no comma is left, find gives npos and substr(0, npos) takes the rest, so the last item
    // is compared before the loop ends. Items are not trimmed; a blank beside a comma counts as
    // part of the word.
    const size_t comma = list.find(',');
    if (SameNoCase(word, list.substr(0, comma))) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// A whole decimal number (or, with hexPrefix, "0x" and hexadecimal digits)
// from min to max.
bool WholeNumber(std::string_view text, uint64_t min, uint64_t max, bool hexPrefix = false) {
  unsigned base = 10;
  // The prefix counts only with something after it: a bare "0x" stays decimal and fails at the
  // "x". "0X" is not taken as a prefix either.
  if (hexPrefix && text.size() > 2 && text[0] == '0' && text[1] == 'x') {
    base = 16;
    text.remove_prefix(2);
  }
  // The largest 64-bit number has 20 decimal digits. The limit applies after the prefix is
  // removed, and leading zeros count towards it.
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return false;
    // Tests before multiplying, since unsigned arithmetic would wrap silently and a huge number
    // could land inside the range. With v = 1844674407370955161 in base 10, a next digit 5 gives
    // exactly UINT64_MAX and passes, while 6 makes the quotient 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / base) return false;
    v = v * base + static_cast<uint64_t>(d);
  }
  return v >= min && v <= max;
}

// Pairs of hexadecimal digits, blanks and line ends between them allowed;
// at least one byte.
bool HexBytes(std::string_view text) {
  size_t digits = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    ++digits;
  }
  // Only digits were counted, so "0D 0A" has 4 and passes, "0D0" has 3 and fails, and a text of
  // nothing but blanks fails on the zero.
  return digits != 0 && digits % 2 == 0;
}

// A dotted object identifier: at least two numbers.
bool DottedOid(std::string_view text) {
  // "1.2.840" gives three parts and passes; "5" gives one and fails; "1..2" fails on its empty
  // part. The limit of 9 digits keeps each number below 1000000000, which fits in 32 bits.
  size_t parts = 0;
  while (true) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    ++parts;
    if (dot == std::string_view::npos) return parts >= 2;
    text.remove_prefix(dot + 1);
  }
}

// Setting values are held as UTF-8, while the decoding, key and algorithm routines called below
// take WCHAR sequences. Callers keep the result in a named local, because the SeqPtr they build is
// given just its pointer and length.
std::u16string Wide(std::string_view s) { return plat::Utf8ToUtf16(std::string(s)); }

std::string Utf8(SeqPtr<WCHAR> s) { return plat::Utf16ToUtf8(std::u16string(s.data(), s.size())); }

// What a key takes.
enum class Form {
  Text,         // anything
  NonEmpty,     // any text but an empty one
  Bool,         // a true or a false word
  Words,        // one of `words`
  Port,         // 1 to 65535
  Number,       // `min` to `max`
  Base64,       // base64 text
  Algs,         // a list of algorithm names of which the client supports one
  Newline,      // "Auto" or pairs of hexadecimal digits
  StatFlags,    // decimal, or "0x" and hexadecimal, at most 0xFFFFFFFF
  Mechanisms,   // GSS-API mechanism words or dotted OIDs, comma-separated
};

// One row of a key table. Rows are filled by position, so the order of the fields matters:
// {"PhaseTimeout", Form::Number, {}, 1, 3600} sets min and max, and the last 0 of the KexAlgs row
// is algKind.
struct Key {
  const char* name;
  Form form;
  std::string words = {};
  uint64_t min = 0;
  uint64_t max = 0;
  int algKind = -1;  // for Algs: 0 kex, 1 host key, 2 cipher, 3 MAC, 4 compression
};

// "Proxy" is absent because it is a group, not a value: ConnectGroup passes it to Keys as an extra
// name and checks it itself. Names in these tables are matched with exact letter case.
const Key kConnectKeys[] = {
    {"SocketProvider", Form::Words, JoinedWords({kSocketProvider})},
    {"PreferredIpVersion", Form::Words, JoinedWords({kPreferredIpVersion})},
    {"TcpNoDelay", Form::Bool},
    {"ConnectIntf", Form::Text},
    {"PhaseTimeout", Form::Number, {}, 1, 3600},
};

const Key kProxyKeys[] = {
    {"Host", Form::NonEmpty},  {"Port", Form::Port},     {"ResolveLocally", Form::Bool},
    {"UserName", Form::Text}, {"Password", Form::Text},
};

// Serves both the mount's Ssh group and an SSH jump host under Connect\Proxy, so a change here
// affects both. "AuthMethod" is left out because SshGroup checks those groups against Methods().
const Key kSshKeys[] = {
    {"Host", Form::NonEmpty},
    {"Port", Form::Port},
    {"Obfuscation", Form::Bool},
    {"ObfsKeyword", Form::Text},
    {"HostKeyBlob", Form::Base64},
    {"HostKeyPrint", Form::NonEmpty},
    {"UserName", Form::Text},
    {"Spn", Form::Text},
    {"GssKex", Form::Words, JoinedWords({kGssKex, kFalse})},
    {"Delegation", Form::Bool},
    {"KexAlgs", Form::Algs, {}, 0, 0, 0},
    {"HostKeyAlgs", Form::Algs, {}, 0, 0, 1},
    {"CipherAlgs", Form::Algs, {}, 0, 0, 2},
    {"MacAlgs", Form::Algs, {}, 0, 0, 3},
    {"ComprAlgs", Form::Algs, {}, 0, 0, 4},
    {"Elevation", Form::Words, JoinedWords({One(kDefault), kTrue, kFalse})},
    {"SendExtInfo", Form::Words, JoinedWords({One(kDefault), kTrue, kFalse})},
    {"NoFlowControl", Form::Words, JoinedWords({kFalse, kNoFlowControlSupported, kNoFlowControlPreferred})},
    {"GlobalRequests", Form::Words, JoinedWords({One(kAutoDetect), kTrue, kFalse})},
    {"StartReexchange", Form::Bool},
    {"KeepAlive", Form::Bool},
};

// IsRemoteMountKey searches this table too, as it does the others, so a key added here is at once
// known there.
const Key kSftpKeys[] = {
    {"LogInOnInit", Form::Bool},
    {"EmulateCheckFile", Form::Words, JoinedWords({kEmulateCheckFile})},
    {"EmulateTextMode", Form::Words, JoinedWords({kEmulateTextMode})},
    {"EmulateTextNewline", Form::Newline},
    {"EmulateTextSeek", Form::Bool},
    {"NativeTextSeek", Form::Bool},
    {"DirHandleMisuse", Form::Words, JoinedWords({kDirHandleMisuse})},
    {"ReadPipelineLevel", Form::Number, {}, 0, 1000},
    {"ListPipelineLevel", Form::Number, {}, 0, 1000},
    {"RealPathStatFlags", Form::StatFlags},
    {"RequestTimeout", Form::Number, {}, 0, 3600},
};

// The sub-keys of each authentication method.
struct Method {
  // SshGroup compares this pointer with the word constant itself to recognise a method, so it must
  // stay that constant and not a copy of its text.
  const WCHAR* name;
  std::vector<Key> keys;
  // The one key that must be present with a value; null when the method needs none.
  const char* required = nullptr;
};

// Built on the first call and kept for the life of the program, which lets SshGroup hold a pointer
// to an entry while it checks the method's keys.
const std::vector<Method>& Methods() {
  static const std::vector<Method> methods = {
      {kNone, {}},
      {kPassword, {{"Password", Form::Text}, {"KbdiFallback", Form::Bool}}, "Password"},
      {kPwdOverKbdi, {{"Password", Form::Text}}, "Password"},
      {kPublicKey, {{"KeyBlob", Form::Text}}, "KeyBlob"},
      {kGssApiKeyEx, {{"SendUserName", Form::Words, JoinedWords({kSendUserName})}}},
      {kGssApiWithMic,
       {{"SendUserName", Form::Words, JoinedWords({kSendUserName})}, {"Mechanisms", Form::Mechanisms},
        {"Delegation", Form::Bool}}},
  };
  return methods;
}

// The list shown when a key is unknown. For the Connect group, with "Proxy" as more, it ends in
// "PhaseTimeout,Proxy".
std::string KeyNames(const Key* keys, size_t n, const char* more = nullptr) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (out.empty() ? "" : ",") + std::string(keys[i].name);
  if (more) out += std::string(",") + more;
  return out;
}

// kind is a Key's algKind; 4, compression, is handled by the default branch. The caller must be
// ready for a WException, which Value takes to mean that the lists cannot be had.
basic_ncstring<WCHAR> SupportedAlgs(int kind) {
  const SshClient::Algs& a = SshClient::Algs::Get();
  switch (kind) {
    case 0:
      return a.AcceptedKexAlgs();
    case 1:
      return a.m_supportedHostKeyAlgs;
    case 2:
      return a.m_supportedEncrAlgs;
    case 3:
      return a.m_supportedMacAlgs;
    default:
      return a.m_supportedComprAlgs;
  }
}

// Carries one mount's check. Each step returns false at the first mistake, with the message in
// m_error, and callers return at once so that it is not overwritten. At is called before a check,
// not after a failure, so the line number already fits when Fail runs.
class Checker {
 public:
  Checker(const std::string& where, std::string& error, size_t* line) : m_where(where), m_error(error), m_line(line) {}

  // The setting the next failure is about.
  void At(const SettingNode& n) {
    if (m_line) *m_line = n.line;
  }

  // The constant false result allows the form "test || Fail(...)": the message is built only when
  // the test fails, and the whole expression is then the result.
  bool Fail(const std::string& text) {
    m_error = m_where + ": " + text;
    return false;
  }

  // One value against its form; path names the setting ("Ssh\Port").
  bool Value(const std::string& path, const Key& k, const SettingNode& n) {
    // v is what gets tested; messages take the value from n.shown alone. Keep the two apart when
    // adding a form, or a password could end up in an error line.
    const std::string& v = n.value;
    // The value where its line may show it (ShownLine): never a secret's,
    // nor one after a secret key's line.
    const std::string shown = path + (n.shown.ValueShown() ? " = " + n.shown.Value() : std::string()) + ": ";
    switch (k.form) {
      case Form::Text:
        return true;
      // The message uses path and not shown, as there is no value to show.
      case Form::NonEmpty:
        return !v.empty() || Fail(path + " is empty; give a value");
      case Form::Bool:
        return OneOf(v, kBoolWords) ||
               Fail(shown + "expected one of " + kTrueWords + " or " + kFalseWords + " (any letter case)");
      case Form::Words:
        return OneOf(v, k.words) || Fail(shown + "expected one of " + k.words + " (any letter case)");
      case Form::Port:
        return WholeNumber(v, 1, 65535) || Fail(shown + "expected a port number from 1 to 65535");
      case Form::Number:
        return WholeNumber(v, k.min, k.max) ||
               Fail(shown + "expected a whole number from " + std::to_string(k.min) + " to " +
                    std::to_string(k.max));
      // The empty text is refused before decoding. The decoded bytes are dropped; only whether
      // decoding succeeds matters here.
      case Form::Base64: {
        datavect<unsigned char> bytes;
        const std::u16string w = Wide(v);
        return (!v.empty() && Base64Decode(SeqPtr<WCHAR>(w.data(), w.size()), bytes, true)) ||
               Fail(shown + "expected base64 text (a host key as ssh-keyscan prints it)");
      }
      case Form::Newline:
        return SameNoCase(v, WordText(kAutoNewline)) || HexBytes(v) ||
               Fail(shown + "expected " + WordText(kAutoNewline) + " or pairs of hexadecimal digits such as 0D0A");
      // The final true permits the prefix: "0xFFFFFFFF" is 4294967295 and passes, "0x100000000" is
      // one too many.
      case Form::StatFlags:
        return WholeNumber(v, 0, 0xFFFFFFFFu, true) ||
               Fail(shown + "expected a number from 0 to 4294967295, decimal or 0x and hexadecimal digits");
      case Form::Mechanisms: {
        std::string_view rest = v;
        while (true) {
          const size_t comma = rest.find(',');
          const std::string_view piece = rest.substr(0, comma);
          // Empty pieces are passed over, so an empty value or a doubled comma is accepted. Blanks
          // are not: in "1.2.3, 1.2.4" the second piece starts with a blank and is refused.
          if (!piece.empty() && !OneOf(piece, JoinedWords({kKerberos, kNtlm})) && !DottedOid(piece))
            return Fail(shown + (n.shown.ValueShown() ? "\"" + n.shown.Of(piece) + "\" is" : "one item is") +
                        " no mechanism; expected " +
                        JoinedWords({kKerberos, kNtlm}, ", ") +
                        " or a dotted OID, joined by commas without blanks");
          if (comma == std::string_view::npos) return true;
          rest.remove_prefix(comma + 1);
        }
      }
      // One supported name is enough, and unknown names beside it are not reported. Unlike the
      // word lists, names are compared with exact letter case. An empty list matches nothing and
      // fails.
      case Form::Algs: {
        basic_ncstring<WCHAR> supported;
        try {
          supported = SupportedAlgs(k.algKind);
        } catch (const WException&) {
          return true;  // without the cryptography module's lists the process judges the list
        }
        const std::u16string sup(supported.data(), supported.size());
        std::string_view rest = v;
        while (true) {
          const size_t comma = rest.find(',');
          const std::u16string name = Wide(rest.substr(0, comma));
          if (!name.empty()) {
            // Walks the supported list entry by entry and compares whole entries, so a name that
            // merely begins another does not match. For "ab,cd" the ranges are 0 to 2 and 3 to 5;
            // min turns the npos after the last entry into the length, and at = 6 then ends the
            // loop.
            for (size_t at = 0; at <= sup.size();) {
              const size_t end = std::min(sup.find(u',', at), sup.size());
              if (sup.compare(at, end - at, name) == 0) return true;
              at = end + 1;
            }
          }
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        return Fail(shown + "names no algorithm this client supports; it supports " + Utf8(supported.AsSeq()));
      }
    }
    return true;
  }

  // A group's keys against its table; `extra` names the groups it may
  // hold besides (checked by the caller).
  bool Keys(const std::string& group, const SettingNode& g, const Key* keys, size_t n, const char* extra = nullptr) {
    for (const SettingNode& c : g.children) {
      At(c);
      const std::string path = group + "\\" + c.shown.Name();
      // Skipped before the table lookup, which would otherwise report the nested group as an
      // unknown setting. The caller has to check it afterwards.
      if (extra && OneOfExact(c.name, extra)) continue;
      const Key* k = nullptr;
      for (size_t i = 0; i < n && !k; ++i)
        if (c.name == keys[i].name) k = &keys[i];
      // Where the name may not be shown, the message gives the line number and the group instead.
      if (!k)
        return Fail("unknown setting " +
                    (c.shown.NameShown() ? path : "on line " + std::to_string(c.line) + " in " + group) + "; the " +
                    group + " group takes " +
                    KeyNames(keys, n, extra));
      // Comes before the value's own check, so a setting nested under a plain key is reported
      // first.
      if (const std::string under = SettingUnderValue(c, path, m_line); !under.empty()) return Fail(under);
      if (!Value(path, *k, c)) return false;
    }
    return true;
  }

  // Tests that the key has a value, not what the value is; an empty one is left to the key's Form
  // in Value. Run it after Keys, so that a misspelled key is reported as unknown rather than as
  // missing.
  bool Required(const std::string& group, const SettingNode& g, const char* key) {
    const SettingNode* k = const_cast<SettingNode&>(g).Find(key);
    if (k && k->hasValue) return true;
    // Points at the key's own line if it is there without a value, otherwise at the group that
    // lacks it.
    At(k ? *k : g);
    return Fail(group + "\\" + key + " is missing; the " + group + " group needs it");
  }

  // The Ssh group and a jump host's group read alike.
  bool SshGroup(const std::string& group, const SettingNode& g) {
    if (!Keys(group, g, kSshKeys, sizeof kSshKeys / sizeof kSshKeys[0], "AuthMethod")) return false;
    if (!Required(group, g, "Host")) return false;
    // Counts only the AuthMethod groups, from 0 in the order of the settings, so the second one is
    // reported as "Ssh\AuthMethod[1]".
    size_t index = 0;
    for (const SettingNode& m : g.children) {
      if (m.name != "AuthMethod") continue;
      At(m);
      const std::string path = group + "\\AuthMethod[" + std::to_string(index++) + "]";
      const Method* method = nullptr;
      for (const Method& x : Methods())
        if (SameNoCase(m.value, WordText(x.name))) method = &x;
      if (!method)
        return Fail(path + (m.shown.ValueShown() ? " = " + m.shown.Value() : std::string()) +
                    ": unknown method; expected one of " + JoinedWords({kAuthMethods}) +
                    " (any letter case)");
      if (!Keys(path, m, method->keys.data(), method->keys.size())) return false;
      if (method->required && !Required(path, m, method->required)) return false;
      // The KeyBlob lookup below is dereferenced without a null test. That relies on the Required
      // call above and on the table naming KeyBlob as this method's required key; keep both if
      // either is changed.
      if (method->name == kPublicKey) {
        const SettingNode& keyBlob = *const_cast<SettingNode&>(m).Find("KeyBlob");
        // Keys left the line at the method's last sub-key, which need not be KeyBlob.
        At(keyBlob);
        const std::string& blob = keyBlob.value;
        const std::u16string w = Wide(blob);
        if (!SshKeys::IsStoredKeypairText(SeqPtr<WCHAR>(w.data(), w.size())))
          return Fail(path + "\\KeyBlob is not a stored key pair; give the whole text of a key file that "
                             "kro-host --new-keypair wrote");
      }
    }
    return true;
  }

  // Proxy groups are checked in a second pass, after the plain keys. The proxy's value selects the
  // rules: the SSH word means a jump host with the full Ssh key set, its own Host and AuthMethods,
  // while the other proxy words use the short kProxyKeys table.
  bool ConnectGroup(const SettingNode& g) {
    if (!Keys("Connect", g, kConnectKeys, sizeof kConnectKeys / sizeof kConnectKeys[0], "Proxy")) return false;
    for (const SettingNode& p : g.children) {
      if (p.name != "Proxy") continue;
      At(p);
      if (SameNoCase(p.value, WordText(kSshProxy))) {
        if (!SshGroup("Connect\\Proxy", p)) return false;
      } else if (OneOf(p.value, JoinedWords({kProxy}))) {
        if (!Keys("Connect\\Proxy", p, kProxyKeys, sizeof kProxyKeys / sizeof kProxyKeys[0])) return false;
        if (!Required("Connect\\Proxy", p, "Host")) return false;
      } else {
        return Fail("Connect\\" + p.shown.Setting() + ": expected " + JoinedWords({kProxy}, ", ") + " or " +
                    WordText(kSshProxy) + " (any letter case)");
      }
    }
    return true;
  }

 private:
  // The case-sensitive counterpart of OneOf: setting names must match exactly, while value words
  // may be in any case.
  static bool OneOfExact(std::string_view word, std::string_view list) {
    while (true) {
      const size_t comma = list.find(',');
      if (word == list.substr(0, comma)) return true;
      if (comma == std::string_view::npos) return false;
      list.remove_prefix(comma + 1);
    }
  }

  // References to the caller's strings, so a Checker must not outlive the call that made it.
  const std::string& m_where;
  std::string& m_error;
  // May be null when the caller does not want the line number; At tests for that.
  size_t* m_line;
};

}  // namespace

// Tells whether the word is a key in any of the tables, whichever group it belongs to; "Host" is
// found although two tables have it. The top group names Connect, Ssh and Sftp are not keys here
// and give false.
bool IsRemoteMountKey(std::string_view word) {
  const auto in = [&](const Key* keys, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (word == keys[i].name) return true;
    return false;
  };
  if (word == "Proxy" || word == "AuthMethod" || in(kConnectKeys, std::size(kConnectKeys)) ||
      in(kProxyKeys, std::size(kProxyKeys)) || in(kSshKeys, std::size(kSshKeys)) || in(kSftpKeys, std::size(kSftpKeys)))
    return true;
  for (const Method& m : Methods())
    if (in(m.keys.data(), m.keys.size())) return true;
  return false;
}

// Groups are checked in the order they appear and the first mistake ends the check. Connect and
// Sftp may be absent; Ssh may not. On success error is left untouched, but line, when given, is
// still written.
bool CheckRemoteMountSettings(const SettingNode& mount, const std::string& where, std::string& error, size_t* line) {
  Checker check(where, error, line);
  check.At(mount);
  const SettingNode* ssh = nullptr;
  for (const SettingNode& g : mount.children) {
    if (g.name == "Connect") {
      if (!check.ConnectGroup(g)) return false;
    } else if (g.name == "Ssh") {
      ssh = &g;
      if (!check.SshGroup("Ssh", g)) return false;
    } else if (g.name == "Sftp") {
      if (!check.Keys("Sftp", g, kSftpKeys, sizeof kSftpKeys / sizeof kSftpKeys[0])) return false;
    }
  }
  // The loop moved the line into the last group checked; a missing Ssh group has no line of its
  // own, so the mount's is reported.
  check.At(mount);
  if (!ssh) return check.Fail("the Ssh group is missing; a StrellKroSftp mount needs Ssh with Host at least");
  return true;
}

}  // namespace kro_host
