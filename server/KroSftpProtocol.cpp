/*
 * Turns a client's SFTP byte stream into file-system requests, and the file system's responses
 * into SFTP replies. ProcessStdInData drives the input: a decoded packet is either answered here
 * (INIT, version selection, refusals) or submitted to the host as a QtKroRequest under the
 * client's own id. ProcessKroResponse later gets the answer with its id and builds the reply from
 * it, with no table of pending requests in between. Replies of both kinds leave through
 * SendSftpPacket, encoded for m_version, which decoding uses too. A false result ends the input
 * loop and is handed to the caller.
 */
#include "server/KroSftpProtocol.h"

#include "base/WException.h"
#include "framework/CodecPrimitives.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"
#include "fsproto/FsEnumNames.h"
#include "fsproto/QtKroBlock.h"
#include "fsproto/QtKroCheckFileHandle.h"
#include "fsproto/QtKroCheckFileName.h"
#include "fsproto/QtKroCheckFileReply.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroData.h"
#include "fsproto/QtKroDataCopy.h"
#include "fsproto/QtKroFSetStat.h"
#include "fsproto/QtKroFStat.h"
#include "fsproto/QtKroFStatvfs.h"
#include "fsproto/QtKroFSync.h"
#include "fsproto/QtKroFileCopy.h"
#include "fsproto/QtKroHandle.h"
#include "fsproto/QtKroHomeDir.h"
#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroName.h"
#include "fsproto/QtKroNames.h"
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
#include "fsproto/QtKroSpaceAvailReply.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroStatus.h"
#include "fsproto/QtKroStatvfs.h"
#include "fsproto/QtKroStatvfsReply.h"
#include "fsproto/QtKroTextSeek.h"
#include "fsproto/QtKroUnblock.h"
#include "fsproto/QtKroWrite.h"
#include "link/QtSubsysStdErr.h"
#include "server/KroSftpAttrs.h"
#include "sftp/codec/SftpDecoder.h"
#include "sftp/codec/SftpEncoder.h"
#include "sftp/codec/SftpLongName.h"
#include "sftp/messages/SftpMessages.h"

namespace {

// Payloads from this size on go out from the read's own memory rather than
// as a copy inside the reply packet (see StrellMultiplexer::kByReference).
constexpr uint64_t kPiecesFrom = 0x2000;

// Log codes of the SFTP side (event code, suppress-to code).
constexpr uint32_t kLogInit = 364274;
constexpr uint32_t kLogInitAgain = 364275;
constexpr uint32_t kLogImplicitVersion = 264276, kLogImplicitVersionTo = 364822;
constexpr uint32_t kLogEncodeFailed = 264277, kLogEncodeFailedTo = 364823;
constexpr uint32_t kLogInputFailed = 264278, kLogInputFailedTo = 364824;
constexpr uint32_t kLogBadContent = 364279;
constexpr uint32_t kLogUnsupportedType = 364280;
constexpr uint32_t kLogExtReplyFailed = 264281, kLogExtReplyFailedTo = 364825;
constexpr uint32_t kLogBadExtended = 364282;
constexpr uint32_t kLogUnsupportedExtended = 364283;
constexpr uint32_t kLogResponseFailed = 264284;
constexpr uint32_t kLogVersionSelected = 364456;
constexpr uint32_t kLogVersionRefused = 264457, kLogVersionRefusedTo = 364840;

constexpr const WCHAR* kTextUnsupported = u"Operation is not supported.";
constexpr const WCHAR* kTextBadContent = u"Decoding packet content failed. See server logs for more info.";
constexpr const WCHAR* kTextPathTooLong = u"The path is longer than any path the file system can hold (32767 characters).";
// A name's bytes that are not UTF-8 are never replaced: two names would
// become one. Status 20 is "invalid file name" (a failure before version 6).
constexpr uint32_t kSftpStatusInvalidFilename = 20;
constexpr const WCHAR* kTextNameNotUtf8 = u"Invalid file name: the name is not valid UTF-8.";
// No file offset goes beyond 2^63-1: writes of clients at larger offsets
// fail, as the file system would take all ones as "at the end of the
// file"; so do reads, but for all ones, which reads on from where a
// text-seek left the file.
constexpr uint64_t kMaxFileOffset = 0x7FFFFFFFFFFFFFFFull;
constexpr uint64_t kCurrentPosition = ~0ull;
constexpr const WCHAR* kTextOffsetTooLarge = u"The offset is beyond the largest file offset (2^63-1).";

// The reply only reads what the file system shares with it (the encoder
// writes it out), so shared texts and bytes are passed on without a copy.
template <class T>
RefPtr<T> Share(const RefPtrConst<T>& p) {
  // The cast only fits the reply classes, which take pointers to non-const; the object must still
  // not be changed through it. Null stays null, which is why the two helpers below test first.
  return RefPtr<T>(const_cast<T*>(p.Get()));
}

// A missing text becomes a new empty one, so the reply gets an object in either case.
RefPtr<QtStr> TextOrEmpty(const RefPtrConst<QtStr>& p) {
  return p ? Share(p) : RefPtr<QtStr>(new QtStr);
}

RefPtr<QtBytes> BytesOrEmpty(const RefPtrConst<QtBytes>& p) {
  return p ? Share(p) : RefPtr<QtBytes>(new QtBytes);
}

// Client to file system. A missing record becomes a default one, so that OPEN, MKDIR and the
// set-stat requests carry an object in either case.
RefPtrConst<QtKroAttrs> ConvertAttrs(const RefPtr<QtSftpAttrs>& attrs) {
  if (!attrs) return RefPtrConst<QtKroAttrs>(new QtKroAttrs);
  return SftpAttrsToKroAttrs(attrs.GetRef());
}

// File system to client. The version is handed on because clients below version 4 may also get
// owner and group as numbers.
RefPtr<QtSftpAttrs> ConvertAttrs(const RefPtrConst<QtKroAttrs>& attrs, uint32_t version) {
  if (!attrs) return RefPtr<QtSftpAttrs>(new QtSftpAttrs);
  return KroAttrsToSftpAttrs(attrs.GetRef(), version);
}

RefPtr<QtSftpName> ConvertName(const QtKroName& name, uint32_t version) {
  return RefPtr<QtSftpName>(new QtSftpName(TextOrEmpty(name.m_fileName), ConvertAttrs(name.m_attrs, version)));
}

RefPtr<QtBytes> BytesOf(SeqPtr<char> text) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().assign(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return b;
}

void AddPair(QtVectS<QtSftpExtensionPair>& pairs, ncwstring name, RefPtr<QtBytes> value) {
  AddSftpExtensionPair(pairs, RefPtr<QtStr>(new QtStr(static_cast<ncwstring&&>(name))), value);
}

// Readers of extension request data; each adds the field's text on failure.
class ExtReader {
 public:
  // All fields are read from one context, so the calls must come in the order of the fields on the
  // wire. Callers chain them with &&: the first failure stops the chain and leaves its text in the
  // context for the log. Bytes after the last field are not looked at.
  explicit ExtReader(SeqPtr<unsigned char> data) : m_ctx(data) {}

