// The operations of the blocking SFTP client interface: one object per SFTP
// request, carrying the request the caller built, receiving the reply that
// the SFTP client on the connection thread stores into it, and owning a
// manual-reset event that tells the caller the reply is there.
//
// Op holds the lock, request and reply; the reply kinds (Status, Handle,
// Data, Names, Attrs, ExtendedReply) derive virtually from Op, so that an
// operation class that can be answered in several ways has one Op.
// Operations are created as DoneEvent<T> and shared through counted
// references between the caller, the session's exchange and the SFTP
// client's requests in flight.
#pragma once

#include <cstdint>

#include "base/CritSec.h"
#include "base/RefCountable.h"
#include "base/WaitForManyObjects.h"
#include "base/datavect.h"
#include "framework/QtHandle.h"
#include "framework/Quantum.h"
#include "sftp/messages/QtSftpAttrs.h"
#include "sftp/messages/QtSftpBlock.h"
#include "sftp/messages/QtSftpClose.h"
#include "sftp/messages/QtSftpData.h"
#include "sftp/messages/QtSftpExtended.h"
#include "sftp/messages/QtSftpExtendedReply.h"
#include "sftp/messages/QtSftpFSetStat.h"
#include "sftp/messages/QtSftpFStat.h"
#include "sftp/messages/QtSftpHandle.h"
#include "sftp/messages/QtSftpLStat.h"
#include "sftp/messages/QtSftpLink.h"
#include "sftp/messages/QtSftpMkDir.h"
#include "sftp/messages/QtSftpNames.h"
#include "sftp/messages/QtSftpOpen.h"
#include "sftp/messages/QtSftpOpenDir.h"
#include "sftp/messages/QtSftpRead.h"
#include "sftp/messages/QtSftpReadDir.h"
#include "sftp/messages/QtSftpReadLink.h"
#include "sftp/messages/QtSftpRealPath.h"
#include "sftp/messages/QtSftpRemove.h"
#include "sftp/messages/QtSftpRename.h"
#include "sftp/messages/QtSftpRmDir.h"
#include "sftp/messages/QtSftpSetStat.h"
#include "sftp/messages/QtSftpStat.h"
#include "sftp/messages/QtSftpStatus.h"
#include "sftp/messages/QtSftpSymlink.h"
#include "sftp/messages/QtSftpUnblock.h"
#include "sftp/messages/QtSftpWrite.h"

namespace SshClient {
namespace Sftp {

class Session;

// A manual-reset, unsignalled, unnamed event for an operation; WinApiError
// "CreateEvent()" when it cannot be created.
HANDLE CreateOpEventOrThrow();

// SFTP packet types of the replies.
enum ReplyType : uint32_t {
  kReplyStatus = 101,
  kReplyHandle = 102,
  kReplyData = 103,
  kReplyNames = 104,
  kReplyAttrs = 105,
  kReplyExtended = 201,
};

class Op : public virtual RefCountable {
 public:
  ~Op() override;

  // The done event: Reset before the operation is queued, Signal once the
  // reply is stored. Nothing here; DoneEvent<T> gives them their event.
  virtual void Reset() {}
  virtual void Signal() {}

  // Completes the operation with a status made up locally (type 101).
  // Whoever completes an operation calls Signal after this returns.
  void SetStatusReply(const RefPtr<QtSftpStatus>& status);
  // Stores a reply as the SFTP client received it.
  void SetReply(uint32_t replyType, const RefPtr<QuantumS>& reply);
  // Forgets the reply of an earlier send, so that an operation sent again
  // counts as complete only when its new reply is in.
  void ClearReply();

  // Read by the SFTP client without the lock: the request is set before
  // Send and left alone while the operation is in flight.
  uint32_t GetRequestType() const { return m_requestType; }
  const RefPtr<QuantumS>& GetRequest() const { return m_request; }

  uint32_t GetReplyType() const;
  RefPtr<QuantumS> GetReply() const;
  // The reply has arrived (or was made up).
  bool IsComplete() const;

