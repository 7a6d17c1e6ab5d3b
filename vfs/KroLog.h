// KroLog: the log record of one file-system operation. A ServiceLog whose
// items begin with a fixed head (the group "kro" with the logging
// component's module name, mount path and root path, the event code and a
// description), followed by what the operation adds: a "parameters" group
// with the request's paths and description, a "handler" group, a "result"
// group that explains a failure, or the figures of a finished transfer or
// listing.
//
// Event codes (KroLogCode): an operation base (a multiple of 1000) plus a
// band: 0-199 success, 200-599 failure, 600-999 in progress.
//
// Records are built and sent by the component that logs, on its own fiber
// (StrellKro::SendLog); a record is never shared.
#pragma once

#include <cstdint>

#include "base/OwnPtr.h"
#include "base/SeqPtr.h"
#include "base/WException.h"
#include "base/basic_ncstring.h"
#include "framework/ServiceLog.h"
#include "framework/quanta/QtNameValueTree.h"
#include "framework/quanta/QtStr.h"
#include "fsproto/QtKroEvAuxInfo.h"
#include "fsproto/QtKroLog.h"
#include "fsproto/QtKroRequest.h"
#include "fsproto/QtKroStatus.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/TransferStats.h"

class StrellKro;
class QtSftpStatus;
class QtSpksStatus;
class QtSshChannelOpenFailure;
namespace SshClient {
class Auth;
class ErrorInfo;
struct ConnectLog;
}  // namespace SshClient

// A log record as a plug-in module hands it over: code, description (may
// be null), items.
struct KroPluginLogItem {
  uint8_t type;  // 0 group, 1 group end, 2 named flag, 3 number, 4 UTC time, 5 boolean, 6 text
  uint8_t flags;
  const WCHAR* name;  // terminated
  uint64_t value;     // number, time, boolean in the low byte, or a terminated wide text
};

struct KroPluginLog {
  uint32_t code;
  const WCHAR* desc;
  uint32_t itemCount;
  const KroPluginLogItem* items;
};

// A description that outlives every record (a fixed text): records take
// it without a copy.
struct KroLastingText {
  SeqPtr<WCHAR> text;
};

class KroLog : public ServiceLog {
 public:
  // Item flags this layer sets.
  static constexpr uint8_t kCopiedName = 0x01;
  static constexpr uint8_t kMultiLine = 0x04;
  static constexpr uint8_t kHead = 0x08;
  static constexpr uint8_t kHexNumber = 0x10;

  // The head with the fixed text of the code; extraItems only reserves room.
  KroLog(RefPtrConst<QtStr> moduleName, RefPtrConst<QtStr> mountPath, RefPtrConst<QtStr> rootPath, uint32_t code,
         uint64_t extraItems = 0);
  // The head with the given description (the fixed text when it is empty).
  // descFlags must fit in a byte.
  KroLog(RefPtrConst<QtStr> moduleName, RefPtrConst<QtStr> mountPath, RefPtrConst<QtStr> rootPath, uint32_t code,
         SeqPtr<WCHAR> desc, uint32_t descFlags, uint64_t extraItems = 0);
  // The three names from the component.
  KroLog(const StrellKro& component, uint32_t code, uint64_t extraItems = 0);
  KroLog(const StrellKro& component, uint32_t code, SeqPtr<WCHAR> desc, uint32_t descFlags, uint64_t extraItems = 0);
  KroLog(const StrellKro& component, uint32_t code, KroLastingText desc, uint64_t extraItems = 0);
  ~KroLog() override;

  uint32_t Code() const { return m_code; }

  // --- ready-made records --------------------------------------------------
  // A plug-in's record: its code (plus codeBase when below 1000), its text
  // or the fixed text, its items with flag 0x01 added.
  static OwnPtr<KroLog> FromPluginLog(RefPtrConst<QtStr> moduleName, RefPtrConst<QtStr> mountPath,
                                      RefPtrConst<QtStr> rootPath, const KroPluginLog& pluginLog, uint32_t codeBase);
  // Success of a request: the code of its type; a "parameters" group with
  // the paths and the request's description when there is anything to put
  // in it (hasParameters tells whether there was).
  static OwnPtr<KroLog> ForRequestSuccess(const StrellKro& component, const KroRequestPaths& paths,
                                          const QtKroRequest& request, uint64_t extraItems = 0,
                                          bool* hasParameters = nullptr);
  // Failure of a request: the code of its type + 200; always "parameters"
  // with the paths, the description and "statusCode".
  static OwnPtr<KroLog> ForRequestFailure(const StrellKro& component, const KroRequestPaths& paths,
                                          const QtKroRequest& request, uint32_t statusCode, uint64_t extraItems = 0);
  // The end of a file handle's activity (90000) and of a directory
  // listing (91000).
  static OwnPtr<KroLog> ForTransferEnd(const StrellKro& component, SeqPtr<WCHAR> path, const TransferStats& stats,
                                       uint32_t endedBy);
  // The same with a path that outlives the record (the handle's own):
  // taken without a copy.
  static OwnPtr<KroLog> ForTransferEnd(const StrellKro& component, KroLastingText path, const TransferStats& stats,
                                       uint32_t endedBy);
  static OwnPtr<KroLog> ForListingEnd(const StrellKro& component, SeqPtr<WCHAR> path, const DirListStats& stats);

