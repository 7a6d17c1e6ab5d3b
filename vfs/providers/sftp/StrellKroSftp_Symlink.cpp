// StrellKroSftp: symbolic links made on the server. Servers read the two
// paths of SYMLINK in either order (OpenSSH's sftp-server takes the target
// first, the protocol's drafts the link first), and a request sent in the
// wrong order makes a link elsewhere, named after the target. So the order
// is taken only from what shows it: what the server states in its VERSION
// (gesftpserver's order extensions), the order version 6 defines for LINK,
// or a link made in the folder the link goes to, under two names of that
// folder (a wrong order there makes it under the other one, in the same
// folder), read back and removed. The link made for the client is read
// back in the same flight: where no link with the asked text stands at the
// asked path, the client is told the request failed, and a link that
// stands there with another text is taken back. A server may keep an
// absolute text as the relative one that leads to the same place from
// the link's folder (this system's own does): such a text counts where,
// read from the folder the link stands in by the one rule for a link's
// text, it names the asked path. Some servers
// (ProFTPD's mod_sftp) answer READLINK of a link with a relative text as
// that text composed onto the link's folder as asked: such an answer
// counts as the asked text only on a server shown to do so, by a link
// made with a relative text and moved into a new folder, whose READLINK
// then answers its text composed onto that new folder (a server that
// stored the composed text when it made the link would still answer the
// old folder).
#include <algorithm>
#include <random>

#include "base/PathSyntax.h"
#include "sftp/messages/QtSftpMkDir.h"
#include "sftp/messages/QtSftpRemove.h"
#include "sftp/messages/QtSftpRename.h"
#include "sftp/messages/QtSftpRmDir.h"
#include "sftp/messages/QtSftpSymlink.h"
#include "sftp/messages/SftpEnums.h"
#include "vfs/KroLog.h"
#include "vfs/providers/sftp/StrellKroSftp.h"
#include "vfs/providers/sftp/StrellKroSftpExt.h"
#include "vfs/providers/sftp/StrellKroSftpNames.h"
#include "vfs/providers/sftp/StrellKroSftpPath.h"

using namespace SshClient::Sftp;
using KroSftpExt::LinkOrder;

namespace {

// Records of the order's proof: learnt (every operation), a link made for
// it that could not be removed (a failure's weight: kept at the default
// log level).
constexpr uint32_t kOrderLearntCode = 616;
constexpr uint32_t kProbeLeftCode = 216;
// The record of the proof that READLINK answers relative texts composed.
constexpr uint32_t kComposedLearntCode = 617;
// The record of the proof of what RMDIR, RENAME and REMOVE act on.
constexpr uint32_t kActsLearntCode = 618;
// m_symlinkOrder where the proof showed no order: kept for the session.
constexpr uint8_t kOrderNotShown = 0xFF;

// Whether a READLINK answer is the relative text composed onto the folder
// of link as written (one rule: StrellKroSftpPath): an absolute answer
// with exactly the composed names. An answer that climbs is none.
bool ComposedAs(SeqPtr<WCHAR> answer, SeqPtr<WCHAR> link, SeqPtr<WCHAR> text) {
  if (KroSftpPath::FromTop(text) || answer.size() == 0 || answer[0] != u'/') return false;
  KroSftpPath::Names answered, composed;
  return KroSftpPath::Split(answer, answered) &&
         KroSftpPath::Compose(KroSftpPath::FolderOf(link), text, composed) &&
         KroSftpPath::Same(answered, composed);
}

// A name drawn at random in the folder of link: the folder, "/", prefix,
// sixteen hexadecimal digits.
ncwstring DrawnName(const RefPtr<QtStr>& link, const char16_t* prefix) {
  const WStrPair split = WStrPair::SplitSlashPath(link->AsSeq());
  std::random_device random;
  const uint64_t draw = (static_cast<uint64_t>(random()) << 32) ^ random();
  ncwstring name(split.first.AsSeq());
  name.append(prefix);
  for (int shift = 60; shift >= 0; shift -= 4)
    name.push_back(static_cast<WCHAR>(u"0123456789abcdef"[(draw >> shift) & 15]));
  return name;
}

template <class T, class R>
RefPtr<DoneEvent<T>> OpOf(R* request) {
  RefPtr<DoneEvent<T>> op(new DoneEvent<T>);
  op->SetRequest(RefPtr<R>(request));
  return op;
}

// Whether the server answered op with success.
template <class O>
bool done(const O& op) {
  const RefPtr<QtSftpStatus> st = StrellKroSftp::ReplyStatus(op.GetRef());
  return st && st->m_statusCode == 0;
}

}  // namespace