  // Texts are paths and names: none is longer than the longest path.
  bool Text(RefPtrConst<QtStr>& out, SeqPtr<WCHAR> fail) {
    // Decoded into a new text and handed over only on success; after a failure the output is
    // untouched and at most the two marks tell the reason.
    RefPtr<QtStr> s(new QtStr);
    if (!SftpDecoder::DecodeBoundedText(m_ctx, s.GetRef(), SftpDecoder::kMaxPathUnits, &m_tooLong, &m_notUtf8))
      return Fail(fail);
    out = s;
    return true;
  }
  // True when a text was refused for its length, or as not UTF-8.
  bool TooLong() const { return m_tooLong; }
  // TooLong() and NotUtf8() pick the client's answer in HandleExtended; with neither set, the
  // failure counts as malformed data.
  bool NotUtf8() const { return m_notUtf8; }
  // Reads a byte string without treating it as text. Besides file handles, version-select reads
  // its version through this.
  bool Handle(RefPtrConst<QtBytes>& out, SeqPtr<WCHAR> fail) {
    RefPtr<QtBytes> b(new QtBytes);
    if (!DecodeString(m_ctx, b->GetWritable()).ok) return Fail(fail);
    out = b;
    return true;
  }
  // The number readers use || so that Fail runs only when decoding did not succeed; its false is
  // then the result of the whole expression.
  bool U64(uint64_t& out, SeqPtr<WCHAR> fail) { return DecodeWord64(m_ctx, out).ok || Fail(fail); }
  bool U32(uint32_t& out, SeqPtr<WCHAR> fail) { return DecodeWord32(m_ctx, out).ok || Fail(fail); }
  bool Bool(bool& out, SeqPtr<WCHAR> fail) { return DecodeBoolean(m_ctx, out).ok || Fail(fail); }

  // For the log: it holds the decoder's messages together with the texts added by Fail.
  StaticDecodeContext& Context() { return m_ctx; }

 private:
  // Gives false in each case, so that a reader can return it directly.
  bool Fail(SeqPtr<WCHAR> text) {
    m_ctx.Add(text);
    return false;
  }
  StaticDecodeContext m_ctx;
  bool m_tooLong = false;
  bool m_notUtf8 = false;
};

// The content as the class its packet or response type names; a content of
// another class is a fault of the codec, reported as dynamic_cast would.
template <class T>
const T& ContentAs(const QuantumS* c) {
  const T* t = FastDynCast<const T>(c);
  // Neither ProcessStdInData nor ProcessKroResponse catches this, so the exception passes to their
  // caller and the client gets no status from here.
  if (!t) throw std::bad_cast();
  return *t;
}

template <class T>
RefPtrConst<QuantumS> Content(const RefPtr<T>& p) {
  // Takes a second reference to the object as its base class. The temporaries passed in by
  // Translate live to the end of the full expression, so the object is never without an owner.
  return RefPtrConst<QuantumS>(p.Get());
}

}  // namespace

void AddSftpExtensionPair(QtVectS<QtSftpExtensionPair>& pairs, const RefPtr<QtStr>& name,
                          const RefPtr<QtBytes>& value) {
  // The vector keeps the running footprint of its elements.
  pairs.Add(RefPtr<QtSftpExtensionPair>(new QtSftpExtensionPair(name, value)));
}

uint32_t SftpStatusFromKro(uint32_t kroCode) {
  // 0 to 31 are the SFTP version 6 codes, which the encoder maps down for
  // older versions; the file system's own codes (a path of the wrong type)
  // have no SFTP meaning and must not reach a client.
  return kroCode <= 31 ? kroCode : uint32_t(kSftpStatusFailure);
}

uint32_t SftpClientDecoderOptions(SeqPtr<WCHAR> remoteVersion) {
  // The draft puts the new link path first; the common clients send the
  // target first. Over a local pipe (no SSH identification) the client is
  // one of the command-line programs that drive a subsystem directly, all
  // of which send the target first.
  const ncwstring v(remoteVersion);
  if (v.empty()) return SftpDecoder::kSymlinkExistingFirst;
  // A name may stand anywhere in the identification, so "SSH-2.0-OpenSSH" is found by its second
  // half. A client that matches none of them gets 0 and with it the draft's order, the new link
  // path first.
  static const WCHAR* const kTargetFirst[] = {u"OpenSSH", u"paramiko", u"SSH-2.0-Go", u"lftp"};
  for (const WCHAR* name : kTargetFirst)
    if (v.find(ncwstring(SeqPtr<WCHAR>(name))) != ncwstring::npos) return SftpDecoder::kSymlinkExistingFirst;
  return 0;
}

// Must run before the first packet is handled. The base decoder options are always added, so a
// caller can extend them but not switch them off. The encoder options are kept as given and joined
// to the options of each single reply in SendSftpPacket. The version is not touched here.
void KroSftpProtocol::Configure(bool limitToSftp3, uint32_t displayTime, uint32_t decoderOptions,
                                uint32_t encoderOptions) {
  m_limitToSftp3 = limitToSftp3;
  m_displayTime = displayTime;
  m_decoderOptions = decoderOptions | kBaseDecoderOptions;
  m_encoderOptions = encoderOptions;
}

// --- input ---------------------------------------------------------------------

bool KroSftpProtocol::ProcessStdInData(BytesQueue& queue) {
  // One turn handles one packet, so a single call may submit many requests. True means that the
  // rest must wait for more bytes; false means that the input cannot be followed further or that a
  // reply could not be encoded.
  for (;;) {
    // Fewer bytes than a length field are never a packet (Decode answers
    // kIncomplete): the usual end of the loop, which needs no packet built.
    if (queue.Size() < 4) return true;
    OpCx errors;
    RefPtr<QtSftpPacket> packet(new QtSftpPacket);
    // The version is read anew on each turn because the packet before may have changed it: after
    // an INIT that settles on 3, the bytes queued behind it are decoded as version 3.
    const SftpDecoder::Result r =
        SftpDecoder::Decode(queue, errors, m_version, kMaxPacket, packet.GetRef(), m_decoderOptions);
    // Faults fall into two groups. Where only the one request is bad, it is answered under its id
    // and the loop goes on. After kTooLong and kBadHeader the function gives up without a status,
    // leaving a log record and, for the bad header, a text on standard error.
    switch (r) {
      case SftpDecoder::kIncomplete:
        return true;
      case SftpDecoder::kUnknownType:
        // The packet is filled with id and type even when its body was not decoded; the refusals
        // below rely on that too.
        if (!Unsupported(packet->m_id, packet->m_type)) return false;
        continue;
      case SftpDecoder::kTooLong: {
        SubsysLog log;
        log.m_code = kLogInputFailed;
        log.m_suppressTo = kLogInputFailedTo;
        log.AddException(u"result", SeqPtr<WCHAR>(u"Packet size is too big."));
        m_host.SendSubsysLog(log);
        return false;
      }
      case SftpDecoder::kBadHeader: {
        SubsysLog log;
        log.m_code = kLogInputFailed;
        log.m_suppressTo = kLogInputFailedTo;
        log.AddException(u"result", OpEx(u"SftpDecoder::Decode() failed, call stack:", errors));
        m_host.SendSubsysLog(log);
        m_host.PutClientStdErr("Decoding packet header failed. See server logs for more info.");
        return false;
      }
      case SftpDecoder::kBadBody: {
        SubsysLog log;
        log.m_code = kLogBadContent;
        log.AddParameters();
        log.AddNum(u"packetType", packet->m_type, 0);
        log.AddException(u"result", OpEx(u"SftpDecoder::Decode() failed, call stack:", errors));
        m_host.SendSubsysLog(log);
        // 5 is SFTP's status for a malformed message. The client gets a general text, while the
        // details go to the log only.
        if (!SendSftpStatus(packet->m_id, 5, kTextBadContent)) return false;
        continue;
      }
      case SftpDecoder::kPathTooLong:
        if (!RefusePathTooLong(packet->m_id, packet->m_type)) return false;
        continue;
      case SftpDecoder::kNameNotUtf8:
        if (!RefuseNameNotUtf8(packet->m_id, packet->m_type)) return false;
        continue;
      case SftpDecoder::kDecoded:
        break;
    }

    // Tested before the implicit version step: that step would mark the version as settled, and
    // HandleInit would then log a client's first INIT as a repeated one.
    if (packet->m_type == kSftpInit) {
      if (!HandleInit(packet.GetRef())) return false;
      continue;
    }
    // Reached by a decoded packet other than INIT; packets refused in the switch above do not
    // settle the version.
    if (!m_versionNegotiated) ImplicitVersion();

    // The id goes to the file system and comes back in the response. It is the only link between
    // the two, and a repeated id is not noticed here.
    RefPtr<QtKroRequest> request(new QtKroRequest);
    request->m_id = packet->m_id;
    request->m_internal = false;
    // Kept apart from the return value: a refused request returns true with submit still false,
    // since it has already been answered and a submitted copy would bring a second reply.
    bool submit = false;
    const bool goOn = packet->m_type == kSftpExtended ? HandleExtended(packet.GetRef(), request.GetRef(), &submit)
                                                       : Translate(packet.GetRef(), request.GetRef(), &submit);
    if (!goOn) return false;
    if (submit) m_host.SubmitRequest(request);
  }
}

