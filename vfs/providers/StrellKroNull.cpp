/*
 * Answers requests from their type and content alone, with no state kept between them.
 * HandleRequest switches on the type, chooses a fixed status and result text, and passes them to
 * Refuse with a lambda that adds the request's own items to the record. The real-path and
 * native-path queries can instead go through LogSuccess and EchoName. SinglePath serves the types
 * that share one branch because their record holds nothing but a path.
 */
#include "vfs/providers/StrellKroNull.h"

#include "fsproto/QtKroCheckFileName.h"
#include "fsproto/QtKroFileCopy.h"
#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroNativePath.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroReadLink.h"
#include "fsproto/QtKroRealPath.h"
#include "fsproto/QtKroRemove.h"
#include "fsproto/QtKroRename.h"
#include "fsproto/QtKroRmDir.h"
#include "fsproto/QtKroSetStat.h"
#include "fsproto/QtKroSpaceAvail.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroStatvfs.h"
#include "vfs/KroLog.h"
#include "vfs/KroLogTexts.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/KroStatus.h"
#include "vfs/providers/KroFixedAnswers.h"

using namespace KroFixedAnswers;

namespace {

constexpr uint32_t kNoSuchPath = static_cast<uint32_t>(KroStatusCode::NoSuchPath);
constexpr uint32_t kBadHandle = static_cast<uint32_t>(KroStatusCode::InvalidHandle);

// The one path of the requests that name a single path; empty when the
// content is missing or of another class.
SeqPtr<WCHAR> SinglePath(const QtKroRequest& r) {
  // The cases here must match the group in HandleRequest that calls SinglePath; a type added there
  // alone would be logged with an empty path.
  switch (r.m_type) {
    case KroRequestType::OpenDir:
      if (const QtKroOpenDir* c = KroCast<QtKroOpenDir>(r)) return TextOf(c->m_path);
      break;
    case KroRequestType::Remove:
      if (const QtKroRemove* c = KroCast<QtKroRemove>(r)) return TextOf(c->m_fileName);
      break;
    case KroRequestType::MkDir:
      if (const QtKroMkDir* c = KroCast<QtKroMkDir>(r)) return TextOf(c->m_path);
      break;
    case KroRequestType::RmDir:
      if (const QtKroRmDir* c = KroCast<QtKroRmDir>(r)) return TextOf(c->m_path);
      break;
    case KroRequestType::ReadLink:
      if (const QtKroReadLink* c = KroCast<QtKroReadLink>(r)) return TextOf(c->m_path);
      break;
    case KroRequestType::CheckFileName:
      if (const QtKroCheckFileName* c = KroCast<QtKroCheckFileName>(r)) return TextOf(c->m_fileName);
      break;
    case KroRequestType::SpaceAvail:
      if (const QtKroSpaceAvail* c = KroCast<QtKroSpaceAvail>(r)) return TextOf(c->m_path);
      break;
    case KroRequestType::Statvfs:
      if (const QtKroStatvfs* c = KroCast<QtKroStatvfs>(r)) return TextOf(c->m_path);
      break;
    default: break;
  }
  return SeqPtr<WCHAR>();
}

// The answer to the queries that echo a path: the same text, with
// attributes that say nothing.
RefPtr<QtKroName> EchoName(const RefPtrConst<QtStr>& path) {
  // A null path is replaced by the shared empty text, so the name is built from a text even when
  // the request carried none.
  return RefPtr<QtKroName>(
      new QtKroName(path ? path : SharedEmptyText(), RefPtrConst<QtKroAttrs>(new QtKroAttrs)));
}

}  // namespace

RefPtrConst<QtStr> StrellKroNull::GetModuleName() const {
  // Built on the first call and shared by later ones; C++ makes the initialization of a local
  // static happen once, even with several threads.
  static const RefPtrConst<QtStr> name(new QtStr(u"StrellKroNull"));
  return name;
}

bool StrellKroNull::HandleInit(const QtKroInit& init) {
  SendLog(init.m_outLog, false, KroLog(*this, static_cast<uint32_t>(KroLogCode::InitSuccess)));
  return true;
}

