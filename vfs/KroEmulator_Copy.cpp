// StrellKroEmulator: the data-moving compound requests. A rename between
// two mounts and a file copy read the source through its provider and
// write a temporary file beside the destination through the destination's
// provider; only a complete copy is renamed over the destination (and, for
// a rename, the old path removed). A data copy copies a byte range between
// the client's two open handles.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <random>

#include "framework/StrellCtlST.h"
#include "fsproto/FsEnumNames.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroDataCopy.h"
#include "fsproto/QtKroFSetStat.h"
#include "fsproto/QtKroFStat.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroRemove.h"
#include "fsproto/QtKroRename.h"
#include "fsproto/QtKroWrite.h"
#include "platform/NameOps.h"
#include "vfs/KroEmulator.h"
#include "vfs/KroLog.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/KroStatus.h"

namespace {

constexpr uint32_t Code(KroStatusCode c) { return static_cast<uint32_t>(c); }
constexpr uint64_t kAll = ~uint64_t(0);

// What a rename between mounts tells the client of a source that another
// writer changed while it was moved.
constexpr WCHAR kSourceChanged[] =
    u"The file was changed by another writer while it was moved to another mount, and was kept as it now is. "
    u"The new name holds a copy only where the copy was complete before the change.";

// Whether the attributes of the open source show the size and modification
// time (to the 100 ns steps they carry) of the file its name held.
bool ShowsTheWrites(const QtKroAttrs& a, const plat::FileMark& m) {
  if ((a.m_validAttrFlags & KroAttrFlag::Size) && a.m_size != static_cast<uint64_t>(m.size)) return false;
  if ((a.m_validAttrFlags & KroAttrFlag::ModifyTime) && a.m_modifyTime != static_cast<uint64_t>(m.mtimeSec))
    return false;
  if ((a.m_validAttrFlags & KroAttrFlag::Subseconds) && a.m_modifyTimeNs / 100 != m.mtimeNsec / 100) return false;
  return true;
}

// A name beside a path, in its directory: hidden, short enough for any file
// system, and not guessable. The copy in progress is made under one beside
// the destination (".tmp"), the source of a rename is moved aside under
// one beside itself (".old").
RefPtrConst<QtStr> TemporaryName(SeqPtr<WCHAR> destination, uint32_t number, const WCHAR* suffix = u".tmp") {
  static std::mt19937_64 random{std::random_device{}()};
  uint64_t dir = destination.size();
  while (dir && destination[dir - 1] != u'/') --dir;
  RefPtr<QtStr> t(new QtStr(SeqPtr<WCHAR>(destination.data(), dir)));
  if (dir == 0) t->append(u"/");
  t->append(u".~kro");
  t->append(ncwstring::FromNumber(number).AsSeq());
  t->append(u"-");
  t->append(ncwstring::FromNumber(random(), 16).AsSeq());
  t->append(suffix);
  return RefPtrConst<QtStr>(t.Get());
}

}  // namespace

uint64_t StrellKroEmulator::CopyLoop(const RefPtrConst<QtBytes>& to, uint64_t readOffset, uint64_t writeOffset,
                                     uint64_t& remaining, const WCHAR* readWhat, const WCHAR* writeWhat) {
  uint64_t total = 0;
  while (remaining != 0) {
    const uint64_t length = std::min(remaining, kMaxRead);
    RefPtr<QtKroResponse> r =
        Exchange(0, KroRequestType::Read, new QtKroRead(m_handles[0], readOffset, static_cast<uint32_t>(length)));
    if (const QtKroData* d = r->m_content.DynCast<QtKroData>(); d && r->m_type == KroResponseType::Data) {
      RefPtrConst<QtBytes> data = d->m_data ? d->m_data : RefPtrConst<QtBytes>(new QtBytes);
      uint64_t n = data->GetData().size();
      // No bytes and no end of file: the source has nothing more to give,
      // and asking again would only get the same answer.
      if (n == 0 && !d->m_endOfFile) break;
      if (n > remaining) {
        n = remaining;
        RefPtr<QtBytes> cut(new QtBytes);
        for (uint64_t i = 0; i < n; ++i) cut->GetWritable().push_back(data->GetData()[i]);
        data = RefPtrConst<QtBytes>(cut.Get());
      }
      if (n) {
        RefPtr<QtKroResponse> w = Exchange(1, KroRequestType::Write, new QtKroWrite(to, writeOffset, data));
        if (const uint32_t code = StatusOf(w.GetRef(), u"Write"); code != 0) Fail(FailedWith(u"Writing to the ", writeWhat, code).AsSeq());
      }
      readOffset += n;
      writeOffset += n;
      total += n;
      if (remaining != kAll) remaining -= n;
      if (d->m_endOfFile) break;
      continue;
    }
    const uint32_t code = StatusOf(r.GetRef(), u"Read");
    if (code == Code(KroStatusCode::Eof)) break;
    Fail(FailedWith(u"Reading the ", readWhat, code).AsSeq());
  }
  return total;
}