// Serves a client that starts without INIT: the version in force stays as it is and is only
// recorded as settled. Setting the flag keeps this from running again for the next packet.
void KroSftpProtocol::ImplicitVersion() {
  SubsysLog log;
  log.m_code = kLogImplicitVersion;
  log.m_suppressTo = kLogImplicitVersionTo;
  log.AddParameters();
  log.AddNum(u"versionSelected", m_version, 0);
  m_host.SendSubsysLog(log);
  m_versionNegotiated = true;
}

bool KroSftpProtocol::RefusePathTooLong(uint32_t id, uint32_t packetType) {
  return RefuseName(id, packetType, kSftpStatusFailure, kTextPathTooLong);
}

bool KroSftpProtocol::RefuseNameNotUtf8(uint32_t id, uint32_t packetType) {
  return RefuseName(id, packetType, kSftpStatusInvalidFilename, kTextNameNotUtf8);
}

// Common end of the two refusals above: the log and the client get the same text. The result is
// that of sending the status, so a refused name does not end the session by itself.
bool KroSftpProtocol::RefuseName(uint32_t id, uint32_t packetType, uint32_t status, const WCHAR* text) {
  SubsysLog log;
  log.m_code = kLogBadContent;
  log.AddParameters();
  log.AddNum(u"packetType", packetType, 0);
  log.AddException(u"result", SeqPtr<WCHAR>(text));
  m_host.SendSubsysLog(log);
  return SendSftpStatus(id, status, text);
}

// Serves types the decoder does not know as well as known ones that are no request, such as
// VERSION sent by a client. 8 is SFTP's status for an unsupported operation.
bool KroSftpProtocol::Unsupported(uint32_t id, uint32_t packetType) {
  SubsysLog log;
  log.m_code = kLogUnsupportedType;
  log.AddParameters();
  log.AddNum(u"packetType", packetType, 0);
  m_host.SendSubsysLog(log);
  return SendSftpStatus(id, 8, kTextUnsupported);
}

// --- version negotiation --------------------------------------------------------

bool KroSftpProtocol::HandleInit(const QtSftpPacket& packet) {
  const QtSftpInit* init = FastDynCast<const QtSftpInit>(packet.m_content.Get());
  // Content of another class counts as version 0 and is refused below, where ContentAs would
  // throw.
  const uint32_t requested = init ? init->m_version : 0;
  // Versions 0 and 1 predate the attribute and status layouts the codec
  // speaks, and a server may not answer above the client's version: such a
  // client cannot be served.
  if (requested < 2) {
    SubsysLog log;
    log.m_code = kLogInputFailed;
    log.m_suppressTo = kLogInputFailedTo;
    log.AddParameters();
    log.AddNum(u"versionRequested", requested, 0);
    log.AddException(u"result", SeqPtr<WCHAR>(u"SFTP versions below 2 are not supported."));
    m_host.SendSubsysLog(log);
    // INIT has no request id, so no status can answer it; the reason goes to standard error
    // instead.
    m_host.PutClientStdErr("SFTP versions below 2 are not supported.\r\n");
    return false;
  }
  const uint32_t limit = m_limitToSftp3 ? 3 : 6;
  // The lower of the two: a client asking for 6 gets 3 under the limit of 3, one asking for 9 gets
  // 6, and 2 stays 2. Version 5 is not served and steps down to 4, so a client asking for 5 is
  // still never answered above its own version.
  uint32_t version = requested < limit ? requested : limit;
  if (version == 5) version = 4;

  SubsysLog log;
  // A second INIT is not refused. It negotiates anew and differs only in its log code.
  log.m_code = m_versionNegotiated ? kLogInitAgain : kLogInit;
  log.AddParameters();
  log.AddNum(u"versionRequested", requested, 0);
  log.AddNum(u"versionSelected", version, 0);
  m_host.SendSubsysLog(log);
  // Set before the reply is built, because SendSftpPacket encodes with m_version.
  m_version = version;
  m_versionNegotiated = true;

  RefPtr<QtVectS<QtSftpExtensionPair>> pairs = BuildVersionExtensions(version);
  // The reason is already logged. No VERSION goes out, and the version set above stays in force.
  if (!pairs) return false;
  RefPtr<QtSftpVersion> reply(new QtSftpVersion(version, pairs));
  // VERSION has no request id; the 0 only fills the constructor's parameter.
  QtSftpPacket out(0, kSftpVersion, RefPtr<QuantumS>(reply.Get()));
  return SendSftpPacket(out, 0);
}

RefPtr<QtVectS<QtSftpExtensionPair>> KroSftpProtocol::BuildVersionExtensions(uint32_t version) {
  // Version 3 without the limit starts with "versions"; version 4 puts "newline" before it, and
  // version 6 adds "supported2" and "acl-supported" between the two. The OpenSSH and vendor pairs
  // that follow go to a client of any version. A null result means that a value could not be
  // encoded and that this has been logged.
  RefPtr<QtVectS<QtSftpExtensionPair>> pairs(new QtVectS<QtSftpExtensionPair>);
  // Logs the failure and yields the null list, so that each place can end with a single return.
  auto failed = [&](const WCHAR* text, const EncodeContext& ctx) {
    SubsysLog log;
    log.m_code = kLogEncodeFailed;
    log.m_suppressTo = kLogEncodeFailedTo;
    log.AddParameters();
    log.AddNum(u"packetType", kSftpVersion, 0);
    log.AddException(u"result", OpEx(text, ctx));
    m_host.SendSubsysLog(log);
    return RefPtr<QtVectS<QtSftpExtensionPair>>();
  };

  if (version >= 4) AddPair(pairs.GetRef(), ncwstring(u"newline"), BytesOf("\r\n"));
  if (version == 6) {
    // Only what a request is answered for: "check-file" and
    // "check-file-blocks" are not served, so they are not named.
    static const char* const kNames[] = {"version-select",  "text-seek",       "check-file-name",
                                         "check-file-handle", "space-available", "home-directory",
                                         "copy-file",       "copy-data"};
    RefPtr<QtBytes> value(new QtBytes);
    BvectEncodeContext ctx(&value->GetWritable());
    // The fields carry no names, so a client tells them apart by position alone and their order
    // must not change. The word 0 is the count of attribute extensions, of which none follow. The
    // last word counts the request names, 8 here; it is computed from kNames, so a name added
    // there is counted too.
    bool ok = EncodeWord32(ctx, 0x0000BFFD).ok && EncodeWord32(ctx, 0x000007FF).ok &&
              EncodeWord32(ctx, 0x0000FFFF).ok && EncodeWord32(ctx, 0x001F01FF).ok && EncodeWord32(ctx, kMaxIo).ok &&
              EncodeWord16(ctx, 0xFFFF).ok && EncodeWord16(ctx, 0xFFFF).ok && EncodeWord32(ctx, 0).ok &&
              EncodeWord32(ctx, uint32_t(sizeof kNames / sizeof kNames[0])).ok;
    // After a failure the remaining names are skipped, as ok stays false.
    for (const char* n : kNames) ok = ok && EncodeString(ctx, SeqPtr<char>(n)).ok;
    if (!ok) return failed(u"Encoding 'supported2' extension failed, call stack:", ctx);
    AddPair(pairs.GetRef(), ncwstring(u"supported2"), value);

    RefPtr<QtBytes> acl(new QtBytes);
    BvectEncodeContext aclCtx(&acl->GetWritable());
    if (!EncodeWord32(aclCtx, 63).ok) return failed(u"Encoding 'acl-supported' extension failed, call stack:", aclCtx);
    AddPair(pairs.GetRef(), ncwstring(u"acl-supported"), acl);
  }
  // The text lists the versions that HandleVersionSelect accepts, and the two must change
  // together. Under the limit it is left out, since selecting 4 or 6 would then be refused.
  if (version >= 3 && !m_limitToSftp3) AddPair(pairs.GetRef(), ncwstring(u"versions"), BytesOf("2,3,4,6"));
  // An extension named here needs its branch in HandleExtended, which compares the same spelling;
  // otherwise a client that believes the list gets "unsupported".
  AddPair(pairs.GetRef(), ncwstring(u"posix-rename@openssh.com"), BytesOf("1"));
  AddPair(pairs.GetRef(), ncwstring(u"statvfs@openssh.com"), BytesOf("2"));
  AddPair(pairs.GetRef(), ncwstring(u"fstatvfs@openssh.com"), BytesOf("2"));
  AddPair(pairs.GetRef(), ncwstring(u"hardlink@openssh.com"), BytesOf("1"));
  AddPair(pairs.GetRef(), ncwstring(u"fsync@openssh.com"), BytesOf("1"));
  AddPair(pairs.GetRef(), SftpVendorExtensionName(u"attrs"), BytesOf("1"));
  // This one and "no-buffering" are not requests: they come back as extension pairs inside a
  // client's attributes and are read by SftpAttrsToKroAttrs.
  AddPair(pairs.GetRef(), SftpVendorExtensionName(u"intended-size"), BytesOf("1"));
  {
    RefPtr<QtBytes> value(new QtBytes);
    BvectEncodeContext ctx(&value->GetWritable());
    // Sent as a 32-bit binary number, unlike the digits in the pairs above.
    if (!EncodeWord32(ctx, kNoBufferingAlignment).ok)
      return failed(u"Encoding 'required-alignment' failed, call stack:", ctx);
    AddPair(pairs.GetRef(), SftpVendorExtensionName(u"no-buffering"), value);
  }
  {
    RefPtr<QtBytes> value(new QtBytes);
    BvectEncodeContext ctx(&value->GetWritable());
    // The read limit comes first, then the write limit, as two 32-bit words. Both are kMaxIo, the
    // same value that "supported2" names, so a client sees one limit whichever pair it reads.
    if (!EncodeWord32(ctx, kMaxIo).ok) return failed(u"Encoding 'max-read-size' failed, call stack:", ctx);
    if (!EncodeWord32(ctx, kMaxIo).ok) return failed(u"Encoding 'max-write-size' failed, call stack:", ctx);
    AddPair(pairs.GetRef(), SftpVendorExtensionName(u"max-io"), value);
  }
  return pairs;
}

