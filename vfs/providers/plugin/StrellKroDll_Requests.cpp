// StrellKroDll: each request as the module's C record, and the refusals of
// requests that never reach the module.
#include "fsproto/FsEnumNames.h"
#include "fsproto/QtKroBlock.h"
#include "fsproto/QtKroCheckFileHandle.h"
#include "fsproto/QtKroCheckFileName.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroDataCopy.h"
#include "fsproto/QtKroFSetStat.h"
#include "fsproto/QtKroFStat.h"
#include "fsproto/QtKroFStatvfs.h"
#include "fsproto/QtKroFSync.h"
#include "fsproto/QtKroFileCopy.h"
#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroNativePath.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroReadDir.h"
#include "fsproto/QtKroReadLink.h"
#include "fsproto/QtKroRealPath.h"
#include "fsproto/QtKroRemove.h"
#include "fsproto/QtKroRename.h"
#include "fsproto/QtKroRmDir.h"
#include "fsproto/QtKroSetStat.h"
#include "fsproto/QtKroSpaceAvail.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroStatvfs.h"
#include "fsproto/QtKroTextSeek.h"
#include "fsproto/QtKroUnblock.h"
#include "fsproto/QtKroWrite.h"
#include "vfs/KroLog.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/providers/plugin/StrellKroDll.h"

namespace {

// Both the status that goes back to the client and the code written in the log record come from
// this one constant, so the two cannot disagree in the handle refusals below.
constexpr uint32_t kInvalidHandle = static_cast<uint32_t>(KroStatusCode::InvalidHandle);
const WCHAR kNotByProvider[] = u"The operation is not supported by this provider.";

// A text member as the module sees it: never null.
const KRO_WCHAR* T(const RefPtrConst<QtStr>& s) { return s ? s->c_str() : u""; }

// A handle member decoded; false when the bytes do not decode.
bool H(const RefPtrConst<QtBytes>& bytes, uint64_t& number) {
  // A request without a handle member is decoded as an empty byte sequence, which gives number 0
  // and counts as readable. So a missing handle reaches the module as handle 0 and is not refused
  // here.
  return StrellKroDll::HandleBytesToNumber(bytes ? bytes->GetData() : SeqPtr<unsigned char>(), number);
}

// Attributes as the module sees them; a request without any (the message
// model allows it) passes a record with nothing valid.
const QtKroAttrs* A(const RefPtrConst<QtKroAttrs>& attrs) {
  // The empty record is built once and kept for the life of the process, because the caller gets a
  // raw pointer. For attributes that are present, the pointer lives only as long as the request
  // that holds them.
  static const RefPtrConst<QtKroAttrs> kNone(new QtKroAttrs);
  return attrs ? attrs.Get() : kNone.Get();
}

}  // namespace

// --- refusals -------------------------------------------------------------------------------

void StrellKroDll::RefuseInvalidHandle(const QtKroRequest& request, bool byHandle) {
  // The log code is the request type's base code plus 200, so each kind of request keeps its own
  // failure code. RefuseDataCopy and RefuseOldVersion use the same offset.
  KroLog log(*this, KroLogCodeOfRequest(request) + 200, 4);
  log.AddParameters();
  // The mark is wanted for requests that also exist in a form by path, such as FStat beside Stat.
  // ForwardRequest leaves it off for plain handle requests such as Read, where it would tell
  // nothing.
  if (byHandle) log.AddHow(u"ByHandle");
  log.AddStatusCode(kInvalidHandle);
  log.AddResult(kInvalidHandle);
  SendLog(request, log);
  SendStatus(request, kInvalidHandle);
}