void StrellKroEmulator::CopyFiles() {
  const bool rename = m_type == KroRequestType::Rename;
  const QtKroRename* rn = rename ? KroCast<QtKroRename>(m_request.GetRef()) : nullptr;
  const WCHAR* source = SideName(0, true);
  const WCHAR* destination = SideName(1, true);

  m_handles[0] = OpenSide(0, m_paths[0],
                          KroAccessFlag::Read | KroAccessFlag::ReadAttrs | (rename ? KroAccessFlag::Delete : 0),
                          KroOpenFlag::OpenExisting | (rename ? KroOpenFlag::BlockRead | KroOpenFlag::BlockWrite : 0),
                          true);
  // Which file the source's name holds as the copy begins, where its
  // provider can tell: a rename removes the source in the end only where it
  // is still that file, unwritten since (SettleSource).
  const KroFileIdentity* identity =
      rename && m_sides[0].m_fileIdentity && m_sides[0].m_fileIdentity->CanTell() ? m_sides[0].m_fileIdentity.Get()
                                                                                  : nullptr;
  plat::FileMark copied;
  RefPtrConst<QtStr> temp;
  std::exception_ptr error;
  try {
    if (rename && rn->m_reqPathType == KroReqPathType::Directory) Fail(Code(KroStatusCode::ReqPathTypeMismatch));
    if (identity && !identity->MarkOf(m_paths[0]->AsSeq(), &copied))
      Fail(Code(KroStatusCode::OpUnsuccessful), SeqPtr<WCHAR>(kSourceChanged));

    // What is at the destination now. It is never opened for writing: it
    // stays as it is until the complete copy replaces it.
    if (RefPtrConst<QtBytes> there = OpenSide(1, m_paths[1], KroAccessFlag::ReadAttrs, KroOpenFlag::OpenExisting,
                                              false, true)) {
      ExchangeIgnored(1, KroRequestType::Close, new QtKroClose(there));
      ncwstring t(u"The ");
      t.append(destination);
      if (!m_overwrite) {
        t.append(u" already exists.");
        Fail(Code(KroStatusCode::FileAlreadyExists), t.AsSeq());
      }
      if (SameFile(m_native[0] ? m_native[0]->AsSeq() : SeqPtr<WCHAR>(),
                   m_native[1] ? m_native[1]->AsSeq() : SeqPtr<WCHAR>())) {
        t.append(u" is the ");
        t.append(source);
        t.append(u" itself.");
        Fail(Code(KroStatusCode::OpUnsuccessful), t.AsSeq());
      }
    }

    temp = TemporaryName(m_paths[1]->AsSeq(), m_number);
    const bool savedOverwrite = m_overwrite;
    m_overwrite = false;
    // The temporary file is made anew under a name drawn for it: its blocks
    // keep others off it where the file system takes them, and are asked
    // as advisory, so that a provider whose server takes no locks (an SFTP
    // server that states none, and refuses an open that asks for them)
    // makes it without them rather than failing the whole request.
    m_handles[1] = OpenSide(
        1, temp, KroAccessFlag::Write | KroAccessFlag::WriteAttrs,
        KroOpenFlag::CreateNew | KroOpenFlag::BlockRead | KroOpenFlag::BlockWrite | KroOpenFlag::BlockAdvisory, false);
    m_overwrite = savedOverwrite;

    // A rename gives the new file the old one's size first.
    uint64_t remaining = kAll;
    bool sizePreset = false;
    if (rename) {
      RefPtr<QtKroResponse> s =
          Exchange(0, KroRequestType::FStat,
                   new QtKroFStat(m_handles[0], KroAttrFlag::Size | KroAttrFlag::ModifyTime | KroAttrFlag::Subseconds));
      const QtKroAttrs* a = s->m_content.DynCast<QtKroAttrs>();
      // The file opened is the one its name held when looked at: where its
      // size and time say otherwise, another file came under the name in
      // between.
      if (identity && S_ISREG(copied.mode) && (!a || s->m_type != KroResponseType::Attrs || !ShowsTheWrites(*a, copied)))
        Fail(Code(KroStatusCode::OpUnsuccessful), SeqPtr<WCHAR>(kSourceChanged));
      if (a && s->m_type == KroResponseType::Attrs && (a->m_validAttrFlags & KroAttrFlag::Size)) {
        RefPtr<QtKroAttrs> size(new QtKroAttrs);
        size->m_validAttrFlags = KroAttrFlag::Size;
        size->m_size = a->m_size;
        RefPtr<QtKroResponse> set = Exchange(1, KroRequestType::FSetStat,
                                             new QtKroFSetStat(m_handles[1], RefPtrConst<QtKroAttrs>(size.Get())));
        if (StatusOf(set.GetRef(), u"SetStat") == 0) {
          remaining = a->m_size;
          sizePreset = true;
        }
      }
    }

    const uint64_t total = CopyLoop(m_handles[1], 0, 0, remaining, source, destination);

    // The old file ended before the size it had when the copy began.
    if (sizePreset && remaining != 0) {
      RefPtr<QtKroAttrs> size(new QtKroAttrs);
      size->m_validAttrFlags = KroAttrFlag::Size;
      size->m_size = total;
      RefPtr<QtKroResponse> set =
          Exchange(1, KroRequestType::FSetStat, new QtKroFSetStat(m_handles[1], RefPtrConst<QtKroAttrs>(size.Get())));
      if (const uint32_t code = StatusOf(set.GetRef(), u"SetStat"); code != 0)
        Fail(FailedWith(u"Resetting file size of the ", u"new file", code).AsSeq());
    }

    // The modification time travels with the content.
    RefPtr<QtKroResponse> times = Exchange(
        0, KroRequestType::FStat,
        new QtKroFStat(m_handles[0], KroAttrFlag::ModifyTime | (identity ? KroAttrFlag::Size | KroAttrFlag::Subseconds : 0u)));
    const QtKroAttrs* after = times->m_type == KroResponseType::Attrs ? times->m_content.DynCast<QtKroAttrs>() : nullptr;
    // A source written while it was copied, or another file put under its
    // name meanwhile, keeps its newer version, and nothing is put in place
    // (the copy may be torn).
    if (identity) {
      plat::FileMark now;
      if ((S_ISREG(copied.mode) && (!after || !ShowsTheWrites(*after, copied))) ||
          !identity->MarkOf(m_paths[0]->AsSeq(), &now) || !plat::StillTheFileCopied(copied, now))
        Fail(Code(KroStatusCode::OpUnsuccessful), SeqPtr<WCHAR>(kSourceChanged));
    }
    if (const QtKroAttrs* a = after; a && (a->m_validAttrFlags & KroAttrFlag::ModifyTime)) {
      RefPtr<QtKroAttrs> t(new QtKroAttrs);
      t->m_validAttrFlags = a->m_validAttrFlags & (KroAttrFlag::ModifyTime | KroAttrFlag::Subseconds);
      t->m_modifyTime = a->m_modifyTime;
      t->m_modifyTimeNs = a->m_modifyTimeNs;
      ExchangeIgnored(1, KroRequestType::FSetStat, new QtKroFSetStat(m_handles[1], RefPtrConst<QtKroAttrs>(t.Get())));
    }

    CloseSide(0);
    // The new file's close is where its last data is written: it must
    // succeed before the file may replace anything.
    {
      RefPtr<QtKroResponse> c = Exchange(1, KroRequestType::Close, new QtKroClose(m_handles[1]));
      m_handles[1].Reset();
      if (const uint32_t code = StatusOf(c.GetRef(), u"Close"); code != 0)
        Fail(FailedWith(u"Closing the ", destination, code).AsSeq());
    }

    RefPtr<QtKroResponse> moved =
        Exchange(1, KroRequestType::Rename,
                 new QtKroRename(temp, m_paths[1], m_overwrite ? KroRenameFlag::Overwrite : 0u, KroReqPathType::Any));
    if (const uint32_t code = StatusOf(moved.GetRef(), u"Rename"); code != 0) {
      if (code == Code(KroStatusCode::FileAlreadyExists)) {
        ncwstring t(u"The ");
        t.append(destination);
        t.append(u" already exists.");
        Fail(code, t.AsSeq());
      }
      Fail(code, FailedWith(u"Replacing the ", destination, code).AsSeq());
    }
    temp.Reset();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // Nothing of a failed copy stays behind; the destination is untouched.
    // (When the provider is gone these fail too: they are only tried.)
    try {
      CloseSide(0);
      CloseSide(1);
      if (temp) ExchangeIgnored(1, KroRequestType::Remove, new QtKroRemove(temp));
    } catch (...) {
    }
    std::rethrow_exception(error);
  }

  if (!rename) return;
  SettleSource(identity ? &copied : nullptr);
}