bool KroSftpProtocol::HandleVersionSelect(uint32_t id, const QtBytes* data) {
  // Missing data is read as empty data, and the decoding below decides what becomes of it. Each
  // refusal in this function returns false after its status, so the input loop ends, while other
  // malformed requests are answered and the loop goes on.
  ExtReader in(data ? data->GetData() : SeqPtr<unsigned char>());
  RefPtrConst<QtBytes> text;
  if (!in.Handle(text, u"SftpPacket.Extended.VersionSelect: failed at decoding version")) {
    SubsysLog log;
    log.m_code = kLogBadExtended;
    log.AddParameters();
    log.AddStr(u"extendedPacketType", u"version-select", 0);
    log.AddException(u"result", OpEx(u"Decoding procedure failed, call stack:", in.Context()));
    m_host.SendSubsysLog(log);
    SendSftpStatus(id, 5, kTextBadContent);
    return false;
  }
  const SeqPtr<unsigned char> t = text->GetData();
  // The version arrives as text: the single byte '4' gives 4, while "10", "x" and an empty string
  // give 0, which the test below refuses.
  const uint32_t requested = (t.size() == 1 && t.data()[0] >= '0' && t.data()[0] <= '9') ? t.data()[0] - '0' : 0;
  const uint32_t limit = m_limitToSftp3 ? 3 : 6;
  const WCHAR* refusal = nullptr;
  // 5 is left out as in HandleInit, and the limit of 3 also turns down 4 and 6. The version is
  // judged before the moment, so a bad version sent too late is reported as a bad version.
  if ((requested != 2 && requested != 3 && requested != 4 && requested != 6) || requested > limit)
    refusal = u"Invalid SFTP version selected.";
  else if (!m_versionSelect)
    refusal = u"SFTP version selection is not permitted at this point.";
  if (refusal) {
    SubsysLog log;
    log.m_code = kLogVersionRefused;
    log.m_suppressTo = kLogVersionRefusedTo;
    log.AddException(u"result", SeqPtr<WCHAR>(refusal));
    m_host.SendSubsysLog(log);
    SendSftpStatus(id, 4, refusal);
    return false;
  }
  // Changed before the status is sent, so the answer itself and everything decoded after this
  // packet already use the selected version.
  m_version = requested;
  m_versionNegotiated = true;
  SubsysLog log;
  log.m_code = kLogVersionSelected;
  log.AddParameters();
  log.AddNum(u"versionSelected", requested, 0);
  m_host.SendSubsysLog(log);
  return SendSftpStatus(id, 0, u"");
}

// --- request translation --------------------------------------------------------