RefPtr<QtSftpStatus> StrellKroSftp::OrderNotShown() {
  return StatusWith(8, u"The server does not show in which order it reads the two paths of SYMLINK.");
}

RefPtr<QtSftpStatus> StrellKroSftp::ProveSymlinkOrder(const QtKroRequest& request, const RefPtr<QtStr>& link) {
  // Two names in the link's folder, drawn at random: SYMLINK(first,
  // second) makes first -> second where the server reads the link first,
  // second -> first where it reads the target first. Only the link read
  // back with the other name as its text shows the order; it is removed
  // at once.
  const ncwstring base = DrawnName(link, u"/.kro-link-order-");
  ncwstring firstName(base.AsSeq()), secondName(base.AsSeq());
  firstName.append(u"-1");
  secondName.append(u"-2");
  const RefPtr<QtStr> first(new QtStr(firstName.AsSeq())), second(new QtStr(secondName.AsSeq()));
  RefPtr<DoneEvent<Symlink>> make(new DoneEvent<Symlink>);
  make->SetRequest(RefPtr<QtSftpSymlink>(new QtSftpSymlink(first, second)));
  const RefPtr<DoneEvent<ReadLink>> atFirst = NewReadLink(first), atSecond = NewReadLink(second);
  // The folder's check right behind the SYMLINK, as for a link made for
  // the client: a probe made where it does not say inside stands outside
  // (its folder swapped for a link around it); it is logged where it
  // stands, left there (a removal through its path would act on what
  // stands there now), and the request refused.
  Send(RefPtr<Op>(make));
  const PathCheck behind = SendCheck(request, first, Scope::Folder);
  Send(RefPtr<Op>(atFirst));
  Send(RefPtr<Op>(atSecond));
  WaitForOp(request, make.GetRef(), !behind);
  WaitForOp(request, atFirst.GetRef(), false);
  WaitForOp(request, atSecond.GetRef(), false);
  RefPtr<QtSftpStatus> status = ReplyStatus(make.GetRef());
  if (!status) status = UnexpectedReplyStatus();
  const bool linkFirst = FirstName(atFirst.GetRef()).Equals(second->AsSeq());
  const bool targetFirst = FirstName(atSecond.GetRef()).Equals(first->AsSeq());
  const bool shown = linkFirst != targetFirst;
  // Where no READLINK showed the order, the link stands under either name.
  FinishLinkMade(request, shown ? std::vector<RefPtr<QtStr>>{linkFirst ? first : second}
                                : std::vector<RefPtr<QtStr>>{first, second},
                 behind, status->m_statusCode == 0);
  if (status->m_statusCode != 0) return status;
  // What the probe made is removed: the link that showed the order, or,
  // where none did, whatever stands under either name (a REMOVE that
  // finds nothing there leaves nothing behind).
  std::vector<RefPtr<QtStr>> probes;
  if (shown) probes.push_back(linkFirst ? first : second);
  else probes = {first, second};
  std::vector<RefPtr<DoneEvent<Remove>>> removes;
  for (const RefPtr<QtStr>& name : probes) {
    removes.push_back(OpOf<Remove>(new QtSftpRemove(name)));
    Send(RefPtr<Op>(removes.back()));
  }
  for (const auto& remove : removes) WaitForOp(request, remove.GetRef(), false);
  DrainClientLogsFor(request);
  bool noneThere = true;
  for (size_t i = 0; i < probes.size(); ++i) {
    const RefPtr<QtSftpStatus> removed = ReplyStatus(removes[i].GetRef());
    noneThere = noneThere && removed && KroSftpCode::IsMissing(removed->m_statusCode);
    const bool gone =
        removed && (removed->m_statusCode == 0 || (!shown && KroSftpCode::IsMissing(removed->m_statusCode)));
    if (gone) continue;
    LogProbeLeft(request, u"A link made to show the order of SYMLINK's paths could not be removed: left there.",
                 probes[i]->AsSeq(), removed.Get());
  }
  // The server made a link and each REMOVE found no name there: it stands
  // where no check could see it (its folder swapped for a link around the
  // SYMLINK alone, and back before its check behind). A REMOVE refused
  // shows nothing of that (its name is recorded as left above).
  if (!shown && noneThere)
    LogProbeLeft(request,
                 u"A link made to show the order of SYMLINK's paths stands under neither of its names: made "
                 u"elsewhere, left there.",
                 first->AsSeq());
  if (!shown) {
    // Not shown: so it stays for the session (no probe at each request).
    m_symlinkOrder = kOrderNotShown;
    return OrderNotShown();
  }
  const RefPtr<QtStr>& made = probes.front();
  m_symlinkOrder = static_cast<uint8_t>(linkFirst ? LinkOrder::LinkFirst : LinkOrder::TargetFirst);
  KroLog log(*this, LogCodeOf(request) + kOrderLearntCode,
             KroLastingText{u"The order of SYMLINK's paths was shown by a link made and removed."}, 3);
  log.AddParameters().AddPath(made->AsSeq());
  log.AddHow(linkFirst ? SeqPtr<WCHAR>(u"LinkFirst") : SeqPtr<WCHAR>(u"TargetFirst"));
  SendLog(request, log);
  return RefPtr<QtSftpStatus>();
}

