// AbstrScpServer: the server side of the remote-copy (SCP) protocol. It runs
// the one copy command the SSH server passes on, either sending files and
// directories to the client (source mode, option "f") or receiving them
// (sink mode, the default), speaking the SCP record protocol over the
// client's byte stream.
//
// The engine owns the command line, the protocol and the recursion; all it
// needs from its surroundings (file-system operations, the client's input
// and output, logging, the exit code and three limits) goes through the
// virtual operations below. KroScpSession implements them against the
// virtual file system; the tests implement them over a map in memory.
//
// A client never writes outside the target it named: a name in a C or D
// record that is empty, made only of dots, or holds "/", "\" or NUL ends the
// run with a protocol error.
#pragma once

#include <climits>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "base/SeqPtr.h"
#include "base/TextPattern.h"
#include "base/WException.h"
#include "base/basic_ncstring.h"
#include "framework/BytesQueue.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtStr.h"

class AbstrScpServer {
 public:
  // The result of a file-system operation: status 0 is success, any other
  // value a file-system status code; the message may be absent.
  struct KroResult {
    uint32_t status = 0;
    RefPtrConst<QtStr> message;
    bool Ok() const { return status == 0; }
  };
  struct KroStatResult : KroResult {
    // 0x1 size, 0x4 permissions, 0x8 access time, 0x20 modification time
    uint32_t validAttrFlags = 0;
    uint8_t type = 0;  // 2: a directory
    uint64_t size = 0;
    uint32_t permissions = 0;  // the mode as the file system reports it
    uint64_t accessTime = 0;
    uint64_t modifyTime = 0;
  };
  struct KroReadResult : KroResult {
    RefPtrConst<QtBytes> data;
    bool endOfFile = false;
  };
  // Entry names in the order the file system listed them.
  using KroNames = std::vector<RefPtrConst<QtStr>>;
  struct KroReadDirResult : KroResult {
    KroNames names;
    // The kind of each name as the listing saw it, without following a
    // final link (kTypeRegular, kTypeDirectory, ...), in the order of the
    // names; 0 or missing where the listing did not say.
    std::vector<uint8_t> types;
    // The size of each name as the listing saw it, in the order of the
    // names; kNoSize or missing where the listing did not say.
    std::vector<uint64_t> sizes;
    // The mode of each name as the listing saw it, in the order of the
    // names; kNoMode or missing where the listing did not say.
    std::vector<uint32_t> modes;
    bool endOfList = false;
  };

  // What a received file or folder is given once its content is in: the
  // times of the latest T record, and the mode of its own C or D record
  // when the client asked to preserve (option "p").
  struct KroSetAttrs {
    bool haveTimes = false;
    uint64_t modifyTime = 0;
    uint64_t accessTime = 0;
    bool haveMode = false;
    uint32_t mode = 0;  // permission bits as chmod takes them (07777)
    bool Any() const { return haveTimes || haveMode; }
  };

  // Ends the run early; Run catches it and sets the exit code (always 1).
  struct RunCommandExit {
    uint32_t code;
    bool force;
  };

  // Kinds of LogCommandError and LogProtocolError.
  enum CommandErrorKind : uint32_t { kControlCharacters = 0, kFileMissing = 1, kAmbiguousTarget = 2 };
  enum ProtocolErrorKind : uint32_t {
    kLineTooLong = 0,
    kInvalidReply = 1,
    kBadTimes = 2,
    kBadPermissions = 3,
    kBadSize = 4,
    kBadName = 5,
  };

  // Attribute flags, desired access and open flags the engine asks for.
  static constexpr uint32_t kAttrSize = 0x1;
  static constexpr uint32_t kAttrPermissions = 0x4;
  static constexpr uint32_t kAttrAccessTime = 0x8;
  static constexpr uint32_t kAttrModifyTime = 0x20;
  static constexpr uint32_t kAttrTimes = kAttrAccessTime | kAttrModifyTime;
  static constexpr uint32_t kAccessWrite = 0x102;     // write data, write attributes
  // A received file is opened without truncation and cut to its size
  // once its data is written, so that a file copied onto itself (client
  // and server sharing one file system) keeps its content.
  static constexpr uint32_t kOpenCreateOrOpen = 0x10000003;
  static constexpr uint32_t kAccessRead = 0x81;       // read data, read attributes
  static constexpr uint32_t kOpenExisting = 0x10000002;
  static constexpr uint32_t kStatusEof = 1;
  static constexpr uint32_t kStatusFileExists = 11;
  static constexpr uint8_t kTypeRegular = 1;
  static constexpr uint8_t kTypeDirectory = 2;
  static constexpr uint64_t kNoSize = ~0ull;
  static constexpr uint32_t kNoMode = ~0u;
  // The bits of a file's or folder's mode that its C or D record carries:
  // the permission and set-id bits, as OpenSSH's scp sends them (the
  // sticky bit stays behind).
  static constexpr uint32_t kSentModeBits = 06777;
  // File data moves in blocks of at most this many bytes either way.
  static constexpr uint32_t kBlock = 0x8000;
  // Reads or writes of one file's data that may be in flight at once.
  static constexpr uint32_t kWindow = 16;
  // Line limits after the record letter.
  static constexpr uint64_t kShortLine = 1024;
  static constexpr uint64_t kLongLine = 4096;
  // The longest path, in UTF-8 bytes, that a local mount's file system
  // takes (its PATH_MAX less the terminating NUL). A folder sent with its
  // subfolders is never followed deeper than that: no client could write
  // the entry under a local folder either.
  static constexpr uint64_t kMaxPathBytes = PATH_MAX - 1;

