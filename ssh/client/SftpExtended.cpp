// The extended requests the SFTP client sends and the three extended
// replies it reads (text-seek, check-file, space-available, copy-file,
// copy-data and OpenSSH's rename, statvfs, fsync and limits extensions). Bodies
// use the SFTP data encoding: big-endian numbers, strings with a 32-bit
// length, texts as UTF-8, booleans as one byte.
#include "base/CallStack.h"
#include "base/TextConv.h"
#include "framework/CodecPrimitives.h"
#include "framework/DecodeContext.h"
#include "framework/EncodeContext.h"
#include "framework/quanta/QtBytes.h"
#include "ssh/client/SftpClientOps.h"

namespace SshClient {
namespace Sftp {

namespace {

// Writes one body, naming each field in the encode errors as
// "SshClient::Sftp::Extended::<encoder> at <field>".
class BodyWriter {
 public:
  // The size is what the caller adds up for the whole body, so the room is set aside before the
  // first field is written.
  BodyWriter(SeqPtr<WCHAR> encoder, uint64_t expected) : m_bytes(new QtBytes), m_ctx(&m_bytes->GetWritable()) {
    m_prefix.assign(u"SshClient::Sftp::Extended::");
    m_prefix.append(encoder);
    m_prefix.append(u" at ");
    m_bytes->GetWritable().reserve(expected);
  }

  // Writes the handle's bytes as they are, with no text conversion. Each of these methods returns
  // the writer, and the order of the calls is the order of the fields in the body, which nothing
  // else marks.
  BodyWriter& Handle(SeqPtr<WCHAR> field, SeqPtr<char> handle) {
    // The frame lives just for this call and gives an encode error its location, so it has to stay
    // in scope until the encoder returns.
    Frame f(*this, field);
    EncodeStringT(m_ctx, handle, &f);
    return *this;
  }
  BodyWriter& Text(SeqPtr<WCHAR> field, SeqPtr<WCHAR> text) {
    Frame f(*this, field);
    EncodeWStrAsUtf8T(m_ctx, text, &f);
    return *this;
  }
  BodyWriter& U64(SeqPtr<WCHAR> field, uint64_t v) {
    Frame f(*this, field);
    EncodeWord64T(m_ctx, v, &f);
    return *this;
  }
  BodyWriter& U32(SeqPtr<WCHAR> field, uint32_t v) {
    Frame f(*this, field);
    EncodeWord32T(m_ctx, v, &f);
    return *this;
  }
  BodyWriter& Bool(SeqPtr<WCHAR> field, bool v) {
    Frame f(*this, field);
    EncodeBooleanT(m_ctx, v, &f);
    return *this;
  }

  // Call it last. The count of the byte vector is set here from what the context has written: for
  // a path of three ASCII characters 13 bytes are reserved, and the count becomes 7. The request
  // shares ownership of the bytes, so they outlive the writer, which is a temporary in the calls
  // below.
  RefPtr<QtSftpExtended> Build(SeqPtr<char> name) {
    m_bytes->GetWritable().SetCount(m_ctx.Committed());
    basic_ncstring<WCHAR> wide;
    Utf8ToUtf16(name, wide);
    return RefPtr<QtSftpExtended>(new QtSftpExtended(RefPtr<QtStr>(new QtStr(wide)), m_bytes));
  }

 private:
  // The base is built before the text member exists, so it starts with an empty location and gets
  // the real one in the body. A copy of a frame would still point at the text of the first.
  struct Frame : CallStack {
    basic_ncstring<WCHAR> text;
    Frame(const BodyWriter& w, SeqPtr<WCHAR> field) : CallStack(SeqPtr<WCHAR>(), nullptr), text(w.m_prefix) {
      text.append(field);
      // Taken only after the append, which may move the characters to new storage.
      m_location = text.AsSeq();
    }
  };