bool KroSftpProtocol::Translate(const QtSftpPacket& packet, QtKroRequest& req, bool* submit) {
  // A translated request ends the time in which version-select is allowed; HandleExtended does the
  // same for the other extensions.
  m_versionSelect = false;
  const QuantumS* c = packet.m_content.Get();
  // The way a case hands its request over: submit is raised only here. A case that returns a
  // status instead leaves it false, and the request never reaches the file system.
  auto set = [&](KroRequestType type, RefPtrConst<QuantumS> content) {
    req.m_type = type;
    req.m_content = content;
    *submit = true;
    return true;
  };
  // A SETSTAT or FSETSTAT that asks only for what the file system never
  // receives (numeric owners, unknown extensions) would otherwise change
  // nothing and answer success.
  auto nothingToSet = [&](const RefPtr<QtSftpAttrs>& sent, const RefPtrConst<QtKroAttrs>& converted) {
    // A request without an attribute record, or with no valid flags, is not caught here and goes
    // on to the file system. When true is returned only the log is written; the caller still has
    // to send the status.
    if (!sent || !SftpAttrsAllDropped(sent.GetRef(), converted.GetRef())) return false;
    SubsysLog log;
    log.m_code = kLogUnsupportedType;
    log.AddParameters();
    log.AddNum(u"packetType", packet.m_type, 0);
    log.AddNum(u"validAttrFlags", sent->m_validAttrFlags, 0);
    m_host.SendSubsysLog(log);
    return true;
  };

  switch (packet.m_type) {
    case kSftpOpen: {
      const QtSftpOpen& m = ContentAs<QtSftpOpen>(c);
      // Below version 5 the bit 0x10000000 is added to whatever the decoder delivered: 0x2 becomes
      // 0x10000002. From version 5 on the client's flags pass unchanged.
      const uint32_t flags = m_version < 5 ? (m.m_flags | 0x10000000u) : m.m_flags;
      return set(KroRequestType::Open,
                 Content(RefPtr<QtKroOpen>(new QtKroOpen(m.m_fileName, m.m_desiredAccess, flags, ConvertAttrs(m.m_attrs)))));
    }
    case kSftpClose: {
      const QtSftpClose& m = ContentAs<QtSftpClose>(c);
      return set(KroRequestType::Close, Content(RefPtr<QtKroClose>(new QtKroClose(m.m_handle))));
    }
    case kSftpRead: {
      const QtSftpRead& m = ContentAs<QtSftpRead>(c);
      // 0x7FFFFFFFFFFFFFFF still passes and 0x8000000000000000 is refused, but all ones passes
      // again. Only the start is tested; the length is not added to it.
      if (m.m_offset > kMaxFileOffset && m.m_offset != kCurrentPosition)
        return SendSftpStatus(packet.m_id, kSftpStatusFailure, kTextOffsetTooLarge);
      return set(KroRequestType::Read, Content(RefPtr<QtKroRead>(new QtKroRead(m.m_handle, m.m_offset, m.m_length))));
    }
    case kSftpWrite: {
      const QtSftpWrite& m = ContentAs<QtSftpWrite>(c);
      // Unlike in READ, all ones gets no exception here.
      if (m.m_offset > kMaxFileOffset) return SendSftpStatus(packet.m_id, kSftpStatusFailure, kTextOffsetTooLarge);
      return set(KroRequestType::Write, Content(RefPtr<QtKroWrite>(new QtKroWrite(m.m_handle, m.m_offset, m.m_data))));
    }
    case kSftpLStat: {
      const QtSftpLStat& m = ContentAs<QtSftpLStat>(c);
      // LSTAT and STAT become the same request. The last argument sets them apart: false here, so
      // that a link itself is described, and true for STAT, which follows it.
      return set(KroRequestType::Stat, Content(RefPtr<QtKroStat>(new QtKroStat(m.m_path, m.m_flags, false))));
    }
    case kSftpStat: {
      const QtSftpStat& m = ContentAs<QtSftpStat>(c);
      return set(KroRequestType::Stat, Content(RefPtr<QtKroStat>(new QtKroStat(m.m_path, m.m_flags, true))));
    }
    case kSftpFStat: {
      const QtSftpFStat& m = ContentAs<QtSftpFStat>(c);
      return set(KroRequestType::FStat, Content(RefPtr<QtKroFStat>(new QtKroFStat(m.m_handle, m.m_flags))));
    }
    case kSftpSetStat: {
      const QtSftpSetStat& m = ContentAs<QtSftpSetStat>(c);
      // Converted before the check, which needs to see what is left; the request then carries the
      // same record.
      RefPtrConst<QtKroAttrs> attrs = ConvertAttrs(m.m_attrs);
      if (nothingToSet(m.m_attrs, attrs)) return SendSftpStatus(packet.m_id, 8, kTextUnsupported);
      return set(KroRequestType::SetStat,
                 Content(RefPtr<QtKroSetStat>(new QtKroSetStat(m.m_path, attrs, KroReqPathType::Any))));
    }
    case kSftpFSetStat: {
      const QtSftpFSetStat& m = ContentAs<QtSftpFSetStat>(c);
      RefPtrConst<QtKroAttrs> attrs = ConvertAttrs(m.m_attrs);
      // Same rule as for SETSTAT, applied to an open handle.
      if (nothingToSet(m.m_attrs, attrs)) return SendSftpStatus(packet.m_id, 8, kTextUnsupported);
      return set(KroRequestType::FSetStat, Content(RefPtr<QtKroFSetStat>(new QtKroFSetStat(m.m_handle, attrs))));
    }
    case kSftpOpenDir: {
      const QtSftpOpenDir& m = ContentAs<QtSftpOpenDir>(c);
      return set(KroRequestType::OpenDir, Content(RefPtr<QtKroOpenDir>(new QtKroOpenDir(m.m_path))));
    }
    case kSftpReadDir: {
      const QtSftpReadDir& m = ContentAs<QtSftpReadDir>(c);
      return set(KroRequestType::ReadDir, Content(RefPtr<QtKroReadDir>(new QtKroReadDir(m.m_handle))));
    }
    case kSftpRemove: {
      const QtSftpRemove& m = ContentAs<QtSftpRemove>(c);
      return set(KroRequestType::Remove, Content(RefPtr<QtKroRemove>(new QtKroRemove(m.m_fileName))));
    }
    case kSftpMkDir: {
      const QtSftpMkDir& m = ContentAs<QtSftpMkDir>(c);
      // Attributes that the conversion drops do not lead to a refusal here or in OPEN, as they do
      // in SETSTAT: the directory or file is still asked for, so the request keeps a purpose
      // without them.
      return set(KroRequestType::MkDir, Content(RefPtr<QtKroMkDir>(new QtKroMkDir(m.m_path, ConvertAttrs(m.m_attrs)))));
    }
    case kSftpRmDir: {
      const QtSftpRmDir& m = ContentAs<QtSftpRmDir>(c);
      return set(KroRequestType::RmDir, Content(RefPtr<QtKroRmDir>(new QtKroRmDir(m.m_path))));
    }
    case kSftpRealPath: {
      const QtSftpRealPath& m = ContentAs<QtSftpRealPath>(c);
      return set(KroRequestType::RealPath,
                 Content(RefPtr<QtKroRealPath>(new QtKroRealPath(
                     m.m_originalPath, static_cast<KroControlByte>(m.m_controlByte), m.m_composePaths))));
    }
    case kSftpRename: {
      const QtSftpRename& m = ContentAs<QtSftpRename>(c);
      // The client's flags pass as they are, while the posix-rename extension ends in the same
      // request with fixed flags.
      return set(KroRequestType::Rename, Content(RefPtr<QtKroRename>(new QtKroRename(
                                             m.m_oldPath, m.m_newPath, m.m_flags, KroReqPathType::Any))));
    }
    case kSftpReadLink: {
      const QtSftpReadLink& m = ContentAs<QtSftpReadLink>(c);
      return set(KroRequestType::ReadLink, Content(RefPtr<QtKroReadLink>(new QtKroReadLink(m.m_path))));
    }
    case kSftpLink: {
      const QtSftpLink& m = ContentAs<QtSftpLink>(c);
      // The new link comes first, whichever order the client used: the decoder option chosen by
      // SftpClientDecoderOptions deals with the clients that send the target first.
      return set(KroRequestType::Link, Content(RefPtr<QtKroLink>(new QtKroLink(
                                           m.m_newLinkPath, m.m_existingPath, m.m_symlink, KroReqPathType::Any))));
    }
    case kSftpBlock: {
      const QtSftpBlock& m = ContentAs<QtSftpBlock>(c);
      return set(KroRequestType::Block,
                 Content(RefPtr<QtKroBlock>(new QtKroBlock(m.m_handle, m.m_offset, m.m_length, m.m_flags))));
    }
    case kSftpUnblock: {
      const QtSftpUnblock& m = ContentAs<QtSftpUnblock>(c);
      return set(KroRequestType::Unblock,
                 Content(RefPtr<QtKroUnblock>(new QtKroUnblock(m.m_handle, m.m_offset, m.m_length))));
    }
    default:
      // Reply types and VERSION sent as requests.
      return Unsupported(packet.m_id, packet.m_type);
  }
}