RefPtr<DoneEvent<Symlink>> StrellKroSftp::SymlinkOp(const RefPtr<QtStr>& link, const RefPtr<QtStr>& target) const {
  const bool swap = static_cast<LinkOrder>(m_symlinkOrder) == LinkOrder::TargetFirst;
  RefPtr<DoneEvent<Symlink>> op(new DoneEvent<Symlink>);
  op->SetRequest(RefPtr<QtSftpSymlink>(swap ? new QtSftpSymlink(target, link) : new QtSftpSymlink(link, target)),
                 swap);
  return op;
}

void StrellKroSftp::ProveReadLinkComposes(const QtKroRequest& request, const RefPtr<QtStr>& link) {
  // In the link's folder: a new folder, a link beside it with a relative
  // text, moved into it, read there, then both removed; all in one flight
  // (a step that fails makes the ones after it fail, and the removals
  // take what was made). Only an answer composed onto the new folder
  // shows the text kept as it was asked and composed when read.
  const ncwstring base = DrawnName(link, u"/.kro-link-text-");
  ncwstring asideName(base.AsSeq()), movedName(base.AsSeq());
  asideName.append(u"-l");
  movedName.append(u"/l");
  const RefPtr<QtStr> folder(new QtStr(base.AsSeq())), aside(new QtStr(asideName.AsSeq())),
      moved(new QtStr(movedName.AsSeq()));
  const ncwstring drawn(base.c_str() + base.size() - 16);
  const RefPtr<QtStr> text(new QtStr(drawn.AsSeq()));
  const RefPtr<DoneEvent<MkDir>> mkdir =
      OpOf<MkDir>(new QtSftpMkDir(folder, RefPtr<QtSftpAttrs>(new QtSftpAttrs)));
  const RefPtr<DoneEvent<Symlink>> make = SymlinkOp(aside, text);
  const RefPtr<DoneEvent<Rename>> move = RenameOp(aside, moved, 0);
  const RefPtr<DoneEvent<ReadLink>> read = NewReadLink(moved);
  const RefPtr<DoneEvent<Remove>> removeMoved = OpOf<Remove>(new QtSftpRemove(moved));
  const RefPtr<DoneEvent<Remove>> removeAside = OpOf<Remove>(new QtSftpRemove(aside));
  const RefPtr<DoneEvent<RmDir>> rmdir = OpOf<RmDir>(new QtSftpRmDir(folder));
  Send(RefPtr<Op>(mkdir));
  Send(RefPtr<Op>(make));
  Send(RefPtr<Op>(move));
  Send(RefPtr<Op>(read));
  Send(RefPtr<Op>(removeMoved));
  Send(RefPtr<Op>(removeAside));
  Send(RefPtr<Op>(rmdir));
  WaitForOp(request, mkdir.GetRef(), false);
  WaitForOp(request, make.GetRef(), false);
  WaitForOp(request, move.GetRef(), false);
  WaitForOp(request, read.GetRef(), false);
  WaitForOp(request, removeMoved.GetRef(), false);
  WaitForOp(request, removeAside.GetRef(), false);
  WaitForOp(request, rmdir.GetRef(), false);
  DrainClientLogsFor(request);
  m_readLinkComposes = done(move) && ComposedAs(FirstName(read.GetRef()), moved->AsSeq(), text->AsSeq());
  // What this made and could not take away stays, logged at the default
  // level: the link (moved or not) and the folder.
  const bool linkLeft = done(make) && !done(removeMoved) && !done(removeAside);
  const bool folderLeft = done(mkdir) && !done(rmdir);
  if (linkLeft || folderLeft) {
    LogProbeLeft(request,
                 u"What was made to show how the server answers a link's text could not be removed: left there.",
                 folderLeft ? folder->AsSeq() : done(move) ? moved->AsSeq() : aside->AsSeq());
  }
  if (!m_readLinkComposes) return;
  KroLog log(*this, LogCodeOf(request) + kComposedLearntCode,
             KroLastingText{u"The server answers a link's relative text composed onto the link's folder as asked: "
                            u"shown by a link moved into a new folder."},
             3);
  log.AddParameters().AddPath(moved->AsSeq());
  SendLog(request, log);
}

