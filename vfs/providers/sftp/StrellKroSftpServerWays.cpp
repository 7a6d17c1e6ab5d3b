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

KroSftpServerWays::Knows KroSftpServerWays::Next(Knows k, From from, Proof p) {
  // A server shown to resolve nothing stays so.
  if (k.links == Links::Unresolved) return k;
  const Links shown = p == Proof::Resolves ? Links::Resolved : Links::Unresolved;
  switch (from) {
    case From::StartLink:
      // A text that composes to its answer counts once the answer is
      // looked at; one answered as written shows a server that resolves
      // nothing.
      if (p == Proof::Resolves) {
        ++k.looks;
        if (k.links == Links::Unproven) k.links = Links::Looking;
      } else if (p != Proof::Nothing) {
        k.links = Links::Unresolved;
      }
      break;
    case From::StartLook:
      if (k.looks) --k.looks;
      if (p != Proof::Nothing) k.links = shown;
      // The last look told nothing (a name of the answer the server would
      // not show, or not there): nothing is proven.
      else if (k.links == Links::Looking && k.looks == 0) k.links = Links::Unproven;
      break;
    case From::LinkBelowRoot:
      if (k.facedBelowRoot) break;
      // A link that tells nothing leaves the question to the next one, a
      // few times: then the ways stand as they are (unproven: no link is
      // followed).
      if (p == Proof::Nothing && ++k.toldNothing < kMaxToldNothing) break;
      k.facedBelowRoot = true;
      if (p != Proof::Nothing) k.links = shown;
      break;
  }
  // Nothing is left to look at on a server that resolves nothing.
  if (k.links == Links::Unresolved) k.looks = 0;
  return k;
}
