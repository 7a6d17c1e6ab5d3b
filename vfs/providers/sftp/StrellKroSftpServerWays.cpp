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

namespace {

// "/" and the names.
basic_ncstring<WCHAR> Joined(const KroSftpPath::Names& names) {
  basic_ncstring<WCHAR> out;
  for (const SeqPtr<WCHAR>& n : names) {
    out.append(SeqPtr<WCHAR>(u"/"));
    out.append(n);
  }
  if (out.empty()) out.append(SeqPtr<WCHAR>(u"/"));
  return out;
}

}  // namespace

basic_ncstring<WCHAR> KroSftpServerWays::FirstStep(SeqPtr<WCHAR> folderAnswer, SeqPtr<WCHAR> name, SeqPtr<WCHAR> text,
                                                   SeqPtr<WCHAR> linkAnswer) {
  using namespace KroSftpPath;
  // Only where the answers could prove: what Judge reads, short of the
  // text composing to the answer.
  const Proof p = Judge(folderAnswer, name, text, linkAnswer);
  if (p == Proof::AnswersAsWritten) return basic_ncstring<WCHAR>();
  Names folder, own, answer, composed;
  if (!Split(name, own) || own.size() != 1 || Climbs(own) || !IsAbsolute(folderAnswer) ||
      !Split(folderAnswer, folder) || Climbs(folder) || !IsAbsolute(linkAnswer) || !Split(linkAnswer, answer) ||
      Climbs(answer) || text.empty() || !Compose(folderAnswer, text, composed))
    return basic_ncstring<WCHAR>();
  folder.push_back(own[0]);
  if (Same(composed, folder)) return basic_ncstring<WCHAR>();
  // The answer as given where the text composes to it (a drive's form
  // kept), else the composed names.
  return p == Proof::Resolves ? basic_ncstring<WCHAR>(linkAnswer) : Joined(composed);
}

std::vector<basic_ncstring<WCHAR>> KroSftpServerWays::LookedAt(SeqPtr<WCHAR> at) {
  std::vector<basic_ncstring<WCHAR>> out;
  KroSftpPath::Names names;
  if (!KroSftpPath::IsAbsolute(at) || !KroSftpPath::Split(at, names)) return out;
  for (const SeqPtr<WCHAR>& n : names) out.emplace_back(SeqPtr<WCHAR>(at.data(), static_cast<uint64_t>(n.data() - at.data()) + n.size()));
  return out;
}

KroSftpServerWays::Proof KroSftpServerWays::Look(SeqPtr<WCHAR> linkAnswer, SeqPtr<WCHAR> at,
                                                 const std::vector<Kind>& kinds, SeqPtr<WCHAR> text,
                                                 basic_ncstring<WCHAR>& next) {
  using namespace KroSftpPath;
  next.clear();
  Names answer, names;
  if (!IsAbsolute(at) || !Split(at, names) || Climbs(names) || kinds.size() != names.size()) return Proof::Nothing;
  size_t linkAt = names.size();
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] == Kind::Missing) return Proof::Nothing;
    if (kinds[i] == Kind::Link && linkAt == names.size()) linkAt = i;
  }
  if (IsAbsolute(linkAnswer) && Split(linkAnswer, answer) && Same(answer, names))
    return linkAt == names.size() ? Proof::Resolves : Proof::LeavesALink;
  // A step of a chain: the last name alone a link, its text read from its
  // folder (no link on it, as the LSTATs found).
  if (names.empty() || linkAt + 1 != names.size() || text.empty()) return Proof::Nothing;
  Names composed;
  if (!Compose(SeqPtr<WCHAR>(at.data(), static_cast<uint64_t>(names.back().data() - at.data())), text, composed))
    return Proof::Nothing;
  next = Joined(composed);
  return Proof::Nothing;
}

void KroSftpServerWays::StartLink(Proof p) {
  if (m_links == Links::Unresolved) return;
  if (p == Proof::AnswersAsWritten || p == Proof::LeavesALink) m_links = Links::Unresolved;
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