RefPtr<QtSftpStatus> StrellKroSftp::LearnSymlinkOrder(const QtKroRequest& request, const RefPtr<QtStr>& link) {
  if (m_symlinkOrder == kOrderNotShown) return OrderNotShown();
  if (static_cast<LinkOrder>(m_symlinkOrder) != LinkOrder::Unknown) return RefPtr<QtSftpStatus>();
  const int32_t version = m_sftpSession->GetVersion();
  const RefPtr<QtSftpVersion> info = m_sftpSession->GetVersionInfo();
  m_symlinkOrder = static_cast<uint8_t>(
      KroSftpExt::StatedLinkOrder(info.Get(), version < 0 ? 0u : static_cast<uint32_t>(version)));
  // Below version 6 a server that states nothing shows its order by a
  // link made for that; version 6 has its order defined.
  if (static_cast<LinkOrder>(m_symlinkOrder) == LinkOrder::Unknown && version < 6)
    if (RefPtr<QtSftpStatus> failed = ProveSymlinkOrder(request, link)) return failed;
  if (static_cast<LinkOrder>(m_symlinkOrder) == LinkOrder::Unknown)
    return StatusWith(8, u"The server states an order of the two paths of its link request that is not known.");
  return RefPtr<QtSftpStatus>();
}

bool StrellKroSftp::ActsOnLinks(const QtKroRequest& request, const RefPtr<QtStr>& path) {
  if (m_actsOnLinks != 0) return m_actsOnLinks == 1;
  m_actsOnLinks = 2;
  // The links need SYMLINK's order: where it is not shown, neither is this.
  if (LearnSymlinkOrder(request, path)) {
    LogActsOnLinks(request, path, false);
    return false;
  }
  // In the path's folder (inside): a new folder B holding the empty
  // folder t, the folder u with the folder mark in it, and the links l, k
  // and r, each with the text "t". Then, in one flight: RMDIR of l (one
  // that follows it removes t), RENAME of k to m and READLINK of m (acted
  // on, the link moves with its text; followed, t moves), each RENAME the
  // mount sends of u onto m (one that follows m puts u, with mark, in t's
  // place; one that acts on m replaces the link or fails), REMOVE of r
  // (acted on, the link goes; one that follows fails on the folder t),
  // and what stands after: t a folder without mark. Then all of it
  // removed.
  const ncwstring base = DrawnName(path, u"/.kro-link-acts-");
  auto in = [&](const char16_t* name) {
    ncwstring n(base.AsSeq());
    n.append(name);
    return RefPtr<QtStr>(new QtStr(n.AsSeq()));
  };
  const RefPtr<QtStr> folder(new QtStr(base.AsSeq())), t = in(u"/t"), u = in(u"/u"), mark = in(u"/u/mark"),
                                                       l = in(u"/l"), k = in(u"/k"), r = in(u"/r"), m = in(u"/m"),
                                                       tMark = in(u"/t/mark"), mMark = in(u"/m/mark");
  const RefPtr<QtStr> text(new QtStr(SeqPtr<WCHAR>(u"t")));
  auto mkdir = [](const RefPtr<QtStr>& name) {
    return OpOf<MkDir>(new QtSftpMkDir(name, RefPtr<QtSftpAttrs>(new QtSftpAttrs)));
  };
  // Each request with the event its wait takes, in the order sent.
  struct Sent {
    RefPtr<Op> op;
    HANDLE event;
  };
  std::vector<Sent> all;
  auto send = [&](const auto& op) {
    all.push_back(Sent{RefPtr<Op>(op), op->GetEventHandle()});
    Send(RefPtr<Op>(op));
    return all.back().op;
  };
  const std::vector<RefPtr<Op>> made{send(mkdir(folder)),      send(mkdir(t)),           send(mkdir(u)),
                                     send(mkdir(mark)),        send(SymlinkOp(l, text)), send(SymlinkOp(k, text)),
                                     send(SymlinkOp(r, text))};
  send(OpOf<RmDir>(new QtSftpRmDir(l)));
  std::vector<RefPtr<Op>> acted{send(RenameOp(k, m, 0))};
  const RefPtr<DoneEvent<ReadLink>> moved = NewReadLink(m);
  send(moved);
  send(RenameOp(u, m, m_sftpSession->GetRenameFlags() & 1));
  if (m_sftpSession->GetRenameMethod() == 2) {
    RefPtr<DoneEvent<Extended>> posix(new DoneEvent<Extended>);
    posix->SetRequest(Extended::PosixRename_OpenSsh(u->AsSeq(), m->AsSeq()));
    send(posix);
  }
  acted.push_back(send(OpOf<Remove>(new QtSftpRemove(r))));
  const RefPtr<DoneEvent<LStat>> tStands = NewLStat(t), tMarked = NewLStat(tMark);
  send(tStands);
  send(tMarked);
  for (const RefPtr<QtStr>& name : {m, k, l, r}) send(OpOf<Remove>(new QtSftpRemove(name)));
  for (const RefPtr<QtStr>& name : {mark, mMark, tMark, m, u, t}) send(OpOf<RmDir>(new QtSftpRmDir(name)));
  const RefPtr<Op> gone = send(OpOf<RmDir>(new QtSftpRmDir(folder)));
  for (const Sent& sent : all) WaitForOp(LogCodeOf(request), request.m_outLog, sent.op.GetRef(), sent.event, false);
  DrainClientLogsFor(request);
  const RefPtr<QtSftpAttrs> tAttrs = tStands->GetAttrs();
  const bool shown = std::all_of(made.begin(), made.end(), done<RefPtr<Op>>) && std::all_of(acted.begin(), acted.end(), done<RefPtr<Op>>) &&
                     FirstName(moved.GetRef()).Equals(text->AsSeq()) && tAttrs &&
                     tAttrs->m_type == kSftpTypeDirectory && !tMarked->GetAttrs();
  if (done(made.front()) && !done(gone)) {
    LogProbeLeft(request,
                 u"What was made to show what the server's RMDIR, RENAME and REMOVE act on could not be removed: "
                 u"left there.",
                 folder->AsSeq());
  }
  m_actsOnLinks = shown ? 1 : 2;
  LogActsOnLinks(request, folder, shown);
  return shown;
}