  // --- request description ------------------------------------------------
  KroLog& AddRequest(const QtKroRequest& request);
  static uint64_t CountRequestItems(const QtKroRequest& request);
  KroLog& AddRequestPaths(const QtKroRequest& request, const KroRequestPaths& paths);
  // How many items AddRequestPaths writes for these paths.
  static uint64_t CountPathItems(const KroRequestPaths& paths);
  // "settings" (flags 0x04): the tree as indented text, one node a line,
  // with the values of secret keys (passwords, key blobs, passphrases)
  // replaced by their length.
  KroLog& AddSettings(const QtNameValueTree* tree);

  // --- groups and plain items ----------------------------------------------
  KroLog& AddParameters(uint8_t flags = 0);
  KroLog& AddHandler(uint8_t flags = 0);
  KroLog& AddPath(SeqPtr<WCHAR> text, uint8_t flags = 0);
  KroLog& AddOldPath(SeqPtr<WCHAR> text, uint8_t flags = 0);
  KroLog& AddNewPath(SeqPtr<WCHAR> text, uint8_t flags = 0);
  KroLog& AddModuleName(SeqPtr<WCHAR> text, uint8_t flags = 0);
  KroLog& AddMountPath(SeqPtr<WCHAR> text, uint8_t flags = 0);
  KroLog& AddDirectoryType(SeqPtr<WCHAR> text, uint8_t flags = 0);
  KroLog& AddDestinationPath(SeqPtr<WCHAR> text, uint8_t flags = 0);
  KroLog& AddSourcePath(SeqPtr<WCHAR> text, uint8_t flags = 0);
  KroLog& AddReadPath(SeqPtr<WCHAR> text, uint8_t flags = 0);
  KroLog& AddWritePath(SeqPtr<WCHAR> text, uint8_t flags = 0);
  KroLog& AddExistingPath(SeqPtr<WCHAR> text, uint8_t flags = 0);
  KroLog& AddNewLinkPath(SeqPtr<WCHAR> text, uint8_t flags = 0);
  KroLog& AddResolvedPath(SeqPtr<WCHAR> text, uint8_t flags = 0);
  KroLog& AddRemarks(SeqPtr<WCHAR> text, uint8_t flags = 0);
  KroLog& AddPrivilege(SeqPtr<WCHAR> text, uint8_t flags = 0);
  KroLog& AddTimeOrigin(SeqPtr<WCHAR> text, uint8_t flags = 0);
  KroLog& AddCompression(SeqPtr<WCHAR> text, uint8_t flags = 0);
  KroLog& AddEncryption(SeqPtr<WCHAR> text, uint8_t flags = 0);
  KroLog& AddHashAlged(SeqPtr<WCHAR> text, uint8_t flags = 0);
  KroLog& AddHashAlgsProposed(SeqPtr<WCHAR> text, uint8_t flags = 0);
  KroLog& AddHashAlgsSupported(SeqPtr<WCHAR> text, uint8_t flags = 0);
  KroLog& AddHow(SeqPtr<WCHAR> text);
  KroLog& AddLinkType(SeqPtr<WCHAR> text);
  // The names of the buffered I/O bridge's flags, as its owner words them.
  KroLog& AddBridgeFlags(SeqPtr<WCHAR> names);

  KroLog& AddOverwrite(bool value);
  KroLog& AddReachedEof(bool value);
  KroLog& AddBlockSize(uint64_t n);
  KroLog& AddLength(uint64_t n);
  KroLog& AddOffset(uint64_t n, uint8_t flags = 0);
  KroLog& AddReadOffset(uint64_t n);
  KroLog& AddWriteOffset(uint64_t n);
  KroLog& AddEntriesCount(uint64_t n);
  KroLog& AddTimeNs(uint64_t n);
  KroLog& AddTimeS(uint64_t n);
  KroLog& AddAccessTime(uint64_t utc);
  KroLog& AddCreateTime(uint64_t utc);
  KroLog& AddModifyTime(uint64_t utc);
  KroLog& AddCTime(uint64_t utc);

  // Named values: the name, or the number when the value has none.
  KroLog& AddControlByte(uint32_t v);
  KroLog& AddFileType(uint32_t v);  // a number without a name gets flags 0x10
  KroLog& AddRequestType(uint32_t v);
  KroLog& AddStatusCode(uint32_t v);