 protected:
  Op() = default;
  void StoreRequest(uint32_t type, RefPtr<QuantumS> request);
  template <class M>
  RefPtr<M> ReplyAs() const {
    CsLock lock(m_lock);
    return RefPtr<M>(dynamic_cast<M*>(m_reply.Get()));
  }

  mutable CritSec m_lock;
  uint32_t m_requestType = 0;
  RefPtr<QuantumS> m_request;
  uint32_t m_replyType = 0;
  RefPtr<QuantumS> m_reply;
};

// The reply kinds: each gives its message, or null when the reply is of
// another class.
class Status : public virtual Op {
 public:
  RefPtr<QtSftpStatus> GetStatus() const { return ReplyAs<QtSftpStatus>(); }
};
class Handle : public virtual Op {
 public:
  RefPtr<QtSftpHandle> GetHandle() const { return ReplyAs<QtSftpHandle>(); }
};
class Data : public virtual Op {
 public:
  RefPtr<QtSftpData> GetData() const { return ReplyAs<QtSftpData>(); }
};
class Names : public virtual Op {
 public:
  RefPtr<QtSftpNames> GetNames() const { return ReplyAs<QtSftpNames>(); }
};
class Attrs : public virtual Op {
 public:
  RefPtr<QtSftpAttrs> GetAttrs() const { return ReplyAs<QtSftpAttrs>(); }
};

// The reply records of the extended replies the client understands.
struct CheckFileReply {
  basic_ncstring<WCHAR> hashAlgUsed;
  datavect<unsigned char> hashData;
  ~CheckFileReply();
};
struct SpaceAvailReply {
  uint64_t bytesOnDevice = 0;
  uint64_t unusedBytesOnDevice = 0;
  uint64_t bytesAvailableToUser = 0;
  uint64_t unusedBytesAvailableToUser = 0;
  uint32_t bytesPerAllocationUnit = 0;
};
struct StatvfsReply_OpenSsh {
  uint64_t m_bsize = 0, m_frsize = 0, m_blocks = 0, m_bfree = 0, m_bavail = 0, m_files = 0, m_ffree = 0,
           m_favail = 0, m_fsid = 0, m_flag = 0, m_namemax = 0;
};

// OpenSSH's "limits@openssh.com" reply (0: no limit given).
struct LimitsReply_OpenSsh {
  uint64_t maxPacketLength = 0, maxReadLength = 0, maxWriteLength = 0, maxOpenHandles = 0;
};

class ExtendedReply : public virtual Op {
 public:
  RefPtr<QtSftpExtendedReply> GetExtendedReply() const { return ReplyAs<QtSftpExtendedReply>(); }
  bool HasExtendedReply() const;

  // Each decoder fills its record from the extended reply and returns true;
  // false, record untouched, when the reply is of another kind. A body too
  // short for its fields throws DecodeErr naming the field.
  bool GetCheckFileReply(CheckFileReply& out) const;
  bool GetSpaceAvailReply(SpaceAvailReply& out) const;
  bool GetStatvfsReply_OpenSsh(StatvfsReply_OpenSsh& out) const;
  bool GetLimitsReply_OpenSsh(LimitsReply_OpenSsh& out) const;