// The branch whose name matches fills a new message and records its type; the tests after the
// chain then decide once for all branches: unknown name, overlong text, invalid UTF-8, other
// malformed data, and only then a request. Names are matched in any protocol version, whether or
// not they were announced to this client.
bool KroSftpProtocol::HandleExtended(const QtSftpPacket& packet, QtKroRequest& req, bool* submit) {
  const QtSftpExtended& ext = ContentAs<QtSftpExtended>(packet.m_content.Get());
  // A missing name becomes an empty one, which no branch matches, so it is answered as
  // unsupported.
  const ncwstring name = ext.m_request ? ncwstring(ext.m_request.GetRef()) : ncwstring();
  // Must come before the next line, which would otherwise make each selection look too late.
  if (name == ncwstring(u"version-select")) return HandleVersionSelect(packet.m_id, ext.m_data.Get());
  m_versionSelect = false;

  ExtReader in(ext.m_data ? ext.m_data->GetData() : SeqPtr<unsigned char>());
  bool known = true;
  bool ok = false;
  RefPtrConst<QuantumS> content;
  // Only a starting value: it is used just when ok is true, and each branch that sets ok also sets
  // the type.
  KroRequestType type = KroRequestType::Open;

  if (name == ncwstring(u"text-seek")) {
    RefPtr<QtKroTextSeek> m(new QtKroTextSeek);
    ok = in.Handle(m->m_handle, u"SftpPacket.Extended.TextSeek: failed at decoding handle") &&
         in.U64(m->m_lineNumber, u"SftpPacket.Extended.TextSeek: failed at decoding line number");
    type = KroRequestType::TextSeek;
    // Recorded even if a field failed to decode. The tests after the chain return before an
    // incomplete message can be used.
    content = Content(m);
  } else if (name == ncwstring(u"check-file-handle")) {
    RefPtr<QtKroCheckFileHandle> m(new QtKroCheckFileHandle);
    ok = in.Handle(m->m_handle, u"SftpPacket.Extended.CheckFileHandle: failed at decoding handle") &&
         in.Text(m->m_hashAlgList, u"SftpPacket.Extended.CheckFileHandle: failed at decoding hash algorithm list") &&
         in.U64(m->m_startOffset, u"SftpPacket.Extended.CheckFileHandle: failed at decoding start offset") &&
         in.U64(m->m_length, u"SftpPacket.Extended.CheckFileHandle: failed at decoding length") &&
         in.U32(m->m_blockSize, u"SftpPacket.Extended.CheckFileHandle: failed at decoding block size");
    type = KroRequestType::CheckFileHandle;
    content = Content(m);
  } else if (name == ncwstring(u"check-file-name")) {
    RefPtr<QtKroCheckFileName> m(new QtKroCheckFileName);
    // Same fields as for check-file-handle, with a path in place of the handle.
    ok = in.Text(m->m_fileName, u"SftpPacket.Extended.CheckFileName: failed at decoding file name") &&
         in.Text(m->m_hashAlgList, u"SftpPacket.Extended.CheckFileName: failed at decoding hash algorithm list") &&
         in.U64(m->m_startOffset, u"SftpPacket.Extended.CheckFileName: failed at decoding start offset") &&
         in.U64(m->m_length, u"SftpPacket.Extended.CheckFileName: failed at decoding length") &&
         in.U32(m->m_blockSize, u"SftpPacket.Extended.CheckFileName: failed at decoding block size");
    type = KroRequestType::CheckFileName;
    content = Content(m);
  } else if (name == ncwstring(u"space-available")) {
    RefPtr<QtKroSpaceAvail> m(new QtKroSpaceAvail);
    ok = in.Text(m->m_path, u"SftpPacket.Extended.SpaceAvail: failed at decoding path");
    type = KroRequestType::SpaceAvail;
    content = Content(m);
  } else if (name == ncwstring(u"home-directory")) {
    RefPtr<QtKroHomeDir> m(new QtKroHomeDir);
    // Read with the same length limit and UTF-8 check as a path, though it is a user name.
    ok = in.Text(m->m_userName, u"SftpPacket.Extended.HomeDir: failed at decoding user name");
    type = KroRequestType::HomeDir;
    content = Content(m);
  } else if (name == ncwstring(u"copy-file")) {
    RefPtr<QtKroFileCopy> m(new QtKroFileCopy);
    ok = in.Text(m->m_srcFileName, u"SftpPacket.Extended.CopyFile: failed at decoding src file name") &&
         in.Text(m->m_dstFileName, u"SftpPacket.Extended.CopyFile: failed at decoding dest file name") &&
         in.Bool(m->m_overwrite, u"SftpPacket.Extended.CopyFile: failed at decoding overwrite");
    type = KroRequestType::FileCopy;
    content = Content(m);
  } else if (name == ncwstring(u"copy-data")) {
    RefPtr<QtKroDataCopy> m(new QtKroDataCopy);
    ok = in.Handle(m->m_readHandle, u"SftpPacket.Extended.CopyData: failed at decoding read handle") &&
         in.U64(m->m_readOffset, u"SftpPacket.Extended.CopyData: failed at decoding read offset") &&
         in.U64(m->m_readLength, u"SftpPacket.Extended.CopyData: failed at decoding read length") &&
         in.Handle(m->m_writeHandle, u"SftpPacket.Extended.CopyData: failed at decoding write handle") &&
         in.U64(m->m_writeOffset, u"SftpPacket.Extended.CopyData: failed at decoding write offset");
    // Both offsets must fit, and all ones is refused for either. They are compared only after
    // decoding succeeded, since otherwise they may not have been read. This is the one branch that
    // answers by itself; the lengths are left to the file system.
    if (ok && (m->m_readOffset > kMaxFileOffset || m->m_writeOffset > kMaxFileOffset))
      return SendSftpStatus(packet.m_id, kSftpStatusFailure, kTextOffsetTooLarge);
    type = KroRequestType::DataCopy;
    content = Content(m);
  } else if (name == ncwstring(u"posix-rename@openssh.com")) {
    // Ends in the same request as RENAME. The extension brings no flags of its own, so they are
    // fixed below as 1 + 2 + 4.
    RefPtr<QtKroRename> m(new QtKroRename);
    ok = in.Text(m->m_oldPath, u"SftpPacket.Extended.PosixRename: failed at decoding old path") &&
         in.Text(m->m_newPath, u"SftpPacket.Extended.PosixRename: failed at decoding new path");
    m->m_flags = 7;  // overwrite, atomic, native
    m->m_reqPathType = KroReqPathType::Any;
    type = KroRequestType::Rename;
    content = Content(m);
  } else if (name == ncwstring(u"hardlink@openssh.com")) {
    RefPtr<QtKroLink> m(new QtKroLink);
    // The existing path comes first in this extension, the reverse of the argument order in
    // Translate's QtKroLink, so the fields are filled by name.
    ok = in.Text(m->m_existingPath, u"SftpPacket.Extended.HardLink: failed at decoding old path") &&
         in.Text(m->m_newLinkPath, u"SftpPacket.Extended.HardLink: failed at decoding new path");
    m->m_symlink = false;
    m->m_reqPathType = KroReqPathType::Any;
    type = KroRequestType::Link;
    content = Content(m);
  } else if (name == ncwstring(u"fsync@openssh.com")) {
    RefPtr<QtKroFSync> m(new QtKroFSync);
    ok = in.Handle(m->m_handle, u"SftpPacket.Extended.FSync: failed at decoding handle");
    type = KroRequestType::FSync;
    content = Content(m);
  } else if (name == ncwstring(u"statvfs@openssh.com")) {
    RefPtr<QtKroStatvfs> m(new QtKroStatvfs);
    ok = in.Text(m->m_path, u"SftpPacket.Extended.Statvfs: failed at decoding path");
    type = KroRequestType::Statvfs;
    content = Content(m);
  } else if (name == ncwstring(u"fstatvfs@openssh.com")) {
    RefPtr<QtKroFStatvfs> m(new QtKroFStatvfs);
    ok = in.Handle(m->m_handle, u"SftpPacket.Extended.FStatvfs: failed at decoding handle");
    type = KroRequestType::FStatvfs;
    content = Content(m);
  } else {
    // Kept apart from ok, so that an unknown name is answered as unsupported and not as malformed.
    known = false;
  }

  if (!known) {
    SubsysLog log;
    log.m_code = kLogUnsupportedExtended;
    log.AddParameters();
    log.AddStr(u"extendedPacketType", name.AsSeq(), 0);
    m_host.SendSubsysLog(log);
    return SendSftpStatus(packet.m_id, 8, kTextUnsupported);
  }
  // Asked before the general failure, so that the client learns the real reason. The limit applies
  // to every text, so an overlong hash algorithm list gets this answer too.
  if (!ok && in.TooLong()) return RefusePathTooLong(packet.m_id, packet.m_type);
  if (!ok && in.NotUtf8()) return RefuseNameNotUtf8(packet.m_id, packet.m_type);
  if (!ok) {
    SubsysLog log;
    log.m_code = kLogBadExtended;
    log.AddParameters();
    log.AddStr(u"extendedPacketType", name.AsSeq(), 0);
    log.AddException(u"result", OpEx(u"Decoding procedure failed, call stack:", in.Context()));
    m_host.SendSubsysLog(log);
    return SendSftpStatus(packet.m_id, 5, kTextBadContent);
  }
  // Only here is the request complete: type and content are set together, and raising submit lets
  // ProcessStdInData send it on.
  req.m_type = type;
  req.m_content = content;
  *submit = true;
  return true;
}