void StrellKroNull::HandleRequest(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>&,
                                  uint64_t&) {
  const QtKroRequest& r = request.GetRef();
  switch (r.m_type) {
    case KroRequestType::Open: {
      // The cast gives null when the content is missing or of another class. The refusal still
      // goes out then, with empty texts and zero flags in its record, which is why the uses of c
      // in the lambdas test it first.
      const QtKroOpen* c = KroCast<QtKroOpen>(r);
      return Refuse(*this, r, kNoSuchPath, kPathMissing, [&](KroLog& log) {
        log.AddPath(c ? TextOf(c->m_fileName) : SeqPtr<WCHAR>());
        log.AddOpenFlags(c ? c->m_flags : 0).AddDesiredAccess(c ? c->m_desiredAccess : 0);
      });
    }
    case KroRequestType::Close:
    case KroRequestType::Read:
    case KroRequestType::Write:
    case KroRequestType::ReadDir:
    case KroRequestType::Block:
    case KroRequestType::Unblock:
    case KroRequestType::TextSeek:
    // No handle is ever given out here, as Open and OpenDir are both refused, so whatever handle
    // the request names is invalid and need not be looked at.
    case KroRequestType::FSync: return Refuse(*this, r, kBadHandle, kInvalidHandle);
    case KroRequestType::FStat:
    case KroRequestType::FSetStat:
    case KroRequestType::CheckFileHandle:
    case KroRequestType::FStatvfs:
      // These types also have a by-path counterpart or a by-name check, and the "how" item tells
      // the records apart.
      return Refuse(*this, r, kBadHandle, kInvalidHandle, [](KroLog& log) { log.AddHow(KroLogTexts::kByHandle); });
    case KroRequestType::SetStat: {
      const QtKroSetStat* c = KroCast<QtKroSetStat>(r);
      return Refuse(*this, r, kNoSuchPath, kPathMissing, [&](KroLog& log) {
        log.AddPath(c ? TextOf(c->m_path) : SeqPtr<WCHAR>());
        // Two things can be null here, the content and its attributes; either one gives 0 for the
        // flags.
        log.AddAttrs(c && c->m_attrs ? c->m_attrs->m_validAttrFlags : 0);
      });
    }
    case KroRequestType::OpenDir:
    case KroRequestType::Remove:
    case KroRequestType::MkDir:
    case KroRequestType::RmDir:
    case KroRequestType::ReadLink:
    case KroRequestType::CheckFileName:
    case KroRequestType::SpaceAvail:
    case KroRequestType::Statvfs:
      return Refuse(*this, r, kNoSuchPath, kPathMissing, [&](KroLog& log) { log.AddPath(SinglePath(r)); });
    case KroRequestType::RealPath: {
      const QtKroRealPath* c = KroCast<QtKroRealPath>(r);
      // Taken out before the branch because both outcomes use it: the refusal and the success
      // record run the same items lambda, so their records list the same path and control byte.
      const SeqPtr<WCHAR> path = c ? TextOf(c->m_originalPath) : SeqPtr<WCHAR>();
      const uint32_t control = c ? static_cast<uint32_t>(c->m_controlByte) : 0;
      auto items = [&](KroLog& log) { log.AddPath(path).AddControlByte(control); };
      // StatAlways makes existence a condition, which no path can meet here. Other control values,
      // and a request without content, go on to the echo, so they succeed although nothing exists.
      if (c && c->m_controlByte == KroControlByte::StatAlways) return Refuse(*this, r, kNoSuchPath, kPathMissing, items);
      LogSuccess(*this, r, items);
      return SendNameResponse(r, EchoName(c ? c->m_originalPath : nullptr));
    }
    case KroRequestType::Stat: {
      const QtKroStat* c = KroCast<QtKroStat>(r);
      return Refuse(*this, r, kNoSuchPath, kPathMissing, [&](KroLog& log) {
        log.AddPath(c ? TextOf(c->m_path) : SeqPtr<WCHAR>());
        // Recorded just for a request that asked not to follow links; missing content adds no such
        // item.
        if (c && !c->m_followSymlink) log.AddHow(KroLogTexts::kNoFollow);
        log.AddAttrs(c ? c->m_flags : 0);
      });
    }
    case KroRequestType::Rename: {
      const QtKroRename* c = KroCast<QtKroRename>(r);
      return Refuse(*this, r, kNoSuchPath, kPathMissing, [&](KroLog& log) {
        log.AddOldPath(c ? TextOf(c->m_oldPath) : SeqPtr<WCHAR>());
        log.AddNewPath(c ? TextOf(c->m_newPath) : SeqPtr<WCHAR>());
        log.AddRenFlags(c ? c->m_flags : 0);
      });
    }
    case KroRequestType::Link: {
      const QtKroLink* c = KroCast<QtKroLink>(r);
      return Refuse(*this, r, kNoSuchPath, kPathMissing, [&](KroLog& log) {
        log.AddExistingPath(c ? TextOf(c->m_existingPath) : SeqPtr<WCHAR>());
        log.AddNewLinkPath(c ? TextOf(c->m_newLinkPath) : SeqPtr<WCHAR>());
        // Missing content is logged as a hard link, since the test needs both c and its symlink
        // flag.
        log.AddLinkType(c && c->m_symlink ? KroLogTexts::kSymbolic : KroLogTexts::kHard);
      });
    }
    case KroRequestType::FileCopy: {
      const QtKroFileCopy* c = KroCast<QtKroFileCopy>(r);
      return Refuse(*this, r, kNoSuchPath, kPathMissing, [&](KroLog& log) {
        log.AddSourcePath(c ? TextOf(c->m_srcFileName) : SeqPtr<WCHAR>());
        log.AddDestinationPath(c ? TextOf(c->m_dstFileName) : SeqPtr<WCHAR>());
        log.AddOverwrite(c && c->m_overwrite);
      });
    }
    // This request works on two handles, so it takes the plural text, while the status is the same
    // as for a single bad handle.
    case KroRequestType::DataCopy: return Refuse(*this, r, kBadHandle, kInvalidHandles);
    case KroRequestType::NativePath: {
      const QtKroNativePath* c = KroCast<QtKroNativePath>(r);
      // The mode has to be tested before the path is used: a query by handle is refused like other
      // handle requests, while one by path is echoed back and succeeds.
      if (c && c->m_mode == KroNativePath::FromHandle)
        return Refuse(*this, r, kBadHandle, kInvalidHandle, [](KroLog& log) { log.AddHow(KroLogTexts::kByHandle); });
      const SeqPtr<WCHAR> path = c ? TextOf(c->m_path) : SeqPtr<WCHAR>();
      LogSuccess(*this, r, [&](KroLog& log) { log.AddPath(path); });
      return SendNameResponse(r, EchoName(c ? c->m_path : nullptr));
    }
    // Types without a case above still get a record and an answer through this branch.
    default: return RefuseUnsupported(*this, r);
  }
}