  basic_ncstring<WCHAR> m_prefix;
  // Has to be declared before m_ctx: members are initialised in this order, and the context is
  // given the address of these bytes.
  RefPtr<QtBytes> m_bytes;
  BvectEncodeContext m_ctx;
};

// Reads one body, naming each field in the decode errors as
// "SshClient::Sftp::ExtendedReply::<decoder> at <field>".
class BodyReader {
 public:
  // The calls that follow must ask for the fields in the order the body has them, since no field
  // carries a name or a tag.
  BodyReader(SeqPtr<WCHAR> decoder, SeqPtr<unsigned char> body) : m_ctx(body) {
    m_prefix.assign(u"SshClient::Sftp::ExtendedReply::");
    m_prefix.append(decoder);
    m_prefix.append(u" at ");
  }
  void U64(SeqPtr<WCHAR> field, uint64_t& v) {
    Frame f(*this, field);
    DecodeWord64T(m_ctx, v, &f);
  }
  void U32(SeqPtr<WCHAR> field, uint32_t& v) {
    Frame f(*this, field);
    DecodeWord32T(m_ctx, v, &f);
  }
  void Text(SeqPtr<WCHAR> field, basic_ncstring<WCHAR>& v) {
    Frame f(*this, field);
    DecodeWStrAsUtf8T(m_ctx, v, &f);
  }
  // Takes everything that is left, with no length in front, so no field can be read after it.
  void Rest(SeqPtr<WCHAR> field, datavect<unsigned char>& v) {
    Frame f(*this, field);
    DecodeRemainingT(m_ctx, v, &f);
  }

 private:
  struct Frame : CallStack {
    basic_ncstring<WCHAR> text;
    Frame(const BodyReader& r, SeqPtr<WCHAR> field) : CallStack(SeqPtr<WCHAR>(), nullptr), text(r.m_prefix) {
      text.append(field);
      m_location = text.AsSeq();
    }
  };