  // The same decoders over a reply body (for the fuzz target and the
  // decoders above).
  static void DecodeCheckFileReply(SeqPtr<unsigned char> body, CheckFileReply& out);
  static void DecodeSpaceAvailReply(SeqPtr<unsigned char> body, SpaceAvailReply& out);
  static void DecodeStatvfsReply_OpenSsh(SeqPtr<unsigned char> body, StatvfsReply_OpenSsh& out);
  static void DecodeLimitsReply_OpenSsh(SeqPtr<unsigned char> body, LimitsReply_OpenSsh& out);
};

// The operation classes.
class Open : public Status, public Handle {
 public:
  Open() = default;
  explicit Open(const RefPtr<QtSftpOpen>& request) { StoreRequest(3, RefPtr<QuantumS>(request)); }
  void SetRequest(const RefPtr<QtSftpOpen>& request) { StoreRequest(3, RefPtr<QuantumS>(request)); }
};
class Close : public Status {
 public:
  Close() = default;
  explicit Close(const RefPtr<QtSftpClose>& request) { StoreRequest(4, RefPtr<QuantumS>(request)); }
};
class Read : public Status, public Data {
 public:
  void SetRequest(const RefPtr<QtSftpRead>& request) { StoreRequest(5, RefPtr<QuantumS>(request)); }
  RefPtr<QtSftpRead> GetRequest() const;
};
class Write : public Status {
 public:
  void SetRequest(const RefPtr<QtSftpWrite>& request) { StoreRequest(6, RefPtr<QuantumS>(request)); }
};
class LStat : public Status, public Attrs {
 public:
  void SetRequest(const RefPtr<QtSftpLStat>& request) { StoreRequest(7, RefPtr<QuantumS>(request)); }
};
class FStat : public Status, public Attrs {
 public:
  void SetRequest(const RefPtr<QtSftpFStat>& request) { StoreRequest(8, RefPtr<QuantumS>(request)); }
};
class SetStat : public Status {
 public:
  void SetRequest(const RefPtr<QtSftpSetStat>& request) { StoreRequest(9, RefPtr<QuantumS>(request)); }
};
class FSetStat : public Status {
 public:
  void SetRequest(const RefPtr<QtSftpFSetStat>& request) { StoreRequest(10, RefPtr<QuantumS>(request)); }
};
class OpenDir : public Status, public Handle {
 public:
  void SetRequest(const RefPtr<QtSftpOpenDir>& request) { StoreRequest(11, RefPtr<QuantumS>(request)); }
};
class ReadDir : public Status, public Names {
 public:
  void SetRequest(const RefPtr<QtSftpReadDir>& request) { StoreRequest(12, RefPtr<QuantumS>(request)); }
};
class Remove : public Status {
 public:
  void SetRequest(const RefPtr<QtSftpRemove>& request) { StoreRequest(13, RefPtr<QuantumS>(request)); }
};
class MkDir : public Status {
 public:
  void SetRequest(const RefPtr<QtSftpMkDir>& request) { StoreRequest(14, RefPtr<QuantumS>(request)); }
  RefPtr<QtSftpMkDir> GetRequest() const;
};
class RmDir : public Status {
 public:
  void SetRequest(const RefPtr<QtSftpRmDir>& request) { StoreRequest(15, RefPtr<QuantumS>(request)); }
};
class Stat : public Status, public Attrs {
 public:
  void SetRequest(const RefPtr<QtSftpStat>& request) { StoreRequest(17, RefPtr<QuantumS>(request)); }
};
// RENAME: the flags word goes out only where the version carries it (5
// and above).
class Rename : public Status {
 public:
  void SetRequest(const RefPtr<QtSftpRename>& request) { StoreRequest(18, RefPtr<QuantumS>(request)); }
};
class ReadLink : public Status, public Names {
 public:
  void SetRequest(const RefPtr<QtSftpReadLink>& request) { StoreRequest(19, RefPtr<QuantumS>(request)); }
};
class RealPath : public Status, public Names {
 public:
  void SetRequest(const RefPtr<QtSftpRealPath>& request) { StoreRequest(16, RefPtr<QuantumS>(request)); }
};
// Symlink and Link record whether the caller swapped the two paths for the
// server (servers that read them in the opposite order).
class Symlink : public Status {
 public:
  void SetRequest(const RefPtr<QtSftpSymlink>& request, bool swapped = false);
  bool PathsSwapped() const;

 private:
  bool m_swapped = false;
};
class Link : public Status {
 public:
  void SetRequest(const RefPtr<QtSftpLink>& request, bool swapped = false);
  bool PathsSwapped() const;

 private:
  bool m_swapped = false;
};
class Block : public Status {
 public:
  void SetRequest(const RefPtr<QtSftpBlock>& request) { StoreRequest(22, RefPtr<QuantumS>(request)); }
};
class Unblock : public Status {
 public:
  void SetRequest(const RefPtr<QtSftpUnblock>& request) { StoreRequest(23, RefPtr<QuantumS>(request)); }
};
class Extended : public Status, public Handle, public Data, public Names, public Attrs, public ExtendedReply {
 public:
  void SetRequest(const RefPtr<QtSftpExtended>& request) { StoreRequest(200, RefPtr<QuantumS>(request)); }

