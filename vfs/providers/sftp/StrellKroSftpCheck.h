// The verdict of one check of a remote mount's path, from a plain record
// of what the server answered (names and statuses), with no request sent
// and no provider: StrellKroSftp_Confine.cpp sends the requests, fills the
// record and acts on the verdict; the rules live here alone.
//
// A check is the REALPATH of its target and, until the session's server
// is proven to resolve links, the LSTAT of each name from below the root
// path down; on a proven server the last name's LSTAT alone where the
// request makes its name (lastOnly), with its folder's REALPATH (Name
// scope). What the verdict reads of them:
// - a lost connection in any reply is the answer;
// - a link the LSTATs show is handed back to face the proof where the
//   session still awaits a link below the root (mayProve), refuses where
//   the server is not proven to resolve links, and counts on a proven one
//   only where the REALPATH answer no longer passes through it;
// - a name of a kind the server does not tell, or a name on the way that
//   is no folder, is not followed;
// - a name a request may make counts only by its folder resolved inside
//   in the same flight; a missing name of a request that makes nothing is
//   served where the folders on the way are folders and no link;
// - an answer is inside where it is the path as written (a server not
//   proven) or lies within the resolved root (a proven one); else outside
//   (proven) or not followed;
// - a check that went out in a proven server's form (no LSTAT of every
//   name) judged once the session's server is no longer taken as proven
//   (its proof did not hold) is not followed: nothing on its way was
//   looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"

// The server's status codes the provider tells apart.
namespace KroSftpCode {
// The connection went ("no connection", "connection lost").
inline bool IsLost(uint32_t code) { return code == 6 || code == 7; }
// A name that is not there ("no such file", or a folder on its way).
inline bool IsMissing(uint32_t code) { return code == 2 || code == 10; }
// An exclusive create refused: the name is there ("already exists", or
// the plain failure of a server of a version without that code), or the
// server makes no file exclusively ("unsupported").
inline bool RefusesNew(uint32_t code) { return code == 11 || code == 4 || code == 8; }
}  // namespace KroSftpCode

namespace KroSftpCheck {

// What a check looks at: the path with its last name followed (Path), the
// path's folder (Folder), or a name a request may make (Name).
enum class Scope : uint8_t { Path, Folder, Name };
// What a check found: the path inside, outside, or no usable resolution.
enum class Verdict : uint8_t { Inside, Outside, Unresolved };

// One reply as the verdict reads it. REALPATH: answer, the first name
// where it is an absolute path of text (empty: none). LSTAT: attrs where
// attributes came, with their type. Either: status where a STATUS reply
// came, with its code.
struct Reply {
  SeqPtr<WCHAR> answer;
  bool attrs = false;
  uint32_t type = 0;
  bool status = false;
  uint32_t code = 0;
};

struct Record {
  // The session's resolved root, the mount's root path as written, and
  // the target checked (the root path, then names below it).
  SeqPtr<WCHAR> resolvedRoot, rootPath, path;
  Scope scope = Scope::Path;
  // The LSTAT of the last name alone went along (a proven server's form).
  bool lastOnly = false;
  // Why the path is refused without asking (empty: it was asked).
  SeqPtr<WCHAR> refused;
  // The target's REALPATH, its folder's (folderAsked: Name scope below
  // the root's own folder), and the LSTATs of names (each name below the
  // root path down, or the last name alone).
  Reply real;
  bool folderAsked = false;
  Reply folder;
  std::vector<Reply> names;
  // The session's ways when judged, on the session the check went out on:
  // the server proven to resolve links (resolves); a link met below the
  // root still faces the proof (mayProve); the check went out in a proven
  // server's form while the server is no longer taken as proven
  // (disproven).
  bool resolves = false;
  bool mayProve = false;
  bool disproven = false;
};

// Which reply's status a failure is.
struct From {
  enum Kind : uint8_t { None, RealPath, Folder, Name };
  Kind kind = None;
  size_t index = 0;  // Name: which of names
};

struct Outcome {
  Verdict verdict = Verdict::Inside;
  // The last name is not there: the REALPATH failed for a missing name, or
  // the last name's LSTAT found nothing.
  bool missing = false;
  // What the server resolved (the path itself where a missing name's
  // folder said inside); empty where it resolved nothing.
  basic_ncstring<WCHAR> resolved;
  // The reply whose status stands behind an Unresolved verdict (a lost
  // connection first); None where none does (a reply without a usable
  // name, a link not resolved).
  From failure;
  // Why an Unresolved verdict, where more can be said than that the path
  // does not resolve.
  SeqPtr<WCHAR> why;
  // The link (an index of names) that must face the proof of the server's
  // ways before the check can be judged; npos: none.
  size_t proveLink = static_cast<size_t>(-1);
};

Outcome Judge(const Record& r);

// A path whose check failed (a REALPATH that found a name missing, or a
// link to nothing), followed name by name on a server proven to resolve
// links, so that what lies beyond a link out cannot change the answer:
// one step reads, for each of the step's names, the REALPATH and the
// READLINK of the path up to it. Walked from `from` (the resolution the
// names start from), a prefix that resolves within the root, or to a
// folder above it on the way in, is passed; one that resolves elsewhere
// is outside. The first that does not resolve decides: a link (its text
// read) is followed in the next step, its text composed onto where its
// folder resolved, with the names after it; a missing name is the
// request's own failure where its folder lies within the root, and lies
// outside otherwise. A lost connection keeps the failure.
struct Beyond {
  enum Kind : uint8_t { Stays, Outside, Follow };
  Kind kind = Stays;
  // Outside: where the walk left the root; Follow: the next step's path.
  basic_ncstring<WCHAR> at;
};
struct Prefix {
  Reply real;
  SeqPtr<WCHAR> text;  // the READLINK text (empty: no link)
};
Beyond JudgeBeyond(SeqPtr<WCHAR> resolvedRoot, SeqPtr<WCHAR> from, const std::vector<SeqPtr<WCHAR>>& names,
                   const std::vector<Prefix>& prefixes);

}  // namespace KroSftpCheck