// A copy carries two handles, so the log text has to say which of them failed. At least one flag
// must be true: with both false the text would blame the write handle.
void StrellKroDll::RefuseDataCopy(const QtKroRequest& request, bool readBad, bool writeBad) {
  KroLog log(*this, KroLogCodeOfRequest(request) + 200, 3);
  log.AddParameters();
  log.AddStatusCode(kInvalidHandle);
  log.AddResultText(readBad && writeBad ? u"The read and write handles are invalid."
                    : readBad           ? u"The read handle is invalid."
                                        : u"The write handle is invalid.");
  SendLog(request, log);
  SendStatus(request, kInvalidHandle);
}

// Answers requests that exist only from module version 2 on: FSync, Statvfs and FStatvfs. The
// client gets the text as well as the code, and the text is the same one that the log record
// holds.
void StrellKroDll::RefuseOldVersion(const QtKroRequest& request, SeqPtr<WCHAR> path, bool byHandle) {
  const uint32_t code = static_cast<uint32_t>(KroStatusCode::OpUnsuccessful);
  KroLog log(*this, KroLogCodeOfRequest(request) + 200, 4);
  log.AddParameters();
  // Statvfs is the one caller with a path to show; the two handle requests pass an empty one,
  // which would otherwise appear as an empty path in the record.
  if (request.m_type == KroRequestType::Statvfs) log.AddPath(path);
  if (byHandle) log.AddHow(u"ByHandle");
  log.AddStatusCode(code);
  log.AddResultText(kNotByProvider);
  SendLog(request, log);
  SendStatusWithText(request, code, kNotByProvider);
}

// Reached for a type the switch in ForwardRequest does not list, and also for a listed type whose
// message object turns out to be of another class. The record uses the general OtherFailure code
// and names the type as a parameter.
void StrellKroDll::RefuseUnsupported(const QtKroRequest& request) {
  const uint32_t code = static_cast<uint32_t>(KroStatusCode::OpUnsupported);
  KroLog log(*this, static_cast<uint32_t>(KroLogCode::OtherFailure), 4);
  log.AddParameters();
  log.AddStr(u"request", KroRequestTypeName(static_cast<uint32_t>(request.m_type)).AsSeq(), 0);
  log.AddStatusCode(code);
  log.AddResultText(u"Unsupported request received.");
  SendLog(request, log);
  SendStatus(request, code);
}

// Refuses to set attributes through the handle of a directory that the mount's name filters block.
// UpdateHandleMap took that decision when the directory was opened; ForwardRequest only reads the
// stored flag.
void StrellKroDll::RefuseBlockedDirectory(const QtKroRequest& request, uint32_t attrFlags, SeqPtr<WCHAR> path) {
  const uint32_t code = static_cast<uint32_t>(KroStatusCode::PermissionDenied);
  // The record goes out under the root's name and not under this component's, which is why module
  // name and mount path are added as parameters further down: without them it would not tell which
  // mount refused.
  KroLog log(RefPtrConst<QtStr>(new QtStr(u"StrellKroRoot")), nullptr, nullptr, 25200, 10);
  log.AddParameters();
  log.AddPath(path);
  log.AddHow(u"ByHandle");
  log.AddAttrs(attrFlags);
  log.AddStatusCode(code);
  log.AddHandler();
  log.AddModuleName(m_shared->moduleName->AsSeq());
  log.AddMountPath(m_shared->mountPath ? m_shared->mountPath->AsSeq() : SeqPtr<WCHAR>());
  log.AddResultText(u"The specified directory is blocked on this handler.");
  SendLog(request, log);
  SendStatus(request, code);
}

// --- forwarding -------------------------------------------------------------------------------