  // The requests of the extensions the client uses; handles are the bytes
  // the server gave, texts go as UTF-8. Throw EncodeErr naming the field
  // that cannot be encoded.
  static RefPtr<QtSftpExtended> TextSeek(SeqPtr<char> handle, uint64_t lineNumber);
  static RefPtr<QtSftpExtended> CheckFileHandle(SeqPtr<char> handle, SeqPtr<WCHAR> hashAlgList, uint64_t startOffset,
                                                uint64_t length, uint32_t blockSize);
  static RefPtr<QtSftpExtended> CheckFileName(SeqPtr<WCHAR> fileName, SeqPtr<WCHAR> hashAlgList,
                                              uint64_t startOffset, uint64_t length, uint32_t blockSize);
  static RefPtr<QtSftpExtended> SpaceAvail(SeqPtr<WCHAR> path);
  static RefPtr<QtSftpExtended> FileCopy(SeqPtr<WCHAR> srcFileName, SeqPtr<WCHAR> dstFileName, bool overwrite);
  static RefPtr<QtSftpExtended> DataCopy(SeqPtr<char> readHandle, uint64_t readOffset, uint64_t readLength,
                                         SeqPtr<char> writeHandle, uint64_t writeOffset);
  static RefPtr<QtSftpExtended> PosixRename_OpenSsh(SeqPtr<WCHAR> oldPath, SeqPtr<WCHAR> newPath);
  static RefPtr<QtSftpExtended> Statvfs_OpenSsh(SeqPtr<WCHAR> path);
  static RefPtr<QtSftpExtended> FStatvfs_OpenSsh(SeqPtr<char> handle);
  static RefPtr<QtSftpExtended> FSync_OpenSsh(SeqPtr<char> handle);
  static RefPtr<QtSftpExtended> Limits_OpenSsh();
};

// Events of operations that are gone, kept for the next ones: making and
// closing an event costs two system calls per operation. TakeOpEvent gives
// an unsignalled manual-reset event; GiveBackOpEvent takes one that nobody
// else holds or waits on (any thread).
RefPtr<QtHandle> TakeOpEvent();
void GiveBackOpEvent(RefPtr<QtHandle>&& event);

// An operation with its own manual-reset event, created unsignalled; the
// one form in which operations are made. The event goes back for reuse
// with the operation unless it was handed out (GetEvent).
template <class T>
class DoneEvent : public T {
 public:
  template <class... A>
  explicit DoneEvent(A&&... args) : T(static_cast<A&&>(args)...), m_event(TakeOpEvent()) {}
  ~DoneEvent() override {
    if (m_eventShared)
      m_event.Reset();
    else
      GiveBackOpEvent(static_cast<RefPtr<QtHandle>&&>(m_event));
  }

  void Reset() override { ResetEventOrThrow(m_event->Get()); }
  void Signal() override { SetEventOrThrow(m_event->Get()); }

  const RefPtr<QtHandle>& GetEvent() const {
    m_eventShared = true;
    return m_event;
  }
  HANDLE GetEventHandle() const { return m_event->Get(); }

 private:
  RefPtr<QtHandle> m_event;
  mutable bool m_eventShared = false;
};

// Posts the close of the handle that an open returned when the operation
// goes away unused.
class AutoClose {
 public:
  AutoClose();
  AutoClose(const AutoClose&) = delete;
  AutoClose& operator=(const AutoClose&) = delete;
  bool m_closeIssued = false;
  RefPtr<Session> m_session;
  ~AutoClose();
};

template <class T>
class AutoOpenTemplate;

// An open whose handle is closed by itself when the last reference goes:
// a close is posted through m_session without waiting, once. The
// destructor never throws (it may run on the connection thread): a close
// that cannot be posted is dropped and written to the debug output.
template <>
class AutoOpenTemplate<Open> : public Open, public AutoClose {
 public:
  AutoOpenTemplate() = default;
  explicit AutoOpenTemplate(const RefPtr<Session>& session);
  ~AutoOpenTemplate() override;
};

}  // namespace Sftp
}  // namespace SshClient
