// StrellKroEmulator ("Emulator#N"): carries out one compound request that
// the provider of a single mount cannot serve by itself: a rename or file
// copy between two mounts, a file copy or data copy that the mount always
// copies through the root, a check-file that the provider does not hash.
//
// The root creates one emulator per such request, links its two request
// out-ports to the providers of the request's two sides (side 0 the source,
// side 1 the destination; both may be the same mount) and delivers the
// request rewritten to the sides' mounts. The emulator does the work with
// primitive requests (NativePath, Open, Read, Write, FStat, FSetStat,
// Close, Remove, Rename) sent one at a time straight to the providers,
// answers the one request, logs it and ends.
//
// A copy never writes into an existing destination: it writes a temporary
// file beside the destination and renames it over the destination only
// when all data arrived, so a failed copy leaves the destination as it was.
// Two sides that are one file (seen through two mounts of one folder) are
// refused. Whatever ends the emulator, its request is answered.
#pragma once

#include <cstdint>

#include "framework/QtVect.h"
#include "framework/quanta/QtEof.h"
#include "fsproto/QtKroNotifyRename.h"
#include "vfs/KroCheckFile.h"
#include "vfs/KroFileIdentity.h"
#include "vfs/StrellKro.h"

class StrellKroEmulator : public StrellKro {
 public:
  struct Side {
    uint32_t m_handlerIdx = 0;
    // Served by the local provider: its native paths are files of this
    // machine, so the emulator can tell whether two of them are one file.
    bool m_local = false;
    // Which file a provider path names, where the provider can tell
    // (KroFileIdentity.h); null elsewhere.
    RefPtrConst<KroFileIdentity> m_fileIdentity;
    RefPtrConst<QtStr> m_moduleName;
    RefPtrConst<QtStr> m_mountPath;
  };

  // An expected failure of the compound request: answered with m_status and
  // logged with m_text (or the status's message when it is empty).
  struct Failure {
    RefPtrConst<QtKroStatus> m_status;
    ncwstring m_text;
  };

  StrellKroEmulator();
  ~StrellKroEmulator() override;

  RefPtrConst<QtStr> GetModuleName() const override;
  RefPtrConst<QtStr> GetMountPath() const override { return nullptr; }
  RefPtrConst<QtStr> GetRootPath() const override { return nullptr; }

  void Run() override;

  // The number of the emulator last created in this process (0 before the first).
  static uint32_t LastNumber();

  Side m_sides[2];
  bool m_winPair = false;
  uint32_t m_number = 0;

  AutoInPort<QtEof> m_inEof;
  AutoInPort<QtKroRequest> m_inRequest;
  AutoOutPort<QtKroLog> m_outRelayLog;
  AutoOutPort<QtKroNotifyRename> m_outNotifyRename;
  AutoOutPort<QtVect<QtKroRequest>> m_outRequests0;
  AutoOutPort<QtVect<QtKroRequest>> m_outRequests1;
  // One branch per side rather than `side ? m_outRequests1 : m_outRequests0`:
  // g++ 12 with -fsanitize=vptr evaluates the check of such a conditional's
  // conversion to the virtual base OutPort once, in the first arm only, and
  // the second arm then reads the base offset through an uninitialised
  // temporary (a false report at best, a wrong port at worst).
  OutPort& RequestPort(uint32_t side) {
    if (side) return m_outRequests1;
    return m_outRequests0;
  }

  // Reads are at most this long (the copy's and the hasher's pieces).
  static constexpr uint64_t kMaxRead = 0x400000;

 protected:
  void OnAnswered(const QtKroRequest& request) override;

 private:
  // One primitive request on a side and its answer; the provider's logs of
  // it go on to the request's log port. A provider that ends without
  // answering is a failure.
  RefPtr<QtKroResponse> Exchange(uint32_t side, KroRequestType type, QuantumS* content);
  // An exchange whose answer does not matter (closes, clean-up removes).
  void ExchangeIgnored(uint32_t side, KroRequestType type, QuantumS* content);
  // A status answer, or the component ends with the protocol-violation
  // text for what ("Write", "SetStat", ...).
  uint32_t StatusOf(const QtKroResponse& r, const WCHAR* what);
  [[noreturn]] void Unexpected(const QtKroResponse& r, const WCHAR* what);

  // The steps of Run.
  void Serve();
  void NativePathsByPath(uint32_t count, uint32_t mode);
  void NativePathsByHandle(uint32_t count);
  // The provider's handle; null only when missingOk and there is no such file.
  RefPtrConst<QtBytes> OpenSide(uint32_t side, const RefPtrConst<QtStr>& path, uint32_t access, uint32_t flags,
                                bool sourceOpen, bool missingOk = false);
  void CloseSide(uint32_t side);
  void CheckFile();
  void CopyFiles();   // Rename and FileCopy
  void CopyData();    // DataCopy
  // Copies from handles[0] to handle on side 1; returns the bytes written.
  // The source of a rename, removed where it is still the file copied
  // (plat::SettleCopiedSource), or kept and the client told.
  void SettleSource(const plat::FileMark* copied);
  uint64_t CopyLoop(const RefPtrConst<QtBytes>& to, uint64_t readOffset, uint64_t writeOffset, uint64_t& remaining,
                    const WCHAR* readWhat, const WCHAR* writeWhat);
  // True when both native paths are files of this machine and name one file.
  bool SameFile(SeqPtr<WCHAR> a, SeqPtr<WCHAR> b) const;
  void ReportSuccess();
  void ReportFailure(const Failure& f);
  void SendOwnLog(const KroLog& log);
  void AddHandlers(KroLog& log) const;
  // "old path"/"source file"/... as the messages name a side.
  const WCHAR* SideName(uint32_t side, bool file) const;

  [[noreturn]] static void Fail(uint32_t code, SeqPtr<WCHAR> text = SeqPtr<WCHAR>(), SeqPtr<WCHAR> logText = SeqPtr<WCHAR>());
  [[noreturn]] static void Fail(SeqPtr<WCHAR> text);
  // "<head><what> failed with <status name>."
  static ncwstring FailedWith(const WCHAR* head, const WCHAR* what, uint32_t code);
  [[noreturn]] void NativePathFailed(uint32_t side, bool named, uint32_t code) const;

  // The request being served and its working values.
  RefPtrConst<QtKroRequest> m_request;
  KroRequestType m_type = KroRequestType::Open;
  RefPtrConst<QtStr> m_paths[2];
  RefPtrConst<QtBytes> m_handles[2];
  RefPtrConst<QtStr> m_native[2];
  bool m_sameHandler = false;
  bool m_overwrite = false;
  bool m_oldPathNotRemoved = false;
  bool m_endedEarly = false;
  bool m_answered = false;
  RefPtrConst<QtStr> m_hashAlg;
};