  // Flag sets as the names of their set bits.
  KroLog& AddAttrs(uint32_t validFlags);
  KroLog& AddAttrsReturned(uint32_t validFlags);
  KroLog& AddAttrsApplied(uint32_t validFlags);
  KroLog& AddAttrsIgnored(uint32_t validFlags);
  KroLog& AddAttrBits(uint32_t bits);
  KroLog& AddAttrBitsApplied(uint32_t bits);
  KroLog& AddAttrBitsNew(uint32_t bits);
  KroLog& AddExtAttrs(uint32_t flags);
  KroLog& AddDesiredAccess(uint32_t mask);
  KroLog& AddOpenFlags(uint32_t flags);
  KroLog& AddBlockFlags(uint32_t flags);
  KroLog& AddRenFlags(uint32_t flags);

  // --- result groups -------------------------------------------------------
  // "result", "type" "Exception" and, when not empty, "message".
  KroLog& AddResultText(SeqPtr<WCHAR> text);
  // AddResultText with the English message of a result code.
  KroLog& AddResult(uint32_t code);
  KroLog& AddResultGroup(uint8_t flags = 0);
  // A system error under "result" ("type", "operation", "code", "message",
  // "extendedInfo").
  KroLog& AddResultError(const SystemError& error);
  // A status of the file-system protocol or of an SFTP server; the message
  // is cleaned up for the log.
  KroLog& AddKroStatus(const QtKroStatus& status);
  KroLog& AddSftpStatus(const QtSftpStatus& status);
  // Details the event handler attached to a response.
  KroLog& AddEvAuxInfo(const QtKroEvAuxInfo& auxInfo);

  // --- the SSH client of a remote-SFTP mount (KroLogSshClient.cpp) ---------
  // A public-key subsystem status and a refused channel open, as result
  // groups.
  KroLog& AddSpksStatus(const QtSpksStatus& status);
  KroLog& AddChannelOpenFailure(const QtSshChannelOpenFailure& failure);
  // The client's error, by its kind, as "result"; nothing for an empty one.
  KroLog& AddClientError(const SshClient::ErrorInfo& error);
  // How many items AddClientError writes at most.
  static uint64_t ClientErrorItemCount(const SshClient::ErrorInfo& error);
  // "serverAddress"; when a proxy is used also "proxyType", "proxyAddress".
  KroLog& AddServerAddress(const SshClient::ConnectLog& event);
  // "authType"; for a public key also "signature", "keyStore", "keyIndex".
  // Nothing for a null method.
  KroLog& AddClientAuthMethod(const SshClient::Auth* auth);

  // The record as a quantum: its code, its encoding and the internal flag.
  RefPtr<QtKroLog> MakeQuantum(bool internal) const;

 private:
  // The head; a description that is empty or lasting is not copied.
  void AddHead(SeqPtr<WCHAR> desc, uint8_t descFlags, bool lastingDesc);
  static OwnPtr<KroLog> TransferEnd(const StrellKro& component, SeqPtr<WCHAR> path, bool lastingPath,
                                    const TransferStats& stats, uint32_t endedBy);
  KroLog& Text(SeqPtr<WCHAR> name, SeqPtr<WCHAR> text, uint8_t flags = 0);
  // A fixed text (a name from a table, a constant): not copied.
  KroLog& Fixed(SeqPtr<WCHAR> name, SeqPtr<WCHAR> text);
  // A text made for this record: its block is taken over.
  KroLog& Made(SeqPtr<WCHAR> name, ncwstring&& text);
  KroLog& Named(SeqPtr<WCHAR> name, SeqPtr<WCHAR> valueName, uint32_t v, uint8_t numFlags = 0);
  KroLog& CodeItem(SeqPtr<WCHAR> valueName, uint64_t code);
  KroLog& CleanMessage(SeqPtr<WCHAR> message);

  uint32_t m_code;
  RefPtrConst<QtStr> m_moduleName;
  RefPtrConst<QtStr> m_mountPath;
  RefPtrConst<QtStr> m_rootPath;
};

// The operation base of a request type (Open 20000, Close 21000, ...;
// 10000 for a type without one). Success logs the base, failure base + 200.
uint32_t KroLogCodeOfRequest(uint32_t requestType);
inline uint32_t KroLogCodeOfRequest(const QtKroRequest& request) {
  return KroLogCodeOfRequest(static_cast<uint32_t>(request.m_type));
}
// The fixed description of an event code.
SeqPtr<WCHAR> KroLogFixedText(uint32_t code);
// The short label of a request's operation ("Opening file", ...).
SeqPtr<WCHAR> KroOperationText(uint32_t requestType);
// "<operation label>: paths processed.", a text that lasts.
SeqPtr<WCHAR> KroPathsProcessedText(uint32_t requestType);

// The text of an open-flags value: the access disposition's name, then the
// names of the other set bits ("OpenExisting,Append,AppendAtomic").
ncwstring DescribeOpenFlags(uint32_t value);
ncwstring DescribeAttrFlags(uint32_t value);
ncwstring DescribeDesiredAccess(uint32_t value);
ncwstring DescribeRenameFlags(uint32_t value);
// The mount permissions that are missing (each argument true when present),
// as "read existing and delete existing permissions".
ncwstring DescribeLackedPermissions(bool list, bool readExisting, bool writeExisting, bool deleteExisting,
                                    bool readWriteDeleteNew);