void StrellKroSftp::LogActsOnLinks(const QtKroRequest& request, const RefPtr<QtStr>& path, bool shown) {
  DrainClientLogsFor(request);
  KroLog log(*this, LogCodeOf(request) + kActsLearntCode,
             KroLastingText{shown ? u"The server's RMDIR, RENAME and REMOVE act on a link itself: shown by links made "
                                    u"and removed."
                                  : u"The server's RMDIR, RENAME and REMOVE are not shown to act on a link itself: a "
                                    u"name that does not resolve inside is not removed, renamed or replaced."},
             3);
  log.AddParameters().AddPath(path->AsSeq());
  SendLog(request, log);
}

RefPtr<QtSftpStatus> StrellKroSftp::MakeSymlink(const QtKroRequest& request, const RefPtr<QtStr>& link,
                                                const RefPtr<QtStr>& target) {
  if (RefPtr<QtSftpStatus> failed = LearnSymlinkOrder(request, link)) return failed;
  const RefPtr<DoneEvent<Symlink>> op = SymlinkOp(link, target);
  // The link as the server holds it, read right behind the request: only
  // a link answers READLINK, so its answer with the target's text shows
  // that link at the asked path (an LSTAT would not: some servers' follow
  // links).
  // The link's folder is checked once more right behind the request,
  // ahead of the read-back (which goes through the same folder): a link
  // made where that check does not say inside was made outside, through a
  // folder swapped for a link since its check ahead; it is logged where
  // the check saw it, left there, and refused.
  const RefPtr<DoneEvent<ReadLink>> text = NewReadLink(link);
  Send(RefPtr<Op>(op));
  const PathCheck behind = SendCheck(request, link, Scope::Folder);
  Send(RefPtr<Op>(text));
  WaitForOp(request, op.GetRef(), !behind);
  WaitForOp(request, text.GetRef(), false);
  RefPtr<QtSftpStatus> status = ReplyStatus(op.GetRef());
  if (!status) status = UnexpectedReplyStatus();
  const CheckOutcome folder = FinishLinkMade(request, {link}, behind, status->m_statusCode == 0);
  const SeqPtr<WCHAR> stored = FirstName(text.GetRef());
  if (status->m_statusCode != 0 || stored.Equals(target->AsSeq())) return status;
  const RefPtr<QtSftpStatus> looked = ReplyStatus(text.GetRef());
  if (looked && KroSftpCode::IsLost(looked->m_statusCode)) return looked;
  // A relative text answered composed onto the link's folder as asked
  // counts where the server is shown to answer so (once a session).
  if (ComposedAs(stored, link->AsSeq(), target->AsSeq())) {
    if (!m_readLinkComposes) ProveReadLinkComposes(request, link);
    if (m_readLinkComposes) return status;
  }
  if (StoredTextLeadsAsAsked(stored, link, target, folder)) return status;
  if (stored.empty())
    return StatusWith(4, u"The server answered that it made the link, but no link with that text stands at the "
                         u"path asked.");
  // A link stands there with another text: the request's own, taken back.
  // Only the link read back right behind the request is: one with another
  // text by then is another writer's, and goes back under its name.
  const TakenBack back = TakeBack(request, link, RefPtr<QtStr>(), [stored](const ReadLink& read, const LStat&,
                                                                             const CheckOutcome&) {
    return FirstName(read).Equals(stored);
  });
  if (back == TakenBack::Removed)
    return StatusWith(4, u"The server answered that it made the link, but no link with that text stands at the "
                         u"path asked: the link there, with another text, was taken back.");
  if (back == TakenBack::NotTaken)
    return StatusWith(4, u"The server answered that it made the link, but no link with that text stands at the "
                         u"path asked: what stands there now is not the link it made, and stays.");
  LogProbeLeft(request, u"A link the server made with another text than the one asked could not be taken back: left "
                        u"there.",
               link->AsSeq());
  return StatusWith(4, u"The server answered that it made the link, but no link with that text stands at the "
                       u"path asked: the link there, with another text, could not be taken back and is left there.");
}