// --- replies --------------------------------------------------------------------

bool KroSftpProtocol::SendSftpPacket(const QtSftpPacket& packet, uint32_t replyOptions,
                                     const RefPtr<QtBytes>& payload) {
  // There are two ways to encode. With a payload of 0x2000 bytes (8192) or more, the packet is
  // built as head, bulk and tail, and the payload can go out from its own memory. With 8191 bytes,
  // or without a payload, everything is encoded into one buffer. In both cases nothing is handed
  // to the host before encoding has succeeded, so a failure never leaves half a packet in the
  // client's stream.
  RefPtr<QtBytes> bytes;
  int r;
  OpCx messages;
  // Without a payload this is an empty view, which falls below the limit and takes the one-buffer
  // way.
  const SeqPtr<unsigned char> shown = payload ? payload->GetData() : SeqPtr<unsigned char>();
  if (shown.size() >= kPiecesFrom) {
    datavect<unsigned char> head;
    datavect<unsigned char> tail;
    // A view without ownership: the bytes stay with the packet's content or the payload, both of
    // which outlive this call.
    SeqPtr<unsigned char> bulk;
    BvectEncodeContext ctx;
    r = SftpEncoder::EncodePieces(head, bulk, tail, ctx, m_version, kMaxPacket, packet,
                                  replyOptions | m_encoderOptions);
    if (r != SftpEncoder::kEncoded) {
      // ctx ends with this block, so its messages are carried over for the log record below.
      messages.AddAll(ctx);
    } else if (bulk.data() == shown.data() && bulk.size() == shown.size()) {
      // The same address and the same length show that the bulk is the payload itself. The new
      // object is given the payload along with head and tail, as the bytes are still needed after
      // this function returns.
      bytes = RefPtr<QtBytes>(new QtBytesPieces(static_cast<datavect<unsigned char>&&>(head), payload,
                                                static_cast<datavect<unsigned char>&&>(tail)));
    } else {
      // The payload is not where the packet shows it: one copy of it all.
      bytes = RefPtr<QtBytes>(new QtBytes);
      // The pieces are joined in wire order. reserve and append report a failure by a nonzero
      // result, hence the chain with || that ends in an exception.
      datavect<unsigned char>& v = bytes->GetWritable();
      if (v.reserve(head.size() + bulk.size() + tail.size()) || v.append(head.data(), head.size()) ||
          v.append(bulk.data(), bulk.size()) || v.append(tail.data(), tail.size()))
        throw std::bad_alloc();
    }
  } else {
    bytes = RefPtr<QtBytes>(new QtBytes);
    BvectEncodeContext ctx(&bytes->GetWritable());
    // The reply's own options are joined with those from Configure, as in the other branch; both
    // must encode a given packet alike.
    r = SftpEncoder::Encode(ctx, m_version, kMaxPacket, packet, replyOptions | m_encoderOptions);
    if (r != SftpEncoder::kEncoded) messages.AddAll(ctx);
  }
  if (r == SftpEncoder::kEncoded) {
    // The packet is complete at this point. True says that it was handed to the host, not that the
    // client has received it.
    m_host.PutClientBytes(bytes);
    return true;
  }
  SubsysLog log;
  log.m_code = kLogEncodeFailed;
  log.m_suppressTo = kLogEncodeFailedTo;
  log.AddParameters();
  log.AddNum(u"packetType", packet.m_type, 0);
  switch (r) {
    case SftpEncoder::kUnknownType:
      log.AddException(u"result", SeqPtr<WCHAR>(u"Packet is unrecognized."));
      break;
    case SftpEncoder::kNotExpressible:
      log.AddException(u"result", SeqPtr<WCHAR>(u"Packet is not supported."));
      break;
    case SftpEncoder::kTooLong:
      log.AddException(u"result", SeqPtr<WCHAR>(u"Packet size is too big."));
      break;
    default:
      // Only this case prints the collected messages; the three above are fully described by their
      // result.
      log.AddException(u"result", OpEx(u"SftpEncoder::Encode() failed, call stack:", messages));
      break;
  }
  m_host.SendSubsysLog(log);
  // The client gets no answer to this id from here. A caller in the input path passes the false
  // on, which ends the loop.
  return false;
}

bool KroSftpProtocol::SendSftpStatus(uint32_t id, uint32_t code, SeqPtr<WCHAR> text) {
  RefPtr<QtSftpStatus> status(new QtSftpStatus);
  status->m_statusCode = code;
  // The status of version 2 consists of the code alone, so text and language tag are left unset
  // there.
  if (m_version >= 3) {
    status->m_errMsgUnsanitized = RefPtr<QtStr>(new QtStr(text));
    // The tag describes the text: "en" goes with a message, and an empty message gets an empty
    // tag.
    status->m_langTagUnsanitized = RefPtr<QtStr>(text.size() ? new QtStr(u"en") : new QtStr);
  }
  QtSftpPacket packet(id, kSftpStatus, RefPtr<QuantumS>(status.Get()));
  return SendSftpPacket(packet, 0);
}

bool KroSftpProtocol::SendExtendedReply(uint32_t id, SeqPtr<WCHAR> what, const RefPtr<QtBytes>& data,
                                        EncodeContext& ctx, bool ok) {
  // ok is the outcome of the caller's own encoding, and ctx must be the context used for it, since
  // it explains a failure in the log. The name in what serves the log only: an extended reply
  // carries no name, so the client knows its layout from the request with the same id.
  if (!ok) {
    SubsysLog log;
    log.m_code = kLogExtReplyFailed;
    log.m_suppressTo = kLogExtReplyFailedTo;
    log.AddParameters();
    log.AddStr(u"extendedPacketType", what, 0);
    log.AddException(u"result", OpEx(u"Encoding procedure failed, call stack:", ctx));
    m_host.SendSubsysLog(log);
    return false;
  }
  QtSftpPacket packet(id, kSftpExtendedReply, RefPtr<QuantumS>(new QtSftpExtendedReply(data)));
  return SendSftpPacket(packet, 0);
}