  basic_ncstring<WCHAR> m_prefix;
  StaticDecodeContext m_ctx;
};

// An upper bound for an encoded text: 4 bytes of length and at most 3 bytes of UTF-8 for each
// UTF-16 unit. A surrogate pair takes two units but only 4 bytes. Five ASCII characters get room
// for 19 bytes and use 9.
uint64_t TextRoom(SeqPtr<WCHAR> t) { return 4 + 3 * t.size(); }

}  // namespace

// --- requests ---------------------------------------------------------------------

RefPtr<QtSftpExtended> Extended::TextSeek(SeqPtr<char> handle, uint64_t lineNumber) {
  // Four bytes for the handle's length, the handle itself and eight for the line number: a handle
  // of 4 bytes makes a body of 16.
  return BodyWriter(u"TextSeek", 4 + handle.size() + 8)
      .Handle(u"handle", handle)
      .U64(u"lineNumber", lineNumber)
      .Build("text-seek");
}

RefPtr<QtSftpExtended> Extended::CheckFileHandle(SeqPtr<char> handle, SeqPtr<WCHAR> hashAlgList, uint64_t startOffset,
                                                 uint64_t length, uint32_t blockSize) {
  // The 20 stands for the two 64-bit numbers and the 32-bit block size at the end.
  return BodyWriter(u"CheckFileHandle", 4 + handle.size() + TextRoom(hashAlgList) + 20)
      .Handle(u"handle", handle)
      .Text(u"hashAlgList", hashAlgList)
      .U64(u"startOffset", startOffset)
      .U64(u"length", length)
      .U32(u"blockSize", blockSize)
      .Build("check-file-handle");
}

// Differs from CheckFileHandle only in its first field, a path sent as UTF-8 instead of an open
// handle, and in the request name. GetCheckFileReply reads the answer to either.
RefPtr<QtSftpExtended> Extended::CheckFileName(SeqPtr<WCHAR> fileName, SeqPtr<WCHAR> hashAlgList,
                                               uint64_t startOffset, uint64_t length, uint32_t blockSize) {
  return BodyWriter(u"CheckFileName", TextRoom(fileName) + TextRoom(hashAlgList) + 20)
      .Text(u"fileName", fileName)
      .Text(u"hashAlgList", hashAlgList)
      .U64(u"startOffset", startOffset)
      .U64(u"length", length)
      .U32(u"blockSize", blockSize)
      .Build("check-file-name");
}

RefPtr<QtSftpExtended> Extended::SpaceAvail(SeqPtr<WCHAR> path) {
  return BodyWriter(u"SpaceAvail", TextRoom(path)).Text(u"path", path).Build("space-available");
}

RefPtr<QtSftpExtended> Extended::FileCopy(SeqPtr<WCHAR> srcFileName, SeqPtr<WCHAR> dstFileName, bool overwrite) {
  // The last byte is the overwrite flag, which the encoding sends as one byte.
  return BodyWriter(u"FileCopy", TextRoom(srcFileName) + TextRoom(dstFileName) + 1)
      .Text(u"srcFileName", srcFileName)
      .Text(u"dstFileName", dstFileName)
      .Bool(u"overwrite", overwrite)
      .Build("copy-file");
}

RefPtr<QtSftpExtended> Extended::DataCopy(SeqPtr<char> readHandle, uint64_t readOffset, uint64_t readLength,
                                          SeqPtr<char> writeHandle, uint64_t writeOffset) {
  // Eight bytes for the lengths of the two handles and 24 for the three 64-bit numbers: with two
  // handles of 4 bytes the body has 40.
  return BodyWriter(u"DataCopy", 8 + readHandle.size() + writeHandle.size() + 24)
      .Handle(u"readHandle", readHandle)
      .U64(u"readOffset", readOffset)
      .U64(u"readLength", readLength)
      .Handle(u"writeHandle", writeHandle)
      .U64(u"writeOffset", writeOffset)
      .Build("copy-data");
}

// The old path goes first; swapped, the request would ask for the opposite rename.
// Session::GetRenameMethod answers 2 for this request, when the version is below 6 and the server
// lists the extension.
RefPtr<QtSftpExtended> Extended::PosixRename_OpenSsh(SeqPtr<WCHAR> oldPath, SeqPtr<WCHAR> newPath) {
  return BodyWriter(u"PosixRename_OpenSsh", TextRoom(oldPath) + TextRoom(newPath))
      .Text(u"oldPath", oldPath)
      .Text(u"newPath", newPath)
      .Build("posix-rename@openssh.com");
}

RefPtr<QtSftpExtended> Extended::Statvfs_OpenSsh(SeqPtr<WCHAR> path) {
  return BodyWriter(u"Statvfs_OpenSsh", TextRoom(path)).Text(u"path", path).Build("statvfs@openssh.com");
}

RefPtr<QtSftpExtended> Extended::FStatvfs_OpenSsh(SeqPtr<char> handle) {
  // Asks by open handle what Statvfs_OpenSsh asks by path; GetStatvfsReply_OpenSsh reads the
  // answer to both.
  return BodyWriter(u"FStatvfs_OpenSsh", 4 + handle.size()).Handle(u"handle", handle).Build("fstatvfs@openssh.com");
}

RefPtr<QtSftpExtended> Extended::FSync_OpenSsh(SeqPtr<char> handle) {
  return BodyWriter(u"FSync_OpenSsh", 4 + handle.size()).Handle(u"handle", handle).Build("fsync@openssh.com");
}

// The name alone is the request. No field is written, so the body is an empty byte object and not
// a null one.
RefPtr<QtSftpExtended> Extended::Limits_OpenSsh() { return BodyWriter(u"Limits_OpenSsh", 0).Build("limits@openssh.com"); }

// --- replies ----------------------------------------------------------------------

void ExtendedReply::DecodeCheckFileReply(SeqPtr<unsigned char> body, CheckFileReply& out) {
  // The reader gets the name of the public getter, so an error text points to the method the
  // caller used.
  BodyReader r(u"GetCheckFileReply", body);
  r.Text(u"hashAlgUsed", out.hashAlgUsed);
  // The hash bytes stay in one piece; dividing them into single hashes is left to the caller.
  r.Rest(u"hashData", out.hashData);
}

// Reads 36 bytes, four 64-bit numbers and one of 32 bits, and does not look at what follows. Each
// field goes straight into out, so after a decode error the fields before the failing one have
// already changed.
void ExtendedReply::DecodeSpaceAvailReply(SeqPtr<unsigned char> body, SpaceAvailReply& out) {
  BodyReader r(u"GetSpaceAvailReply", body);
  r.U64(u"bytesOnDevice", out.bytesOnDevice);
  r.U64(u"unusedBytesOnDevice", out.unusedBytesOnDevice);
  r.U64(u"bytesAvailableToUser", out.bytesAvailableToUser);
  r.U64(u"unusedBytesAvailableToUser", out.unusedBytesAvailableToUser);
  r.U32(u"bytesPerAllocationUnit", out.bytesPerAllocationUnit);
}

void ExtendedReply::DecodeStatvfsReply_OpenSsh(SeqPtr<unsigned char> body, StatvfsReply_OpenSsh& out) {
  // Eleven 64-bit numbers, 88 bytes in all. They have to stay in this order, because a swap would
  // go unnoticed: every field has the same size.
  BodyReader r(u"GetStatvfsReply_OpenSsh", body);
  r.U64(u"m_bsize", out.m_bsize);
  r.U64(u"m_frsize", out.m_frsize);
  r.U64(u"m_blocks", out.m_blocks);
  r.U64(u"m_bfree", out.m_bfree);
  r.U64(u"m_bavail", out.m_bavail);
  r.U64(u"m_files", out.m_files);
  r.U64(u"m_ffree", out.m_ffree);
  r.U64(u"m_favail", out.m_favail);
  r.U64(u"m_fsid", out.m_fsid);
  r.U64(u"m_flag", out.m_flag);
  r.U64(u"m_namemax", out.m_namemax);
}

void ExtendedReply::DecodeLimitsReply_OpenSsh(SeqPtr<unsigned char> body, LimitsReply_OpenSsh& out) {
  // Four 64-bit numbers, 32 bytes, stored just as the server sent them; a zero is not replaced
  // here.
  BodyReader r(u"GetLimitsReply_OpenSsh", body);
  r.U64(u"maxPacketLength", out.maxPacketLength);
  r.U64(u"maxReadLength", out.maxReadLength);
  r.U64(u"maxWriteLength", out.maxWriteLength);
  r.U64(u"maxOpenHandles", out.maxOpenHandles);
}

namespace {

// The reply must not be null, which the getters check first. A reply without data gives an empty
// body, so the trouble shows as a decode error at the first field and not as a null access.
SeqPtr<unsigned char> BodyOf(const RefPtr<QtSftpExtendedReply>& reply) {
  return reply->m_data ? reply->m_data->GetData() : SeqPtr<unsigned char>();
}

}  // namespace

// False means that there is no extended reply to read, and out is then untouched. A body that
// cannot be read is not reported as false but by the decoder's error. The other getters below
// follow the same rule.
bool ExtendedReply::GetCheckFileReply(CheckFileReply& out) const {
  const RefPtr<QtSftpExtendedReply> reply = GetExtendedReply();
  if (!reply) return false;
  DecodeCheckFileReply(BodyOf(reply), out);
  return true;
}

bool ExtendedReply::GetSpaceAvailReply(SpaceAvailReply& out) const {
  const RefPtr<QtSftpExtendedReply> reply = GetExtendedReply();
  if (!reply) return false;
  DecodeSpaceAvailReply(BodyOf(reply), out);
  return true;
}

bool ExtendedReply::GetStatvfsReply_OpenSsh(StatvfsReply_OpenSsh& out) const {
  const RefPtr<QtSftpExtendedReply> reply = GetExtendedReply();
  if (!reply) return false;
  DecodeStatvfsReply_OpenSsh(BodyOf(reply), out);
  return true;
}

bool ExtendedReply::GetLimitsReply_OpenSsh(LimitsReply_OpenSsh& out) const {
  // The local reference keeps the reply, and with it the bytes being decoded, alive until the
  // decoder is done.
  const RefPtr<QtSftpExtendedReply> reply = GetExtendedReply();
  if (!reply) return false;
  DecodeLimitsReply_OpenSsh(BodyOf(reply), out);
  return true;
}

}  // namespace Sftp
}  // namespace SshClient