  AbstrScpServer() = default;
  virtual ~AbstrScpServer() = default;
  AbstrScpServer(const AbstrScpServer&) = delete;
  AbstrScpServer& operator=(const AbstrScpServer&) = delete;

  // Clears the options and parameters, parses the command, reports a
  // refused command and returns whether the run may start.
  bool ParseCommand(SeqPtr<WCHAR> command);
  // Runs the parsed command to its end or its early exit.
  void Run();

  // An error line: 0x01, "scp: ", the ASCII text and a line feed.
  void SendScpErrorLine(SeqPtr<char> text);

  // Takes the next word of a command (quotes, apostrophes and a backslash
  // before a blank as the engine reads them). rawHyphen tells whether the
  // word's first raw character was "-". False when nothing is left.
  static bool ScpNextToken(SeqPtr<WCHAR>& rest, ncwstring& word, bool& rawHyphen);
  // The readable text of a failed result.
  static ncwstring StatusText(const KroResult& r);
  // dir + "/" + name, with "" and "." giving the name alone.
  static ncwstring JoinPath(SeqPtr<WCHAR> dir, SeqPtr<WCHAR> name);
  // path becomes JoinPath(path, name).
  static void JoinInto(ncwstring& path, SeqPtr<WCHAR> name);
  // The last component of a path, trailing separators skipped.
  static ncwstring LastComponent(SeqPtr<WCHAR> path);
  // Whether a name received in a C or D record is a plain entry name: not
  // empty, ".", or "..", and without "/" or U+0000.
  static bool IsSafeEntryName(SeqPtr<WCHAR> name);

  // The permission bits written in D and C records of folders and files
  // whose file system reports no mode; every other record carries the
  // entry's own mode.
  uint16_t m_posixPermDir = 0770;
  uint16_t m_posixPermFile = 0660;
  bool m_sourceMode = false;
  bool m_recursive = false;
  bool m_targetIsDir = false;
  // Option "p", the client's wish to keep times and modes: sending, T
  // records go before the C and D records (which carry the modes anyway);
  // receiving, the modes of C and D records are applied (as are the times
  // of T records, which a client sends only with "p").
  bool m_preserveTimesAndModes = false;
  std::vector<RefPtrConst<QtStr>> m_files;

 protected:
  // --- the operations the surroundings provide ----------------------------
  virtual void LogCommandError(uint32_t kind, SeqPtr<WCHAR> command) {}
  virtual void LogCommand(SeqPtr<WCHAR> command) {}
  virtual void LogPath(SeqPtr<WCHAR> path) {}
  virtual void LogProtocolError(uint32_t kind) {}
  virtual void LogResult(const WinApiError& e) {}
  // The client's input ended in the middle of a file's data: received of
  // size bytes had arrived. The file stays open; the file system's clean-up
  // decides whether the part is kept.
  virtual void LogIncompleteFile(SeqPtr<WCHAR> path, uint64_t received, uint64_t size) {}
  virtual KroStatResult Stat(SeqPtr<WCHAR> path, uint32_t flags, bool internal) = 0;
  virtual KroStatResult FStat(uint32_t flags, bool internal) = 0;
  // Apply what attrs holds (at least one of times and mode).
  virtual KroResult SetStat(SeqPtr<WCHAR> path, const KroSetAttrs& attrs, bool internal) = 0;
  virtual KroResult FSetStat(const KroSetAttrs& attrs, bool internal) = 0;
  // Sets the size of the open file (cuts what lies behind the data
  // received).
  virtual KroResult FSetSize(uint64_t size, bool internal) = 0;
  // A file the open makes gets createMode's permission bits (0777) less
  // the umask; kNoMode leaves it to the file system.
  virtual KroResult Open(SeqPtr<WCHAR> path, uint32_t desiredAccess, uint32_t flags, uint32_t createMode,
                         bool internal) = 0;
  virtual KroResult OpenDir(SeqPtr<WCHAR> path, bool internal) = 0;
  virtual KroResult Close(bool internal) = 0;
  // The new folder gets mode's permission bits (0777) less the umask.
  virtual KroResult MkDir(SeqPtr<WCHAR> path, uint32_t mode, bool internal) = 0;
  virtual KroReadDirResult ReadDir(bool internal) = 0;
  virtual KroReadResult Read(uint64_t offset, uint32_t length, bool internal) = 0;
  virtual KroResult Write(uint64_t offset, const RefPtr<QtBytes>& data, bool internal) = 0;
  // The next block of client bytes; null when the client's input has ended.
  virtual RefPtr<QtBytes> ReadInput() = 0;
  virtual void WriteOutput(const RefPtr<QtBytes>& bytes) = 0;
  // Without force an exit code already set is kept.
  virtual void SetExitCode(uint32_t code, bool force) = 0;
  // File data in flight. The engine starts up to kWindow reads (or
  // writes) of the open file before it takes the first result; results
  // come back in the order the operations were started. The defaults run
  // each through Read and Write, one at a time; an implementation that can
  // keep several requests in flight overrides all five.
  virtual void StartRead(uint64_t offset, uint32_t length, bool internal);
  virtual KroReadResult FinishRead(bool internal);
  // Forgets the reads still in flight.
  virtual void DropReads(bool internal);
  // The result of an earlier write that failed, else success.
  virtual KroResult StartWrite(uint64_t offset, const RefPtr<QtBytes>& data, bool internal);
  // Waits for every write in flight; the first failure, else success.
  virtual KroResult FinishWrites(bool internal);
  virtual uint32_t GetMaxDirDepth() { return 10000; }
  virtual UINT GetRecvCodePage() { return CP_UTF8; }
  virtual UINT GetSendCodePage() { return CP_UTF8; }