void StrellKroDll::HandleRequest(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>&, uint64_t&) {
  SweepAnswered();
  // The slot ties the request to its answered flag. It is reference counted because it can outlive
  // this call: a module may return first and answer later.
  RefPtr<RequestSlot> slot(new RequestSlot(request));
  // Phase and slot must both be set before the module is called. SendResponse rejects any phase
  // but Request, and SendModuleLog takes the base of its log codes from the request in the slot.
  m_main.phase = Phase::Request;
  m_main.slot = slot;
  ForwardRequest(request.GetRef());
  // From here on the main context has no current request, so a late SendResponse through it fails
  // with "no outstanding request" and cannot answer the wrong one.
  m_main.slot.Reset();
  // A request answered during the call needs no more tracking. Any other slot is kept in m_open
  // until its answer comes. The flag is read atomically because the answer may be given on one of
  // the module's own threads.
  if (!slot->answered.load()) m_open.push_back(std::move(slot));
  if (m_failure != Failure::None) {
    // The mount ends with the failure; the module still gets its
    // HandleKroDestroy, which the provider base calls only for failures of
    // its own kind.
    const Failure kind = m_failure;
    // Kind and error are both saved, since callbacks made during DestroyModule may record a
    // failure of their own. Putting the saved pair back afterwards makes the first failure the one
    // that RethrowFailure sees.
    RefPtr<QtError> error = m_failureError;
    m_failure = Failure::None;
    DestroyModule();
    m_failure = kind;
    m_failureError = error;
  }
  RethrowFailure();
}