StrellKroSftp::CheckOutcome StrellKroSftp::FinishLinkMade(const QtKroRequest& request,
                                                          const std::vector<RefPtr<QtStr>>& names,
                                                          const PathCheck& behind, bool made) {
  // Once something was made, its record must not be cut short.
  if (!made) return CheckOutcome();
  const CheckOutcome o = AwaitCheck(request, behind, false);
  if (o.verdict == Verdict::Inside) return o;
  for (const RefPtr<QtStr>& name : names) {
    // Where it stands: the folder the check resolved (none where it did
    // not resolve), and the link's name.
    ncwstring at(o.resolved.AsSeq());
    if (!at.empty()) {
      const SeqPtr<WCHAR> path = name->AsSeq(), folder = KroSftpPath::FolderOf(path);
      at.append(SeqPtr<WCHAR>(path.data() + folder.size(), path.size() - folder.size()));
    }
    LogMadeOutside(request, name->AsSeq(), at.AsSeq(), MadeKind::Link);
  }
  Refuse(request, names.front(), o);
}

bool StrellKroSftp::StoredTextLeadsAsAsked(SeqPtr<WCHAR> stored, const RefPtr<QtStr>& link,
                                           const RefPtr<QtStr>& target, const CheckOutcome& folder) const {
  // Only a relative text kept for a target from the top: a relative
  // target kept so reads the same wherever the tree goes, which no other
  // text does.
  if (stored.empty() || KroSftpPath::FromTop(stored) || !KroSftpPath::FromTop(target->AsSeq())) return false;
  // The names below the root (the whole server where the root path is
  // "/" or none) of the link's folder, as the check behind resolved it
  // (".." climbs from there, as the server's file system does), else as
  // written (the root's own folder, or a mount with nothing outside), and
  // of the target as asked.
  const SeqPtr<WCHAR> rootPath = m_rootPath && !m_rootPath->empty() ? m_rootPath->AsSeq() : SeqPtr<WCHAR>(u"/");
  KroSftpPath::Names from, to, text;
  const SeqPtr<WCHAR> written = KroSftpPath::FolderOf(link->AsSeq());
  const bool resolved =
      folder.resolved.empty()
          ? KroSftpPath::Below(rootPath, written.empty() ? SeqPtr<WCHAR>(u"/") : written, from)
          : KroSftpPath::Below(m_confine.resolvedRoot.AsSeq(), folder.resolved.AsSeq(), from);
  if (!resolved || !KroSftpPath::Below(rootPath, target->AsSeq(), to) || !KroSftpPath::Split(stored, text))
    return false;
  // Read by the one rule for a link's text: ".." only as leading steps,
  // no more than the folder lies below the root, then names. Walked so
  // from the folder, it must name the target.
  if (!KroSftpNames::WalkStaysBeneath(stored, static_cast<int64_t>(from.size()))) return false;
  for (const SeqPtr<WCHAR>& name : text) {
    if (name.Equals(SeqPtr<WCHAR>(u".."))) from.pop_back();
    else from.push_back(name);
  }
  return KroSftpPath::Same(from, to);
}