 private:
  void Sink(const ncwstring& target);
  // recordMode is the mode of the entry's C or D record (07777): a file or
  // folder the upload makes gets its permission bits less the umask, with
  // or without "p"; one that exists keeps its own unless attrs (the "p"
  // case) says otherwise.
  void SinkDirectory(const ncwstring& target, bool exists, bool isDir, const ncwstring& child,
                     uint32_t recordMode, const KroSetAttrs& attrs);
  void SinkFile(const ncwstring& target, bool exists, bool isDir, const ncwstring& child, uint64_t size,
                uint32_t recordMode, const KroSetAttrs& attrs);
  // The error line for attributes of a received file or folder that could
  // not be set.
  void SendSetAttrsError(const ncwstring& path, const KroSetAttrs& attrs, const KroResult& r);
  // What a folder's listing or a look by name has just seen of an entry
  // to send: its kind without following a final link (0 when unknown), its
  // size (kNoSize) and its mode (kNoMode).
  struct KroSeen {
    uint8_t type = 0;
    uint64_t size = kNoSize;
    uint32_t mode = kNoMode;
  };
  // A parameter of the command (m_depth 0).
  void Source(const ncwstring& param);
  // An entry of a folder being sent: path is the folder's path with the
  // entry's name joined on. A folder's entries are sent one after the
  // other by joining each name onto the folder's own path and cutting it
  // off again, so that each level of a deep tree keeps only its entries'
  // names, never a path of its own.
  void SourceEntry(ncwstring& path, const KroSeen& seen);
  // A file or folder to send, before its kind is known unless seen says.
  void SourcePath(ncwstring& path, const ncwstring& param, bool withPattern, KroSeen seen);
  void SourceFile(const ncwstring& path, const KroSeen& seen);
  // param: the command's parameter as the client wrote it (an entry's
  // path for an entry), named only where a wildcard matches nothing, before
  // any name is joined onto path. seenMode: the folder's mode as seen
  // (kNoMode when unknown).
  void SourceDirectory(ncwstring& path, const ncwstring& param, bool withPattern, uint32_t seenMode);
  // The permission field of a C or D record: the mode the file system
  // reported, else the default.
  static ncwstring ModeField(uint32_t mode, uint16_t fallback);

  bool FillInput(uint64_t n);
  // The next line up to and including its line feed (without one when the
  // input ended first); longer than limit ends the run.
  ncstring ReadLine(uint64_t limit);
  bool ReadReply();
  void SendAck();
  void SendLine(SeqPtr<char> text);
  void SendText(SeqPtr<WCHAR> text);
  void SendError(SeqPtr<WCHAR> text);
  bool SendTimes(uint64_t modifyTime, uint64_t accessTime);
  [[noreturn]] void ProtocolError(uint32_t kind, SeqPtr<char> text);

  // Reads started and not yet run (the default StartRead and FinishRead).
  std::deque<std::pair<uint64_t, uint32_t>> m_startedReads;
  BytesQueue m_input;
  bool m_inputEnded = false;
  uint32_t m_depth = 0;
  TextPattern m_pattern;
};