// Fills the C record that belongs to the request type, then either refuses the request or calls
// the module once. The cases only set known, handleOk and byHandle; the checks after the switch
// turn these into the common refusals. Cases that need a refusal of their own send it and return
// at once.
void StrellKroDll::ForwardRequest(const QtKroRequest& r) {
  // Refusals answer the request here; the slot notes that it is answered.
  auto refused = [&] { m_main.slot->answered.store(true); };
  const bool v2 = m_shared->moduleVersion >= 2;
  // One record is in use per request, so they share storage. The union lives on this stack frame:
  // the module may read the record only until m_request returns and has to copy what it needs for
  // a later answer.
  union Records {
    KRO_Open open;
    KRO_Close close;
    KRO_Read read;
    KRO_Write write;
    KRO_FStat fstat;
    KRO_SetStat setstat;
    KRO_FSetStat fsetstat;
    KRO_OpenDir opendir;
    KRO_ReadDir readdir;
    KRO_Remove remove;
    KRO_MkDir mkdir;
    KRO_RmDir rmdir;
    KRO_RealPath realpath;
    KRO_Stat stat;
    KRO_Rename rename;
    KRO_ReadLink readlink;
    KRO_Link link;
    KRO_Block block;
    KRO_Unblock unblock;
    KRO_TextSeek textseek;
    KRO_CheckFileHandle cfh;
    KRO_CheckFileName cfn;
    KRO_SpaceAvail space;
    KRO_FileCopy filecopy;
    KRO_DataCopy datacopy;
    KRO_NativePath native;
    KRO_FSync fsync;
    KRO_Statvfs statvfs;
    KRO_FStatvfs fstatvfs;
  } rec;
  // Members that a case does not set must read as zero or null. A NativePath by path relies on
  // this for byHandle 0, and one by handle for a null path.
  memset(&rec, 0, sizeof rec);
  bool known = true;
  bool handleOk = true;
  bool byHandle = false;

  switch (r.m_type) {
    case KroRequestType::Open:
      if (const QtKroOpen* c = KroCast<QtKroOpen>(r)) {
        rec.open.fileName = T(c->m_fileName);
        rec.open.desiredAccess = c->m_desiredAccess;
        rec.open.flags = c->m_flags;
        // The ACE array that attrs points to is stored in m_aces, not in the record. The buffer
        // must stay unchanged until the module returns; one buffer is enough because no request
        // carries two sets of attributes.
        rec.open.attrs = AttrsToModule(A(c->m_attrs), m_aces);
      } else known = false;
      break;
    case KroRequestType::Close:
      if (const QtKroClose* c = KroCast<QtKroClose>(r)) handleOk = H(c->m_handle, rec.close.handle);
      else known = false;
      break;
    case KroRequestType::Read:
      if (const QtKroRead* c = KroCast<QtKroRead>(r)) {
        handleOk = H(c->m_handle, rec.read.handle);
        rec.read.offset = c->m_offset;
        rec.read.length = c->m_length;
      } else known = false;
      break;
    case KroRequestType::Write:
      if (const QtKroWrite* c = KroCast<QtKroWrite>(r)) {
        handleOk = H(c->m_handle, rec.write.handle);
        rec.write.offset = c->m_offset;
        const SeqPtr<unsigned char> data = c->m_data ? c->m_data->GetData() : SeqPtr<unsigned char>();
        // The module's length field has 32 bits. Without the check a write of 0x100000000 bytes
        // would be passed on with dataLength 0 and its data silently lost.
        KRO_ENSURE_TEXT(data.size() <= 0xFFFFFFFFu, "dataLength fits 32 bits", "StrellKroDll::HandleRequest");
        rec.write.dataLength = static_cast<uint32_t>(data.size());
        // The module reads the request's own bytes, without a copy; they stay in place during the
        // call because the slot holds the request.
        rec.write.data = data.data();
      } else known = false;
      break;
    case KroRequestType::FStat:
      byHandle = true;
      if (const QtKroFStat* c = KroCast<QtKroFStat>(r)) {
        handleOk = H(c->m_handle, rec.fstat.handle);
        rec.fstat.flags = c->m_flags;
      } else known = false;
      break;
    case KroRequestType::SetStat:
      if (const QtKroSetStat* c = KroCast<QtKroSetStat>(r)) {
        rec.setstat.path = T(c->m_path);
        rec.setstat.attrs = AttrsToModule(A(c->m_attrs), m_aces);
        rec.setstat.reqPathType = static_cast<uint8_t>(c->m_reqPathType);
      } else known = false;
      break;
    case KroRequestType::FSetStat:
      byHandle = true;
      if (const QtKroFSetStat* c = KroCast<QtKroFSetStat>(r)) {
        handleOk = H(c->m_handle, rec.fsetstat.handle);
        // The directory check needs the decoded number. Undecodable bytes skip it and end in the
        // common invalid handle refusal after the switch.
        if (handleOk) {
          bool blocked = false;
          RefPtrConst<QtStr> path;
          {
            // The lock covers only the lookup. The path is taken out as a reference, so the
            // refusal can log and answer without the lock, even if the entry is erased in the
            // meantime.
            CritSecLock lock(m_shared->lock);
            auto it = m_shared->handles.find(rec.fsetstat.handle);
            // A number that the map does not know is not refused here; it goes to the module,
            // which has to judge it.
            if (it != m_shared->handles.end() && it->second.directoryBlocked) {
              blocked = true;
              path = it->second.path;
            }
          }
          if (blocked) {
            RefuseBlockedDirectory(r, A(c->m_attrs)->m_validAttrFlags, path ? path->AsSeq() : SeqPtr<WCHAR>());
            refused();
            return;
          }
          rec.fsetstat.attrs = AttrsToModule(A(c->m_attrs), m_aces);
        }
      } else known = false;
      break;
    case KroRequestType::OpenDir:
      if (const QtKroOpenDir* c = KroCast<QtKroOpenDir>(r)) rec.opendir.path = T(c->m_path);
      else known = false;
      break;
    case KroRequestType::ReadDir:
      if (const QtKroReadDir* c = KroCast<QtKroReadDir>(r)) handleOk = H(c->m_handle, rec.readdir.handle);
      else known = false;
      break;
    case KroRequestType::Remove:
      if (const QtKroRemove* c = KroCast<QtKroRemove>(r)) rec.remove.fileName = T(c->m_fileName);
      else known = false;
      break;
    case KroRequestType::MkDir:
      if (const QtKroMkDir* c = KroCast<QtKroMkDir>(r)) {
        rec.mkdir.path = T(c->m_path);
        rec.mkdir.attrs = AttrsToModule(A(c->m_attrs), m_aces);
      } else known = false;
      break;
    case KroRequestType::RmDir:
      if (const QtKroRmDir* c = KroCast<QtKroRmDir>(r)) rec.rmdir.path = T(c->m_path);
      else known = false;
      break;
    case KroRequestType::RealPath:
      if (const QtKroRealPath* c = KroCast<QtKroRealPath>(r)) {
        rec.realpath.originalPath = T(c->m_originalPath);
        rec.realpath.controlByte = static_cast<uint8_t>(c->m_controlByte);
      } else known = false;
      break;
    case KroRequestType::Stat:
      if (const QtKroStat* c = KroCast<QtKroStat>(r)) {
        rec.stat.path = T(c->m_path);
        rec.stat.flags = c->m_flags;
        rec.stat.followSymlink = c->m_followSymlink ? 1 : 0;
      } else known = false;
      break;
    case KroRequestType::Rename:
      if (const QtKroRename* c = KroCast<QtKroRename>(r)) {
        rec.rename.oldPath = T(c->m_oldPath);
        rec.rename.newPath = T(c->m_newPath);
        rec.rename.flags = c->m_flags;
        rec.rename.reqPathType = static_cast<uint8_t>(c->m_reqPathType);
      } else known = false;
      break;
    case KroRequestType::ReadLink:
      if (const QtKroReadLink* c = KroCast<QtKroReadLink>(r)) rec.readlink.path = T(c->m_path);
      else known = false;
      break;
    case KroRequestType::Link:
      if (const QtKroLink* c = KroCast<QtKroLink>(r)) {
        rec.link.newLinkPath = T(c->m_newLinkPath);
        rec.link.existingPath = T(c->m_existingPath);
        rec.link.symlink = c->m_symlink ? 1 : 0;
        rec.link.reqPathType = static_cast<uint8_t>(c->m_reqPathType);
      } else known = false;
      break;
    case KroRequestType::Block:
      if (const QtKroBlock* c = KroCast<QtKroBlock>(r)) {
        handleOk = H(c->m_handle, rec.block.handle);
        rec.block.offset = c->m_offset;
        rec.block.length = c->m_length;
        rec.block.flags = c->m_flags;
      } else known = false;
      break;
    case KroRequestType::Unblock:
      if (const QtKroUnblock* c = KroCast<QtKroUnblock>(r)) {
        handleOk = H(c->m_handle, rec.unblock.handle);
        rec.unblock.offset = c->m_offset;
        rec.unblock.length = c->m_length;
      } else known = false;
      break;
    case KroRequestType::TextSeek:
      if (const QtKroTextSeek* c = KroCast<QtKroTextSeek>(r)) {
        handleOk = H(c->m_handle, rec.textseek.handle);
        rec.textseek.lineNumber = c->m_lineNumber;
      } else known = false;
      break;
    case KroRequestType::CheckFileHandle:
      byHandle = true;
      if (const QtKroCheckFileHandle* c = KroCast<QtKroCheckFileHandle>(r)) {
        handleOk = H(c->m_handle, rec.cfh.handle);
        rec.cfh.hashAlgList = T(c->m_hashAlgList);
        rec.cfh.startOffset = c->m_startOffset;
        rec.cfh.length = c->m_length;
        rec.cfh.blockSize = c->m_blockSize;
      } else known = false;
      break;
    case KroRequestType::CheckFileName:
      if (const QtKroCheckFileName* c = KroCast<QtKroCheckFileName>(r)) {
        rec.cfn.fileName = T(c->m_fileName);
        rec.cfn.hashAlgList = T(c->m_hashAlgList);
        rec.cfn.startOffset = c->m_startOffset;
        rec.cfn.length = c->m_length;
        rec.cfn.blockSize = c->m_blockSize;
      } else known = false;
      break;
    case KroRequestType::SpaceAvail:
      if (const QtKroSpaceAvail* c = KroCast<QtKroSpaceAvail>(r)) rec.space.path = T(c->m_path);
      else known = false;
      break;
    case KroRequestType::FileCopy:
      if (const QtKroFileCopy* c = KroCast<QtKroFileCopy>(r)) {
        rec.filecopy.srcFileName = T(c->m_srcFileName);
        rec.filecopy.dstFileName = T(c->m_dstFileName);
        rec.filecopy.overwrite = c->m_overwrite ? 1 : 0;
      } else known = false;
      break;
    case KroRequestType::DataCopy:
      if (const QtKroDataCopy* c = KroCast<QtKroDataCopy>(r)) {
        // Both handles are decoded before either result is tested, so that one refusal can report
        // two bad handles. This is also why the case does not use handleOk.
        const bool readOk = H(c->m_readHandle, rec.datacopy.readHandle);
        const bool writeOk = H(c->m_writeHandle, rec.datacopy.writeHandle);
        if (!readOk || !writeOk) {
          RefuseDataCopy(r, !readOk, !writeOk);
          refused();
          return;
        }
        rec.datacopy.readOffset = c->m_readOffset;
        rec.datacopy.readLength = c->m_readLength;
        rec.datacopy.writeOffset = c->m_writeOffset;
      } else known = false;
      break;
    case KroRequestType::NativePath:
      if (const QtKroNativePath* c = KroCast<QtKroNativePath>(r)) {
        // The same request type comes in two forms. Only the one from a handle can fail to decode,
        // and only that one is logged as by handle.
        if (c->m_mode == KroNativePath::FromHandle) {
          byHandle = true;
          rec.native.byHandle = 1;
          handleOk = H(c->m_handle, rec.native.handle);
        } else {
          rec.native.path = T(c->m_path);
        }
      } else known = false;
      break;
    case KroRequestType::FSync:
      if (const QtKroFSync* c = KroCast<QtKroFSync>(r)) {
        handleOk = H(c->m_handle, rec.fsync.handle);
        // A bad handle is reported before a missing feature: if decoding failed, this test is
        // skipped and the request is refused as an invalid handle, whatever the module's version.
        if (handleOk && !v2) {
          RefuseOldVersion(r, SeqPtr<WCHAR>(), false);
          refused();
          return;
        }
      } else known = false;
      break;
    case KroRequestType::Statvfs:
      if (const QtKroStatvfs* c = KroCast<QtKroStatvfs>(r)) {
        if (!v2) {
          RefuseOldVersion(r, c->m_path ? c->m_path->AsSeq() : SeqPtr<WCHAR>(), false);
          refused();
          return;
        }
        rec.statvfs.path = T(c->m_path);
      } else known = false;
      break;
    case KroRequestType::FStatvfs:
      byHandle = true;
      if (const QtKroFStatvfs* c = KroCast<QtKroFStatvfs>(r)) {
        handleOk = H(c->m_handle, rec.fstatvfs.handle);
        if (handleOk && !v2) {
          RefuseOldVersion(r, SeqPtr<WCHAR>(), true);
          refused();
          return;
        }
      } else known = false;
      break;
    default: known = false; break;
  }
  if (!known) {
    RefuseUnsupported(r);
    refused();
    return;
  }
  if (!handleOk) {
    RefuseInvalidHandle(r, byHandle);
    refused();
    return;
  }

  // The type goes out as the plain number of the enum, so the values of KroRequestType are part of
  // the module interface and cannot be renumbered.
  KRO_Request envelope{};
  envelope.type = static_cast<uint32_t>(r.m_type);
  envelope.record = &rec;
  envelope.internal = r.m_internal ? 1 : 0;
  m_inExport = true;
  // The module may call SendResponse on m_main before this returns, which marks the slot as
  // answered, or may return with the request still open.
  m_request(m_mountIndex, &envelope, &m_main);
  m_inExport = false;
  // The entries hold pointers to texts owned by the request, which may be gone soon. They are
  // cleared one by one so that no stale pointer remains, while the buffer keeps its memory for the
  // next request.
  for (KRO_Ace& a : m_aces) a = KRO_Ace{};
}