StrellKroSftp::TakenBack StrellKroSftp::TakeBack(const QtKroRequest& request, const RefPtr<QtStr>& path,
                                                  const RefPtr<QtStr>& to, const TakenJudge& taken) {
  // A server that follows a link would move or remove what it leads to.
  if (!ActsOnLinks(request, path)) return TakenBack::Left;
  const RefPtr<QtStr> aside(new QtStr(DrawnName(path, u"/.kro-link-back-").AsSeq()));
  const RefPtr<DoneEvent<Rename>> move = RenameOp(path, aside, 0);
  const RefPtr<DoneEvent<ReadLink>> read = NewReadLink(aside);
  const RefPtr<DoneEvent<LStat>> kind = NewLStat(aside);
  Send(RefPtr<Op>(move));
  const PathCheck behind = SendCheck(request, aside, Scope::Folder);
  Send(RefPtr<Op>(read));
  Send(RefPtr<Op>(kind));
  WaitForOp(request, move.GetRef(), false);
  WaitForOp(request, read.GetRef(), false);
  WaitForOp(request, kind.GetRef(), false);
  if (!done(move)) return TakenBack::Left;
  const CheckOutcome folder = AwaitCheck(request, behind, false);
  const bool isTaken = folder.verdict == Verdict::Inside && taken(read.GetRef(), kind.GetRef(), folder);
  if (isTaken && to) {
    RefPtr<QtSftpStatus> why;
    if (MoveBackIfFree(request, aside, to, why)) return TakenBack::Moved;
    LogProbeLeft(request,
                 u"A link taken back could not go back under its old name, where something stands (or the move "
                 u"failed): left under the name it was moved aside to.",
                 aside->AsSeq(), why.Get());
    return TakenBack::Aside;
  }
  if (isTaken) {
    const RefPtr<DoneEvent<Remove>> remove = OpOf<Remove>(new QtSftpRemove(aside));
    SendAndWait(request, remove, false);
    if (done(remove)) return TakenBack::Removed;
  }
  RefPtr<QtSftpStatus> why;
  if (!MoveBackIfFree(request, aside, path, why))
    LogProbeLeft(request, u"What was moved aside to be taken back could not be put back under its name: left there.",
                 aside->AsSeq(), why.Get());
  return isTaken ? TakenBack::Left : TakenBack::NotTaken;
}