void StrellKroEmulator::SettleSource(const plat::FileMark* copied) {
  uint32_t code = 0;
  if (copied) {
    // The source is moved aside under a hidden name beside it and looked
    // at there, through its own provider: removed from there where it is
    // still the file copied, else put back.
    struct Steps : plat::SourceSteps {
      StrellKroEmulator& e;
      const KroFileIdentity& identity;
      RefPtrConst<QtStr> path, hidden;
      uint32_t code = 0;
      Steps(StrellKroEmulator& em, const KroFileIdentity& id, RefPtrConst<QtStr> p, RefPtrConst<QtStr> h)
          : e(em), identity(id), path(std::move(p)), hidden(std::move(h)) {}
      int Errno() const {
        return code == Code(KroStatusCode::NoSuchFile) || code == Code(KroStatusCode::NoSuchPath) ? ENOENT : EACCES;
      }
      int MoveAside() override {
        RefPtr<QtKroResponse> r =
            e.Exchange(0, KroRequestType::Rename, new QtKroRename(path, hidden, 0u, KroReqPathType::Any));
        code = e.StatusOf(r.GetRef(), u"Rename");
        return code == 0 ? 0 : Errno();
      }
      bool LookAside(plat::FileMark* now) override { return identity.MarkOf(hidden->AsSeq(), now); }
      int RemoveAside() override {
        RefPtr<QtKroResponse> r = e.Exchange(0, KroRequestType::Remove, new QtKroRemove(hidden));
        code = e.StatusOf(r.GetRef(), u"Remove");
        return code == 0 ? 0 : Errno();
      }
      void PutBack() override {
        e.ExchangeIgnored(0, KroRequestType::Rename, new QtKroRename(hidden, path, 0u, KroReqPathType::Any));
      }
    } steps(*this, *m_sides[0].m_fileIdentity.Get(), m_paths[0], TemporaryName(m_paths[0]->AsSeq(), m_number, u".old"));
    int err = 0;
    switch (plat::SettleCopiedSource(steps, *copied, &err)) {
      case plat::SourceFate::kRemoved:
      case plat::SourceFate::kGone: return;
      case plat::SourceFate::kChanged: Fail(Code(KroStatusCode::OpUnsuccessful), SeqPtr<WCHAR>(kSourceChanged));
      case plat::SourceFate::kKept: code = steps.code; break;
    }
  } else {
    // A provider that cannot tell which file a name holds: the source is
    // removed by its name.
    RefPtr<QtKroResponse> removed = Exchange(0, KroRequestType::Remove, new QtKroRemove(m_paths[0]));
    code = StatusOf(removed.GetRef(), u"Remove");
    if (code == 0 || code == Code(KroStatusCode::NoSuchFile) || code == Code(KroStatusCode::NoSuchPath)) return;
  }
  // The new file is complete, but the old one is still there: that is no
  // move, and the client is told so.
  m_oldPathNotRemoved = true;
  KroLog log(*this, 32601, u"The old path could not be removed for path rename operation.", 0, 4);
  log.AddParameters();
  log.AddOldPath(m_native[0] ? m_native[0]->AsSeq() : SeqPtr<WCHAR>());
  log.AddResult(code);
  SendOwnLog(log);
  Fail(code, u"The new file was written, but the old file could not be removed.");
}

