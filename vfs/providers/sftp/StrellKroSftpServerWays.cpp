#include "vfs/providers/sftp/StrellKroSftpServerWays.h"

#include "vfs/providers/sftp/StrellKroSftpPath.h"

KroSftpServerWays::Proof KroSftpServerWays::Judge(SeqPtr<WCHAR> folderAnswer, SeqPtr<WCHAR> name, SeqPtr<WCHAR> text,
                                                  SeqPtr<WCHAR> linkAnswer) {
  using namespace KroSftpPath;
  Names folder, own, composed, answer;
  if (!Split(name, own) || own.size() != 1 || Climbs(own)) return Proof::Nothing;
  if (!IsAbsolute(folderAnswer) || !Split(folderAnswer, folder) || Climbs(folder)) return Proof::Nothing;
  if (!IsAbsolute(linkAnswer) || !Split(linkAnswer, answer) || Climbs(answer)) return Proof::Nothing;
  // The link's own path, its folder as the server resolves it.
  folder.push_back(own[0]);
  // An answer that still holds the link's own path (or goes on below it)
  // answered the link as written.
  const bool passes = answer.size() >= folder.size() &&
                      Same(Names(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(folder.size())), folder);
  if (passes) return Proof::AnswersAsWritten;
  if (text.empty() || !Compose(folderAnswer, text, composed)) return Proof::Nothing;
  return Same(composed, answer) && !Same(composed, folder) ? Proof::Resolves : Proof::Nothing;
}

void KroSftpServerWays::StartLink(Proof p) {
  if (m_links == Links::Unresolved) return;
  if (p == Proof::AnswersAsWritten) m_links = Links::Unresolved;
  else if (p == Proof::Resolves) m_links = Links::Resolved;
}

void KroSftpServerWays::LinkBelowRoot(Proof p) {
  if (!AwaitsLinkBelowRoot()) return;
  // A link that tells nothing leaves the question to the next one, a few
  // times: then the ways stand as they are (unproven: no link is followed).
  constexpr int kMaxToldNothing = 8;
  if (p == Proof::Nothing && ++m_toldNothing < kMaxToldNothing) return;
  m_facedBelowRoot = true;
  if (p != Proof::Nothing) m_links = p == Proof::Resolves ? Links::Resolved : Links::Unresolved;
}
