// What a remote mount's SFTP session has proven of its server's ways with
// links, decided in this one place and nowhere learnt from a difference
// between names.
//
// A server resolves links where a link's READLINK text, composed onto its
// folder as the server resolves that folder (one rule: StrellKroSftpPath),
// gives exactly the server's REALPATH answer for the link, and that answer
// is not the link's own path. The proof is asked of the links most servers
// have at a session's start; where none stands (a chroot, another system)
// or where they proved it, the first link met below the root path faces
// the same proof, and its verdict is final for the session: a server that
// resolved the links at the top and answers one below the root as written
// (a relay) resolves nothing. A link whose answer neither proves it nor
// passes through the link (a chain of links, where the text leads to
// another) tells nothing, and is not followed; after a few such links the
// question is closed as it stands (a listing of many chains costs a round
// trip for each at most that often).
//
// An answer that composes right is looked at before it counts: the LSTAT
// of each of its names must find a name there that is no link (a server
// that resolves a link one step only answers with a link, and resolves
// nothing; a look that tells nothing, a name the server does not show,
// proves nothing). A text that composes elsewhere, onto a link there, is the step
// of a chain: its READLINK text, composed onto that link's folder (whose
// names the LSTATs found no link), is the next step, looked at the same
// way, a few steps at most; a chain whose last step is the answer proves
// as one link does.
//
// Until a server is proven, a REALPATH answer counts only where it is the
// path as written with no link on the way; a server shown to answer a
// link as written, or with a link, resolves nothing: every link on a path
// refuses. While the start's answers are looked at, checks go out in a
// proven server's form, the looks in their flight; a check so sent whose
// proof did not hold goes out again as for an unproven server.
//
// What a session knows is one small state (Knows), and each answer moves
// it by one rule (Next): the provider sends, awaits and asks it.
#pragma once

#include <cstdint>

#include <vector>

#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"

class KroSftpServerWays {
 public:
  // What a link's answers show: (folderAnswer: the REALPATH answer for the
  // link's folder; text: its READLINK text; linkAnswer: the REALPATH
  // answer for the link itself; name: the link's own name).
  // Judge's Resolves says the text composes to the answer, still to be
  // looked at (Look); LeavesALink comes of a look alone.
  enum class Proof : uint8_t { Resolves, AnswersAsWritten, LeavesALink, Nothing };
  static Proof Judge(SeqPtr<WCHAR> folderAnswer, SeqPtr<WCHAR> name, SeqPtr<WCHAR> text, SeqPtr<WCHAR> linkAnswer);
  // Where a link's text leads from its folder's answer, as a path to look
  // at ("/" and the composed names); empty where it composes to nothing,
  // or where the answers tell nothing of a step (an answer that is no
  // absolute path, or the link's own path).
  static basic_ncstring<WCHAR> FirstStep(SeqPtr<WCHAR> folderAnswer, SeqPtr<WCHAR> name, SeqPtr<WCHAR> text,
                                         SeqPtr<WCHAR> linkAnswer);
  // What an LSTAT of one name of a path found.
  enum class Kind : uint8_t { Missing, Link, Other };
  // A look at a step of the proof: `at` (an absolute path), the LSTAT of
  // each of its names from the top (kinds, as many as at's names) and its
  // READLINK text (empty where none). At the link's answer: Resolves where
  // every name is there and no link, LeavesALink where one is a link. At
  // another path whose last name alone is a link: the next step (its text
  // composed onto its folder) in next, Nothing returned. Else Nothing.
  static Proof Look(SeqPtr<WCHAR> linkAnswer, SeqPtr<WCHAR> at, const std::vector<Kind>& kinds, SeqPtr<WCHAR> text,
                    basic_ncstring<WCHAR>& next);
  // The names a look asks for: each name of `at` from the top, as a path
  // of its own (/a, /a/b, ...).
  static std::vector<basic_ncstring<WCHAR>> LookedAt(SeqPtr<WCHAR> at);
  // The most steps a chain is followed.
  static constexpr int kMaxSteps = 8;

  // What a session knows of its server's ways with links. Unproven:
  // nothing yet (every name of a checked path is looked at). Looking: the
  // answers of links at the top of the server composed right, and `looks`
  // of them are still to be looked at (checks go out in a proven server's
  // form meanwhile, the looks in their flight). Resolved, Unresolved: as
  // shown (Unresolved for good: every link on a path refuses).
  enum class Links : uint8_t { Unproven, Looking, Resolved, Unresolved };
  struct Knows {
    Links links = Links::Unproven;
    uint8_t looks = 0;
    // The first link met below the root path faced the proof (or a few
    // told nothing: toldNothing).
    bool facedBelowRoot = false;
    uint8_t toldNothing = 0;
    bool operator==(const Knows&) const = default;
  };
  // Where an answer comes from: a link at the top of the server met at the
  // session's start (Judge's proof), the look at such a link's answer
  // (Look's), a link met below the root path while one still has to face
  // the proof (ProveLink's).
  enum class From : uint8_t { StartLink, StartLook, LinkBelowRoot };
  // What the session knows next, given what it knows and an answer.
  static Knows Next(Knows k, From from, Proof p);
  // The most links below the root path that may tell nothing before the
  // question is closed as it stands.
  static constexpr uint8_t kMaxToldNothing = 8;

  // A new session: nothing proven.
  void Reset() { m_knows = Knows(); }
  void Take(From from, Proof p) { m_knows = Next(m_knows, from, p); }

  const Knows& knows() const { return m_knows; }
  Links links() const { return m_knows.links; }
  bool ResolvesLinks() const { return m_knows.links == Links::Resolved; }
  // Whether a check goes out in a proven server's form (no LSTAT of every
  // name): on a proven server, or while its proof's answers are looked at.
  bool SendsProven() const { return ResolvesLinks() || m_knows.links == Links::Looking; }
  // Whether a check that went out in that form (sentProven) goes out again
  // as for an unproven server: the proof did not hold (a look that told
  // nothing, or found a link), and nothing on the check's way was looked
  // at.
  bool SendsAgain(bool sentProven) const { return sentProven && !SendsProven(); }
  // Whether the next link met below the root path faces the proof.
  bool AwaitsLinkBelowRoot() const { return !m_knows.facedBelowRoot && m_knows.links != Links::Unresolved; }

 private:
  Knows m_knows;
};