void StrellKroEmulator::CopyData() {
  const QtKroDataCopy& c = *KroCast<QtKroDataCopy>(m_request.GetRef());
  uint64_t remaining = c.m_readLength ? c.m_readLength : kAll;
  const uint64_t readOffset = c.m_readOffset, writeOffset = c.m_writeOffset;
  // One file on both sides (one handle, or two handles of it): the ranges
  // must not overlap, or the copy would read what it has just written.
  const bool sameHandle = m_sameHandler && m_handles[0] && m_handles[1] &&
                          m_handles[0]->GetData().Equals(m_handles[1]->GetData());
  if (sameHandle || SameFile(m_native[0] ? m_native[0]->AsSeq() : SeqPtr<WCHAR>(),
                             m_native[1] ? m_native[1]->AsSeq() : SeqPtr<WCHAR>())) {
    const uint64_t len = remaining;
    const bool overlap = remaining == kAll || (readOffset >= writeOffset && readOffset <= writeOffset + len - 1) ||
                         (writeOffset >= readOffset && writeOffset <= readOffset + len - 1);
    if (overlap) Fail(Code(KroStatusCode::InvalidParameter), u"The read and write regions are overlapping.");
  }
  CopyLoop(m_handles[1], readOffset, writeOffset, remaining, u"source file", u"destination file");
  m_endedEarly = remaining != 0 && remaining != kAll;
}