bool StrellKroSftp::MoveBackIfFree(const QtKroRequest& request, const RefPtr<QtStr>& aside, const RefPtr<QtStr>& name,
                                   RefPtr<QtSftpStatus>& why) {
  // A RENAME is not relied on to refuse a name that is taken: a server
  // that looks at its target with a STAT replaces a link to nothing
  // there. The name is looked at first; what stands there (another
  // writer's, put there since the move aside) stays, and so does what
  // was moved aside. What comes between the look and the RENAME is the
  // server's to refuse or replace.
  const RefPtr<DoneEvent<LStat>> look = NewLStat(name);
  SendAndWait(request, look, false);
  const RefPtr<QtSftpStatus> looked = ReplyStatus(look.GetRef());
  if (look->GetAttrs() || !looked || !KroSftpCode::IsMissing(looked->m_statusCode)) {
    why = looked;
    return false;
  }
  const RefPtr<DoneEvent<Rename>> move = RenameOp(aside, name, 0);
  SendAndWait(request, move, false);
  if (done(move)) return true;
  why = ReplyStatus(move.GetRef());
  return false;
}

RefPtr<DoneEvent<Rename>> StrellKroSftp::RenameOp(const RefPtr<QtStr>& from, const RefPtr<QtStr>& to,
                                                  uint32_t flags) {
  QtSftpRename* rename = new QtSftpRename;
  rename->m_oldPath = from;
  rename->m_newPath = to;
  rename->m_flags = flags;
  return OpOf<Rename>(rename);
}

void StrellKroSftp::LogProbeLeft(const QtKroRequest& request, const char16_t* what, SeqPtr<WCHAR> path,
                                 const QtSftpStatus* status) {
  KroLog log(*this, LogCodeOf(request) + kProbeLeftCode, KroLastingText{what}, 4);
  log.AddParameters().AddPath(path);
  if (status) log.AddSftpStatus(*status);
  SendLeftLog(request, log);
}
