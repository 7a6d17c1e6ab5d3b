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
// Until a server is proven, a REALPATH answer counts only where it is the
// path as written with no link on the way; a server shown to answer a
// link as written resolves nothing: every link on a path refuses.
#pragma once

#include <cstdint>

#include "base/SeqPtr.h"

class KroSftpServerWays {
 public:
  enum class Links : uint8_t { Unproven, Resolved, Unresolved };
  // What a link's answers show: (folderAnswer: the REALPATH answer for the
  // link's folder; text: its READLINK text; linkAnswer: the REALPATH
  // answer for the link itself; name: the link's own name).
  enum class Proof : uint8_t { Resolves, AnswersAsWritten, Nothing };
  static Proof Judge(SeqPtr<WCHAR> folderAnswer, SeqPtr<WCHAR> name, SeqPtr<WCHAR> text, SeqPtr<WCHAR> linkAnswer);

  // A new session: nothing proven.
  void Reset() {
    m_links = Links::Unproven;
    m_facedBelowRoot = false;
    m_toldNothing = 0;
  }
  // A link at the top of the server, met at the session's start.
  void StartLink(Proof p);
  // A link met below the root path while one still has to face the proof
  // (AwaitsLinkBelowRoot).
  void LinkBelowRoot(Proof p);

  Links links() const { return m_links; }
  bool ResolvesLinks() const { return m_links == Links::Resolved; }
  // Whether the next link met below the root path faces the proof.
  bool AwaitsLinkBelowRoot() const { return !m_facedBelowRoot && m_links != Links::Unresolved; }

 private:
  Links m_links = Links::Unproven;
  bool m_facedBelowRoot = false;
  int m_toldNothing = 0;  // links below the root that told nothing
};