bool KroSftpProtocol::ProcessKroResponse(const QtKroResponse& response) {
  const uint32_t id = response.m_id;
  const QuantumS* c = response.m_content.Get();
  // Puts the object under a RefPtr at once, so that callers can pass the result of new directly.
  // The Attrs case passes a pointer that it still holds itself, and the object then has two
  // references.
  auto send = [&](unsigned char type, QuantumS* content, uint32_t options) {
    QtSftpPacket packet(id, type, RefPtr<QuantumS>(content));
    return SendSftpPacket(packet, options);
  };
  // The reply is chosen by the response type alone; which request it answers is not known here.
  switch (response.m_type) {
    case KroResponseType::Status: {
      const QtKroStatus& s = ContentAs<QtKroStatus>(c);
      // The text is kept even when the code is replaced: a file-system code of 32 or above arrives
      // as a general failure, with its own message still attached.
      return send(kSftpStatus,
                  new QtSftpStatus(SftpStatusFromKro(static_cast<uint32_t>(s.m_statusCode)),
                                   TextOrEmpty(s.m_errorMessage), TextOrEmpty(s.m_languageTag), RefPtr<QtBytes>()),
                  0);
    }
    case KroResponseType::Handle: {
      const QtKroHandle& h = ContentAs<QtKroHandle>(c);
      return send(kSftpHandle, new QtSftpHandle(BytesOrEmpty(h.m_handle)), 0);
    }
    case KroResponseType::Data: {
      const QtKroData& d = ContentAs<QtKroData>(c);
      // A read that lies wholly behind the end of the file (one of a merged
      // batch) comes back as empty data marked end of file. On the wire that
      // is the end-of-file status: an empty DATA reply is no answer to a
      // client that asked for bytes, and some clients wait for them forever.
      if (d.m_endOfFile && (!d.m_data || d.m_data->GetData().empty()))
        return SendSftpStatus(id, static_cast<uint32_t>(KroStatusCode::Eof),
                              KroStatusCodeDefaultText(static_cast<uint32_t>(KroStatusCode::Eof)));
      // Reached with bytes, marked as the end or not, and with empty data that lacks the mark.
      // Last bytes that carry the mark must go out as DATA, or the client would lose them.
      const RefPtr<QtBytes> data = BytesOrEmpty(d.m_data);
      // The read's bytes serve this reply alone: they go out as they are.
      QtSftpPacket packet(id, kSftpData, RefPtr<QuantumS>(new QtSftpData(data, d.m_endOfFile)));
      // The same object goes in twice, inside the packet and as payload. That lets SendSftpPacket
      // recognise its memory and skip the copy for large reads.
      return SendSftpPacket(packet, 0, data);
    }
    case KroResponseType::Names: {
      const QtKroNames& n = ContentAs<QtKroNames>(c);
      RefPtr<QtVectS<QtSftpName>> names(new QtVectS<QtSftpName>);
      // A missing list goes out as an empty one, and m_endOfList is still passed on.
      if (n.m_names) {
        const QtVectS<QtKroName>& in = n.m_names.GetRef();
        names->Reserve(in.Size());
        for (uint64_t i = 0; i < in.Size(); ++i) names->Add(ConvertName(*in.At(i), m_version));
      }
      // Setting 1 gives the bits 0x40000 and 0x20000 together, 2 gives 0x20000 alone, and any
      // other value gives none.
      const uint32_t options = m_displayTime == 1 ? 0x60000u : m_displayTime == 2 ? 0x20000u : 0u;
      return send(kSftpNames, new QtSftpNames(names, n.m_endOfList), options);
    }
    case KroResponseType::Attrs: {
      RefPtr<QtSftpAttrs> attrs = KroAttrsToSftpAttrs(ContentAs<QtKroAttrs>(c), m_version);
      return send(kSftpAttrs, attrs.Get(), 0);
    }
    case KroResponseType::Name: {
      // SFTP has no reply for a single name, so it goes out as a list with one entry.
      RefPtr<QtVectS<QtSftpName>> names(new QtVectS<QtSftpName>);
      names->Add(ConvertName(ContentAs<QtKroName>(c), m_version));
      return send(kSftpNames, new QtSftpNames(names, false), SftpEncoder::kLongNameIsFileName);
    }
    case KroResponseType::CheckFileReply: {
      const QtKroCheckFileReply& r = ContentAs<QtKroCheckFileReply>(c);
      RefPtr<QtBytes> data(new QtBytes);
      // Missing hash data is written as no bytes at all, which leaves the algorithm name alone in
      // the reply.
      const SeqPtr<unsigned char> hash = r.m_hashData ? r.m_hashData->GetData() : SeqPtr<unsigned char>();
      BvectEncodeContext ctx(&data->GetWritable());
      // On failure the comma expression adds the field's text to the context and yields false, so
      // that ok and the log agree.
      bool ok = EncodeWStrAsUtf8(ctx, r.m_hashAlgUsed ? r.m_hashAlgUsed->AsSeq() : SeqPtr<WCHAR>()).ok ||
                (ctx.Add(u"SftpPacket.ExtendedReply.CheckFileReply: failed at encoding hash algorithm used"), false);
      // The hashes have no length in front of them: they fill the rest of the reply, so nothing
      // may be written after them.
      ok = ok && (EncodeBytes(ctx, hash.data(), hash.size()).ok ||
                  (ctx.Add(u"SftpPacket.ExtendedReply.CheckFileReply: failed at encoding hash bytes"), false));
      return SendExtendedReply(id, u"check-file-reply", data, ctx, ok);
    }
    case KroResponseType::SpaceAvailReply: {
      const QtKroSpaceAvailReply& r = ContentAs<QtKroSpaceAvailReply>(c);
      RefPtr<QtBytes> data(new QtBytes);
      // Four numbers of 8 bytes and one of 4: 4 * 8 + 4 = 36.
      data->GetWritable().reserve(36);
      BvectEncodeContext ctx(&data->GetWritable());
      // Names the field that failed. The && chain below then writes nothing more, so the first
      // failure is the one reported.
      auto put64 = [&](uint64_t v, const WCHAR* field) {
        if (EncodeWord64(ctx, v).ok) return true;
        ctx.Add(field);
        return false;
      };
      const bool ok =
          put64(r.m_bytesOnDevice, u"SftpPacket.ExtendedReply.SpaceAvailReply: failed at encoding bytes on device") &&
          put64(r.m_unusedBytesOnDevice,
                u"SftpPacket.ExtendedReply.SpaceAvailReply: failed at encoding unused bytes on device") &&
          put64(r.m_bytesAvailableToUser,
                u"SftpPacket.ExtendedReply.SpaceAvailReply: failed at encoding bytes available to user") &&
          put64(r.m_unusedBytesAvailableToUser,
                u"SftpPacket.ExtendedReply.SpaceAvailReply: failed at encoding unused bytes available to user") &&
          (EncodeWord32(ctx, r.m_bytesPerAllocationUnit).ok ||
           (ctx.Add(u"SftpPacket.ExtendedReply.SpaceAvailReply: failed at encoding bytes per allocation unit"), false));
      return SendExtendedReply(id, u"space-available-reply", data, ctx, ok);
    }
    case KroResponseType::StatvfsReply: {
      const QtKroStatvfsReply& r = ContentAs<QtKroStatvfsReply>(c);
      RefPtr<QtBytes> data(new QtBytes);
      // Eleven fields of 8 bytes: 11 * 8 = 88. A field added to the table needs 8 more.
      data->GetWritable().reserve(88);
      BvectEncodeContext ctx(&data->GetWritable());
      // The order of this table is the order on the wire, where a client finds each value by its
      // position only; the texts are for the log.
      const struct {
        uint64_t v;
        const WCHAR* text;
      } fields[] = {
          {r.m_bsize, u"SftpPacket.ExtendedReply.StatvfsReply: failed at encoding bsize"},
          {r.m_frsize, u"SftpPacket.ExtendedReply.StatvfsReply: failed at encoding frsize"},
          {r.m_blocks, u"SftpPacket.ExtendedReply.StatvfsReply: failed at encoding blocks"},
          {r.m_bfree, u"SftpPacket.ExtendedReply.StatvfsReply: failed at encoding bfree"},
          {r.m_bavail, u"SftpPacket.ExtendedReply.StatvfsReply: failed at encoding bavail"},
          {r.m_files, u"SftpPacket.ExtendedReply.StatvfsReply: failed at encoding files"},
          {r.m_ffree, u"SftpPacket.ExtendedReply.StatvfsReply: failed at encoding ffree"},
          {r.m_favail, u"SftpPacket.ExtendedReply.StatvfsReply: failed at encoding favail"},
          {r.m_fsid, u"SftpPacket.ExtendedReply.StatvfsReply: failed at encoding fsid"},
          {r.m_flag, u"SftpPacket.ExtendedReply.StatvfsReply: failed at encoding flag"},
          {r.m_namemax, u"SftpPacket.ExtendedReply.StatvfsReply: failed at encoding namemax"},
      };
      bool ok = true;
      // Stops at the first failure, so that the log names one field and no later value slides into
      // its place.
      for (const auto& f : fields) {
        if (!EncodeWord64(ctx, f.v).ok) {
          ctx.Add(f.text);
          ok = false;
          break;
        }
      }
      return SendExtendedReply(id, u"statvfs-reply", data, ctx, ok);
    }
    // A type without a translation is logged only. The client gets no status for this id from
    // here, and the false leaves the consequence to the caller.
    default: {
      SubsysLog log;
      log.m_code = kLogResponseFailed;
      log.AddException(u"result", SeqPtr<WCHAR>(u"Unrecognized KRO response received."));
      m_host.SendSubsysLog(log);
      return false;
    }
  }
}
