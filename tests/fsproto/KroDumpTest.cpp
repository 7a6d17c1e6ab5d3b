// The text dumps of the file-system messages: every class in a table (a
// default object, and one decoded from a body of all-ones bytes, which
// shows each integer at its full width, each boolean as true, each
// enumeration's fall-back for a value without a name and each member as
// null), then the nesting, envelope, vector, port and truncation forms on
// filled objects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/QtOutPort.h"
#include "framework/quanta/QtNameValueTree.h"
#include "tests/fsproto/AllKroMessages.h"
#include "tests/fsproto/FsprotoTestUtil.h"

namespace {

// Pairs a class name with its expected field lines. The name serves both as the key handed to the
// registry or decoder and as the header the dump must begin with. The field texts carry no indent,
// since Expected() adds it, so the rows hold for one indent setting: two columns for fields of the
// outermost object.
struct Row {
  const char* cls;
  std::vector<std::string> fields;  // "m_name: value", in dump order
};

// The dump of a class's fields with DumpIndent {2, 2}: the header, then
// one line per field; a class without fields is its bare name.
std::string Expected(const Row& r) {
  // A class without fields has no colon after its name: QtKroEof dumps as "QtKroEof", not
  // "QtKroEof:".
  if (r.fields.empty()) return r.cls;
  std::string s = std::string(r.cls) + ":";
  // The line feed goes in front of the field, so the text ends without one. For QtKroClose the
  // result is "QtKroClose:\n  m_handle: null". A dump with a trailing line feed would therefore
  // fail the comparison.
  for (const std::string& f : r.fields) s += "\n  " + f;
  return s;
}

// Brings a dump into a narrow string, so that tests can compare it with plain literals. In the
// indent pair, the first number is the column of the outermost fields and the second is what a
// nested object adds to it. With {2, 2} fields stand at column 2, those of a member at 4, and
// those of a member's member at 6. Truncation is off unless a test asks for it.
std::string Dump(const Quantum& q, DumpIndent indent = {2, 2}, bool truncate = false) {
  return Narrow(q.Dump(indent, truncate).AsSeq());
}

// Every class, default-constructed.
const Row kDefaults[] = {
    {"QtKroAce", {"m_type: KroAceType.AccessAllowed", "m_flags: 0", "m_mask: 0", "m_who: null"}},
    {"QtKroAcl", {"m_flags: 0", "m_aces: null"}},
    {"QtKroAttrs", {"m_validAttrFlags: 0", "m_type: KroType.Unknown", "m_size: 0", "m_allocSize: 0", "m_owner: null", "m_group: null", "m_permissions: 0", "m_accessTime: 0", "m_accessTimeNs: 0", "m_createTime: 0", "m_createTimeNs: 0", "m_modifyTime: 0", "m_modifyTimeNs: 0", "m_cTime: 0", "m_cTimeNs: 0", "m_acl: null", "m_attrBits: 0", "m_attrBitsValid: 0", "m_textHint: 0", "m_mimeType: null", "m_linkCount: 0", "m_validExtAttrFlags: 0", "m_intendedSize: 0", "m_noBuffering: 0"}},
    {"QtKroBlock", {"m_handle: null", "m_offset: 0", "m_length: 0", "m_flags: 0"}},
    {"QtKroChangePassword", {"m_curPassword: null", "m_newPassword: null"}},
    {"QtKroCheckFileHandle", {"m_handle: null", "m_hashAlgList: null", "m_startOffset: 0", "m_length: 0", "m_blockSize: 0"}},
    {"QtKroCheckFileName", {"m_fileName: null", "m_hashAlgList: null", "m_startOffset: 0", "m_length: 0", "m_blockSize: 0"}},
    {"QtKroCheckFileReply", {"m_hashAlgUsed: null", "m_hashData: null", "m_bytesHashed: 4294967295"}},
    {"QtKroClientVersion", {}},
    {"QtKroClientVersionReply", {"m_versionUnsanitized: null"}},
    {"QtKroClose", {"m_handle: null"}},
    {"QtKroData", {"m_data: null", "m_endOfFile: false"}},
    {"QtKroDataCopy", {"m_readHandle: null", "m_readOffset: 0", "m_readLength: 0", "m_writeHandle: null", "m_writeOffset: 0"}},
    {"QtKroEof", {}},
    {"QtKroEvAuxError", {"m_operation: null", "m_code: 0"}},
    {"QtKroEvAuxInfo", {"m_type: KroEvAuxInfo.WinApiError", "m_content: null"}},
    {"QtKroEvAuxNr", {"m_nr: 0"}},
    {"QtKroEvAuxStr", {"m_str: null"}},
    {"QtKroEvRequest", {"m_index: 0", "m_id: 0", "m_type: KroRequestType.0", "m_content: null"}},
    {"QtKroEvResponse", {"m_id: 0", "m_type: KroResponseType.0", "m_content: null", "m_auxInfos: null"}},
    {"QtKroFSetStat", {"m_handle: null", "m_attrs: null"}},
    {"QtKroFStat", {"m_handle: null", "m_flags: 0"}},
    {"QtKroFStatvfs", {"m_handle: null"}},
    {"QtKroFSync", {"m_handle: null"}},
    {"QtKroFileCopy", {"m_srcFileName: null", "m_dstFileName: null", "m_overwrite: false"}},
    {"QtKroHandle", {"m_handle: null", "m_createdNewFile: false"}},
    {"QtKroHomeDir", {"m_userName: null"}},
    {"QtKroInit", {"m_handlerIdx: 0", "m_root: null", "m_outLog: null"}},
    {"QtKroLink", {"m_newLinkPath: null", "m_existingPath: null", "m_symlink: false", "m_reqPathType: KroReqPathType.Any"}},
    {"QtKroLog", {"m_code: KroLogCode.0", "m_data: null", "m_internal: false", "m_outConfirm: null"}},
    {"QtKroLogConfirm", {}},
    {"QtKroMkDir", {"m_path: null", "m_attrs: null"}},
    {"QtKroName", {"m_fileName: null", "m_attrs: null"}},
    {"QtKroNames", {"m_names: null", "m_endOfList: false"}},
    {"QtKroNativePath", {"m_mode: KroNativePath.FromPath", "m_handle: null", "m_path: null"}},
    {"QtKroNotifyRemove", {"m_handlerIdx: 0", "m_path: null"}},
    {"QtKroNotifyRename", {"m_oldHandlerIdx: 0", "m_newHandlerIdx: 0", "m_oldNativePath: null", "m_newNativePath: null"}},
    {"QtKroNotifyTransfer", {"m_handlerIdx: 0", "m_nativePath: null", "m_createdNewFile: false", "m_resizedFile: false", "m_bytesWritten: 0", "m_endedBy: KroEndedBy.Unknown"}},
    {"QtKroOpen", {"m_fileName: null", "m_desiredAccess: 0", "m_flags: 0", "m_attrs: null"}},
    {"QtKroOpenDir", {"m_path: null"}},
    {"QtKroPlainRequest", {"m_id: 0", "m_type: KroRequestType.0", "m_content: null", "m_internal: false"}},
    {"QtKroPosixPerm", {}},
    {"QtKroPosixPermReply", {"m_posixPermDir: 0", "m_posixPermFile: 0"}},
    {"QtKroRead", {"m_handle: null", "m_offset: 0", "m_length: 0"}},
    {"QtKroReadDir", {"m_handle: null"}},
    {"QtKroReadLink", {"m_path: null"}},
    {"QtKroRealPath", {"m_originalPath: null", "m_controlByte: KroControlByte.NoCheck", "m_composePaths: null"}},
    {"QtKroRemove", {"m_fileName: null"}},
    {"QtKroRename", {"m_oldPath: null", "m_newPath: null", "m_flags: 0", "m_reqPathType: KroReqPathType.Any"}},
    {"QtKroRequest", {"m_id: 0", "m_type: KroRequestType.0", "m_content: null", "m_outResponse: null", "m_outLog: null", "m_internal: false"}},
    {"QtKroResponse", {"m_id: 0", "m_type: KroResponseType.0", "m_content: null"}},
    {"QtKroRmDir", {"m_path: null"}},
    {"QtKroSetStat", {"m_path: null", "m_attrs: null", "m_reqPathType: KroReqPathType.Any"}},
    {"QtKroSpaceAvail", {"m_path: null"}},
    {"QtKroSpaceAvailReply", {"m_bytesOnDevice: 0", "m_unusedBytesOnDevice: 0", "m_bytesAvailableToUser: 0", "m_unusedBytesAvailableToUser: 0", "m_bytesPerAllocationUnit: 0"}},
    {"QtKroStat", {"m_path: null", "m_flags: 0", "m_followSymlink: true"}},
    {"QtKroStatus", {"m_statusCode: KroStatusCode.Ok", "m_errorMessage: null", "m_languageTag: null"}},
    {"QtKroStatvfs", {"m_path: null"}},
    {"QtKroStatvfsReply", {"m_bsize: 0", "m_frsize: 0", "m_blocks: 0", "m_bfree: 0", "m_bavail: 0", "m_files: 0", "m_ffree: 0", "m_favail: 0", "m_fsid: 0", "m_flag: 0", "m_namemax: 0"}},
    {"QtKroTextSeek", {"m_handle: null", "m_lineNumber: 0"}},
    {"QtKroUnblock", {"m_handle: null", "m_offset: 0", "m_length: 0"}},
    {"QtKroUpload", {"m_provider: KroProvider.DllProvider", "m_mountPath: null", "m_rootPath: null", "m_nativePath: null", "m_removed: false", "m_createdNewFile: false", "m_resizedFile: false", "m_bytesWritten: 0", "m_endedBy: KroEndedBy.Unknown"}},
    {"QtKroWinPathReply", {"m_winPath: null", "m_longPath: null", "m_dirBlocked: false", "m_fileBlocked: false"}},
    {"QtKroWrite", {"m_handle: null", "m_offset: 0", "m_data: null"}},
};

TEST(KroDump, EveryClassDefault) {
  // Pins the size of the table, so that a row lost or added by accident is noticed. Whoever adds a
  // message class with a row here must raise this number as well.
  EXPECT_EQ(std::size(kDefaults), 64u);
  // The defaults are not uniformly zero, so a row cannot be filled in by pattern. QtKroStat
  // follows symlinks, QtKroCheckFileReply starts m_bytesHashed at 4294967295, and QtKroAttrs
  // starts at the named type Unknown. The envelopes start with type 0, which has no name and shows
  // as "KroRequestType.0" or "KroResponseType.0".
  for (const Row& r : kDefaults) {
    RefPtr<QuantumS> q = QuantumRegistry::Instance()->Create(r.cls);
    // Ends the whole test rather than one row, because the next statement needs an object to refer
    // to. The class name is printed so that a misspelled or unregistered row can be found.
    ASSERT_TRUE(q) << r.cls;
    // Compares complete texts, so the order of the fields, their number and their spelling all
    // count. Moving a field in a class's dump breaks its row even when the values stay the same.
    EXPECT_EQ(Dump(q.GetRef()), Expected(r));
  }
}

// Every class without a content member, decoded from a body of 0xFF bytes:
// integers all ones, booleans true (but the internal flag, which never
// reads true from outside), enumerations without a name for the value,
// members null (their size word 0xFFFFFFFF).
const Row kAllOnes[] = {
    {"QtKroAce", {"m_type: KroAceType.4294967295", "m_flags: 4294967295", "m_mask: 4294967295", "m_who: null"}},
    {"QtKroAcl", {"m_flags: 4294967295", "m_aces: null"}},
    {"QtKroAttrs", {"m_validAttrFlags: 4294967295", "m_type: KroType.4294967295", "m_size: 18446744073709551615", "m_allocSize: 18446744073709551615", "m_owner: null", "m_group: null", "m_permissions: 4294967295", "m_accessTime: 18446744073709551615", "m_accessTimeNs: 4294967295", "m_createTime: 18446744073709551615", "m_createTimeNs: 4294967295", "m_modifyTime: 18446744073709551615", "m_modifyTimeNs: 4294967295", "m_cTime: 18446744073709551615", "m_cTimeNs: 4294967295", "m_acl: null", "m_attrBits: 4294967295", "m_attrBitsValid: 4294967295", "m_textHint: 255", "m_mimeType: null", "m_linkCount: 4294967295", "m_validExtAttrFlags: 4294967295", "m_intendedSize: 18446744073709551615", "m_noBuffering: 255"}},
    {"QtKroBlock", {"m_handle: null", "m_offset: 18446744073709551615", "m_length: 18446744073709551615", "m_flags: 4294967295"}},
    {"QtKroChangePassword", {"m_curPassword: null", "m_newPassword: null"}},
    {"QtKroCheckFileHandle", {"m_handle: null", "m_hashAlgList: null", "m_startOffset: 18446744073709551615", "m_length: 18446744073709551615", "m_blockSize: 4294967295"}},
    {"QtKroCheckFileName", {"m_fileName: null", "m_hashAlgList: null", "m_startOffset: 18446744073709551615", "m_length: 18446744073709551615", "m_blockSize: 4294967295"}},
    {"QtKroCheckFileReply", {"m_hashAlgUsed: null", "m_hashData: null", "m_bytesHashed: 18446744073709551615"}},
    {"QtKroClientVersion", {}},
    {"QtKroClientVersionReply", {"m_versionUnsanitized: null"}},
    {"QtKroClose", {"m_handle: null"}},
    {"QtKroData", {"m_data: null", "m_endOfFile: true"}},
    {"QtKroDataCopy", {"m_readHandle: null", "m_readOffset: 18446744073709551615", "m_readLength: 18446744073709551615", "m_writeHandle: null", "m_writeOffset: 18446744073709551615"}},
    {"QtKroEof", {}},
    {"QtKroEvAuxError", {"m_operation: null", "m_code: 18446744073709551615"}},
    {"QtKroEvAuxNr", {"m_nr: 18446744073709551615"}},
    {"QtKroEvAuxStr", {"m_str: null"}},
    {"QtKroFSetStat", {"m_handle: null", "m_attrs: null"}},
    {"QtKroFStat", {"m_handle: null", "m_flags: 4294967295"}},
    {"QtKroFStatvfs", {"m_handle: null"}},
    {"QtKroFSync", {"m_handle: null"}},
    {"QtKroFileCopy", {"m_srcFileName: null", "m_dstFileName: null", "m_overwrite: true"}},
    {"QtKroHandle", {"m_handle: null", "m_createdNewFile: true"}},
    {"QtKroHomeDir", {"m_userName: null"}},
    {"QtKroInit", {"m_handlerIdx: 4294967295", "m_root: null", "m_outLog: null"}},
    {"QtKroLink", {"m_newLinkPath: null", "m_existingPath: null", "m_symlink: true", "m_reqPathType: KroReqPathType.255"}},
    {"QtKroLog", {"m_code: KroLogCode.4294967295", "m_data: null", "m_internal: false", "m_outConfirm: null"}},
    {"QtKroLogConfirm", {}},
    {"QtKroMkDir", {"m_path: null", "m_attrs: null"}},
    {"QtKroName", {"m_fileName: null", "m_attrs: null"}},
    {"QtKroNames", {"m_names: null", "m_endOfList: true"}},
    {"QtKroNativePath", {"m_mode: KroNativePath.255", "m_handle: null", "m_path: null"}},
    {"QtKroNotifyRemove", {"m_handlerIdx: 4294967295", "m_path: null"}},
    {"QtKroNotifyRename", {"m_oldHandlerIdx: 4294967295", "m_newHandlerIdx: 4294967295", "m_oldNativePath: null", "m_newNativePath: null"}},
    {"QtKroNotifyTransfer", {"m_handlerIdx: 4294967295", "m_nativePath: null", "m_createdNewFile: true", "m_resizedFile: true", "m_bytesWritten: 18446744073709551615", "m_endedBy: KroEndedBy.255"}},
    {"QtKroOpen", {"m_fileName: null", "m_desiredAccess: 4294967295", "m_flags: 4294967295", "m_attrs: null"}},
    {"QtKroOpenDir", {"m_path: null"}},
    {"QtKroPosixPerm", {}},
    {"QtKroPosixPermReply", {"m_posixPermDir: 65535", "m_posixPermFile: 65535"}},
    {"QtKroRead", {"m_handle: null", "m_offset: 18446744073709551615", "m_length: 4294967295"}},
    {"QtKroReadDir", {"m_handle: null"}},
    {"QtKroReadLink", {"m_path: null"}},
    {"QtKroRealPath", {"m_originalPath: null", "m_controlByte: KroControlByte.255", "m_composePaths: null"}},
    {"QtKroRemove", {"m_fileName: null"}},
    {"QtKroRename", {"m_oldPath: null", "m_newPath: null", "m_flags: 4294967295", "m_reqPathType: KroReqPathType.255"}},
    {"QtKroRmDir", {"m_path: null"}},
    {"QtKroSetStat", {"m_path: null", "m_attrs: null", "m_reqPathType: KroReqPathType.255"}},
    {"QtKroSpaceAvail", {"m_path: null"}},
    {"QtKroSpaceAvailReply", {"m_bytesOnDevice: 18446744073709551615", "m_unusedBytesOnDevice: 18446744073709551615", "m_bytesAvailableToUser: 18446744073709551615", "m_unusedBytesAvailableToUser: 18446744073709551615", "m_bytesPerAllocationUnit: 4294967295"}},
    {"QtKroStat", {"m_path: null", "m_flags: 4294967295", "m_followSymlink: true"}},
    {"QtKroStatus", {"m_statusCode: KroStatusCode.4294967295", "m_errorMessage: null", "m_languageTag: null"}},
    {"QtKroStatvfs", {"m_path: null"}},
    {"QtKroStatvfsReply", {"m_bsize: 18446744073709551615", "m_frsize: 18446744073709551615", "m_blocks: 18446744073709551615", "m_bfree: 18446744073709551615", "m_bavail: 18446744073709551615", "m_files: 18446744073709551615", "m_ffree: 18446744073709551615", "m_favail: 18446744073709551615", "m_fsid: 18446744073709551615", "m_flag: 18446744073709551615", "m_namemax: 18446744073709551615"}},
    {"QtKroTextSeek", {"m_handle: null", "m_lineNumber: 18446744073709551615"}},
    {"QtKroUnblock", {"m_handle: null", "m_offset: 18446744073709551615", "m_length: 18446744073709551615"}},
    {"QtKroUpload", {"m_provider: KroProvider.255", "m_mountPath: null", "m_rootPath: null", "m_nativePath: null", "m_removed: true", "m_createdNewFile: true", "m_resizedFile: true", "m_bytesWritten: 18446744073709551615", "m_endedBy: KroEndedBy.255"}},
    {"QtKroWinPathReply", {"m_winPath: null", "m_longPath: null", "m_dirBlocked: true", "m_fileBlocked: true"}},
    {"QtKroWrite", {"m_handle: null", "m_offset: 18446744073709551615", "m_data: null"}},
};

TEST(KroDump, EveryClassAllOnes) {
  // Serves only for its length in the loop below. 256 bytes are more than any class in the table
  // reads: the longest, QtKroAttrs with its members null, takes 118. The bytes left over in the
  // body are skipped by the decoder and do not make it fail.
  const std::string body(256, '\xFF');
  // The size word that precedes a body, in hexadecimal: 0x100 is 256. It must match the length of
  // the body, so change both together.
  std::string frame = "00000100";
  for (size_t i = 0; i < body.size(); ++i) frame += "FF";
  // The six classes with an m_content member have no row: QtKroEvAuxInfo, QtKroEvRequest,
  // QtKroEvResponse, QtKroPlainRequest, QtKroRequest and QtKroResponse. Their content is
  // introduced by a class name that must be on the envelope's list of allowed names, and a run of
  // 0xFF bytes cannot spell one.
  for (const Row& r : kAllOnes) {
    const Decoded d = DecodeHex(r.cls, frame);
    ASSERT_TRUE(d.ok) << r.cls;
    // The printed numbers give away the width of a field on the wire: 255 for one byte, 65535 for
    // two, 4294967295 for four and 18446744073709551615 for eight. A field whose width changes by
    // mistake shows here even if its default still looks right. Reply ports such as m_outLog are
    // null because no bytes are read for them.
    EXPECT_EQ(Dump(d.obj.GetRef()), Expected(r));
  }
}

// --- forms on filled objects -----------------------------------------------------------

std::vector<std::string> Lines(const std::string& s) {
  // Splits at line feeds so that tests can address a dump line by its index, with the header at 0.
  // The line feeds themselves are dropped. An empty text gives one empty line, and a text ending
  // in a line feed would give an empty last line.
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the last character, so that the end of the text closes the final line just
  // as a line feed would. With "<" the last line would be lost, since dumps do not end with a line
  // feed.
  for (size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == '\n') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// Makes n bytes that run through the letters A to Z and start again after 26. Counting(4) is 41 42
// 43 44, which a hex dump shows as "ABCD" in its text column. The result is a new object for each
// call, so callers may hand it over without sharing.
RefPtr<QtBytes> Counting(size_t n) {
  RefPtr<QtBytes> b(new QtBytes);
  for (size_t i = 0; i < n; ++i) b->GetWritable().push_back(static_cast<unsigned char>(0x41 + i % 26));
  return b;
}

TEST(KroDump, NestedMessageStandsOnItsMemberLine) {
  RefPtr<QtKroAttrs> a(new QtKroAttrs);
  a->m_validAttrFlags = 4;
  a->m_type = KroType::Directory;
  a->m_permissions = 0755;
  RefPtr<QtKroMkDir> m(new QtKroMkDir(Text(u"/upload/new"), a));
  const std::vector<std::string> l = Lines(Dump(m.GetRef()));
  // One header line, one for m_path, one for m_attrs and 24 for the fields of QtKroAttrs make 27.
  // A new field in QtKroAttrs changes this count and moves the last index checked below.
  ASSERT_EQ(l.size(), 27u);
  EXPECT_EQ(l[0], "QtKroMkDir:");
  EXPECT_EQ(l[1], "  m_path: QtStr, '/upload/new'");
  EXPECT_EQ(l[2], "  m_attrs: QtKroAttrs:");
  EXPECT_EQ(l[3], "    m_validAttrFlags: 4");
  EXPECT_EQ(l[4], "    m_type: KroType.Directory");
  // The fields of the nested object start at index 3 and m_permissions is the seventh of them,
  // hence index 9. The octal 0755 set above comes out as decimal 493.
  EXPECT_EQ(l[9], "    m_permissions: 493");
  EXPECT_EQ(l[26], "    m_noBuffering: 0");

  // A name without attributes ends with the null member; with them, their
  // fields lie one step deeper than the name's.
  RefPtr<QtKroName> n(new QtKroName(Text(u"f"), nullptr));
  // Compared as one text, because a null member must end the dump on its own line, with neither a
  // colon nor nested lines after it.
  EXPECT_EQ(Dump(n.GetRef()), "QtKroName:\n  m_fileName: QtStr, 'f'\n  m_attrs: null");
  n->m_attrs = a;
  // Index 3 follows the header, m_fileName and the m_attrs line. It stands at column 4, which is
  // the name's column 2 plus the step of 2.
  EXPECT_EQ(Lines(Dump(n.GetRef()))[3], "    m_validAttrFlags: 4");

  // A value without a name: the enumeration's name and the number.
  a->m_type = static_cast<KroType>(0);
  // The same object is dumped on its own here, so m_type is at index 2 and column 2, not at index
  // 4 and column 4 as inside QtKroMkDir.
  EXPECT_EQ(Lines(Dump(a.GetRef()))[2], "  m_type: KroType.0");
}

TEST(KroDump, EachLevelOfNestingAddsOneStep) {
  // Builds four levels from the inside out: an entry in a vector, the vector in an access list,
  // the list in the attributes and those in the request. Distinct small numbers (1, 2 and 3) let
  // the expected text tell m_flags of the entry from m_flags of the list.
  RefPtr<QtVectS<QtKroAce>> aces(new QtVectS<QtKroAce>);
  aces->Add(RefPtrConst<QtKroAce>(new QtKroAce(KroAceType::AccessDenied, 1, 2, Text(u"S-1-1-0"))));
  RefPtr<QtKroAttrs> a(new QtKroAttrs);
  a->m_acl = RefPtr<QtKroAcl>(new QtKroAcl(3, aces));
  RefPtr<QtKroFSetStat> f(new QtKroFSetStat(Counting(1), a));
  const std::string d = Dump(f.GetRef());
  EXPECT_NE(d.find("\n  m_attrs: QtKroAttrs:\n    m_validAttrFlags: 0\n"), std::string::npos) << d;
  // Follows the columns down: m_acl at 4, the fields of the list at 6, the element's index at 8
  // and the element's fields at 10. A vector thus takes a step of its own between its owner and
  // its elements. The text goes on to m_attrBits to show that the column falls back to 4 once the
  // list has ended.
  EXPECT_NE(d.find("\n    m_acl: QtKroAcl:\n      m_flags: 3\n      m_aces: QtVectS, 1 objects\n"
                   "        [0] QtKroAce:\n          m_type: KroAceType.AccessDenied\n          m_flags: 1\n"
                   "          m_mask: 2\n          m_who: QtStr, 'S-1-1-0'\n    m_attrBits: 0\n"),
            std::string::npos)
      << d;

  // Indent 0 starts field lines at "m_"; step 0 keeps nested fields at
  // their parent's depth. The header is never indented and nothing ends
  // with a line feed.
  EXPECT_EQ(Lines(Dump(f.GetRef(), {0, 2}))[1].rfind("m_handle: QtBytes, 1 bytes", 0), 0u);
  // Index 1 is m_handle and index 2 its single row of hex, so m_attrs comes at index 3. With a
  // step of 0 the first field of the attributes at index 4 shares column 3 with m_attrs itself.
  const std::vector<std::string> flat = Lines(Dump(f.GetRef(), {3, 0}));
  EXPECT_EQ(flat[0], "QtKroFSetStat:");
  EXPECT_EQ(flat[3], "   m_attrs: QtKroAttrs:");
  EXPECT_EQ(flat[4], "   m_validAttrFlags: 0");
  EXPECT_NE(Dump(f.GetRef()).back(), '\n');
}

TEST(KroDump, HandlesAndDataAreHexDumpsCutWhenTruncating) {
  RefPtr<QtKroClose> c(new QtKroClose(Counting(4)));
  const std::vector<std::string> l = Lines(Dump(c.GetRef()));
  // The header, the m_handle line with the byte count, and one row of hex. The row is indented one
  // step deeper than its field, so it starts at column 4 with an eight-digit offset.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[1], "  m_handle: QtBytes, 4 bytes");
  EXPECT_EQ(l[2].rfind("    00000000   41 42 43 44 ", 0), 0u) << l[2];
  EXPECT_NE(l[2].find("ABCD"), std::string::npos);

  RefPtr<QtKroWrite> w(new QtKroWrite(Counting(2), 9, Counting(100)));
  const std::vector<std::string> whole = Lines(Dump(w.GetRef()));
  // The terms follow the dump: the header, two lines for the 2-byte handle, m_offset, the m_data
  // line, and seven rows for 100 bytes at 16 a row. Six rows hold 96 bytes and the seventh the
  // last four, so it begins at offset 96, or 0x60. That is index 11.
  ASSERT_EQ(whole.size(), 1u + 2 + 1 + 1 + 7);
  EXPECT_EQ(whole[4], "  m_data: QtBytes, 100 bytes");
  EXPECT_EQ(whole[11].rfind("    00000060   ", 0), 0u);
  const std::vector<std::string> cut = Lines(Dump(w.GetRef(), {2, 2}, true));
  // Truncation keeps four rows, which is 64 bytes, and adds a line with three dots. The last row
  // kept starts at offset 48, or 0x30, at index 8. The 2-byte handle is short enough to stay as it
  // was.
  ASSERT_EQ(cut.size(), 1u + 2 + 1 + 1 + 4 + 1);
  // The count tells the true length even though fewer bytes are shown, so a reader can see how
  // much was cut.
  EXPECT_EQ(cut[4], "  m_data: QtBytes, 100 bytes");
  EXPECT_EQ(cut[8].rfind("    00000030   ", 0), 0u);
  EXPECT_EQ(cut[9], "    ...");
}

TEST(KroDump, LongTextsAreCutOnlyWhenTruncating) {
  // Two lengths on either side of the limit: 64 characters still go out whole, 70 are cut.
  // Different letters keep the two fields from being mistaken for each other.
  const std::u16string seventy(70, u'x');
  const std::u16string sixtyFour(64, u'y');
  RefPtr<QtKroStatus> s(new QtKroStatus(KroStatusCode::Eof, Text(seventy.c_str()), Text(sixtyFour.c_str())));
  // Without truncation the full 70 characters appear and no length is given.
  EXPECT_EQ(Lines(Dump(s.GetRef()))[2], "  m_errorMessage: QtStr, '" + std::string(70, 'x') + "'");
  const std::vector<std::string> cut = Lines(Dump(s.GetRef(), {2, 2}, true));
  EXPECT_EQ(cut[1], "  m_statusCode: KroStatusCode.Eof");
  // The number before a cut text is the count of characters kept, 51, and not the original 70.
  // This differs from bytes, where the count stays that of the whole. The three dots stand inside
  // the quotes.
  EXPECT_EQ(cut[2], "  m_errorMessage: QtStr, 51 chars, '" + std::string(51, 'x') + "...'");
  EXPECT_EQ(cut[3], "  m_languageTag: QtStr, '" + std::string(64, 'y') + "'");
  // A line feed inside a text goes out as it is.
  RefPtr<QtKroOpenDir> o(new QtKroOpenDir(Text(u"a\nb")));
  // Checked as one text and not through Lines(), which would break the path in two. Code that
  // splits dumps at line feeds has to expect that a value may span several lines.
  EXPECT_EQ(Dump(o.GetRef()), "QtKroOpenDir:\n  m_path: QtStr, 'a\nb'");
}

TEST(KroDump, EnvelopesShowTheContentsOwnClass) {
  RefPtr<QtKroResponse> r(new QtKroResponse(5, KroResponseType::Status,
                                            RefPtr<QtKroStatus>(new QtKroStatus(KroStatusCode::Ok, Text(u""), nullptr))));
  // An empty text and a missing one stay distinct: m_errorMessage shows as '' and m_languageTag as
  // null. The content's class name stands on the m_content line, and its fields follow one step
  // deeper.
  EXPECT_EQ(Dump(r.GetRef()),
            "QtKroResponse:\n  m_id: 5\n  m_type: KroResponseType.Status\n  m_content: QtKroStatus:\n"
            "    m_statusCode: KroStatusCode.Ok\n    m_errorMessage: QtStr, ''\n    m_languageTag: null");
  // Nothing compares the type with the content's class.
  r->m_type = KroResponseType::Handle;
  // The dump prints what the object holds, so a type that disagrees with its content stays visible
  // as such. This helps when looking into a wrongly built reply.
  EXPECT_NE(Dump(r.GetRef()).find("m_type: KroResponseType.Handle\n  m_content: QtKroStatus:"), std::string::npos);
  r->m_content.Reset();
  // An envelope without content has no nested lines, so m_content, its last field, is also the
  // last line.
  EXPECT_EQ(Lines(Dump(r.GetRef())).back(), "  m_content: null");

  RefPtr<QtKroEvRequest> e(new QtKroEvRequest(7, 8, KroRequestType::Remove, RefPtr<QtKroRemove>(new QtKroRemove(Text(u"/x")))));
  EXPECT_EQ(Dump(e.GetRef()), "QtKroEvRequest:\n  m_index: 7\n  m_id: 8\n  m_type: KroRequestType.Remove\n"
                              "  m_content: QtKroRemove:\n    m_fileName: QtStr, '/x'");

  // Wraps a number in a detail record and that in a vector, the deepest form an event response
  // takes in this test. The expected columns are 4 for the element's index, 6 for its fields and 8
  // for the number.
  RefPtr<QtVectS<QtKroEvAuxInfo>> aux(new QtVectS<QtKroEvAuxInfo>);
  aux->Add(RefPtrConst<QtKroEvAuxInfo>(
      new QtKroEvAuxInfo(KroEvAuxInfo::AfsError, RefPtr<QtKroEvAuxNr>(new QtKroEvAuxNr(200500)))));
  // Type 0 has no name, and the content is null while the details are present. This shows that the
  // details are dumped independently of the content.
  RefPtr<QtKroEvResponse> er(new QtKroEvResponse(3, static_cast<KroResponseType>(0), nullptr, aux));
  EXPECT_EQ(Dump(er.GetRef()), "QtKroEvResponse:\n  m_id: 3\n  m_type: KroResponseType.0\n  m_content: null\n"
                               "  m_auxInfos: QtVectS, 1 objects\n    [0] QtKroEvAuxInfo:\n"
                               "      m_type: KroEvAuxInfo.AfsError\n      m_content: QtKroEvAuxNr:\n        m_nr: 200500");

  // Takes the largest 32-bit id, which would come out as -1 if it were printed as signed. The
  // content has no fields, so its bare name ends the m_content line and m_internal follows at once
  // at column 2.
  RefPtr<QtKroPlainRequest> p(new QtKroPlainRequest(4294967295u, KroRequestType::PosixPerm, RefPtr<QtKroPosixPerm>(new QtKroPosixPerm), true));
  EXPECT_EQ(Dump(p.GetRef()), "QtKroPlainRequest:\n  m_id: 4294967295\n  m_type: KroRequestType.PosixPerm\n"
                              "  m_content: QtKroPosixPerm\n  m_internal: true");
}

// "QtOutPort[T]: 0x" and the port's address in upper-case hexadecimal
// without leading zeros.
std::string PortText(const char* type, const void* port) {
  // A 64-bit address needs at most 16 digits and the closing zero, so 32 characters leave room.
  char buf[32];
  // The detour through uintptr_t to unsigned long long gives an argument that fits the format
  // whatever the width of a pointer. The address differs from run to run, so it is computed from
  // the port and not written into the expected texts.
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(port)));
  return std::string("QtOutPort[") + type + "]: 0x" + buf;
}

TEST(KroDump, ReplyPortsShowInDumpsButNeverTravel) {
  RefPtr<QtOutPort<QtKroResponse>> resp(new QtOutPort<QtKroResponse>);
  RefPtr<QtOutPort<QtKroLog>> log(new QtOutPort<QtKroLog>);
  // The content carries a null handle on purpose: it adds exactly one nested line, at index 4. The
  // two ports and m_internal then follow at indexes 5 to 7.
  RefPtr<QtKroRequest> r(new QtKroRequest(1, KroRequestType::Close, RefPtr<QtKroClose>(new QtKroClose(nullptr)), resp, log, true));
  std::vector<std::string> l = Lines(Dump(r.GetRef()));
  ASSERT_EQ(l.size(), 8u);
  EXPECT_EQ(l[4], "    m_handle: null");
  EXPECT_EQ(l[5], "  m_outResponse: " + PortText("QtKroResponse", resp.Get()));
  EXPECT_EQ(l[6], "  m_outLog: " + PortText("QtKroLog", log.Get()));
  EXPECT_EQ(l[7], "  m_internal: true");

  // Sends the request through its wire form and back. The decoded copy has the same eight lines,
  // but the ports have become null and m_internal, true before, reads false. A port is an object
  // of this process and means nothing to a peer.
  const Encoded e = EncodeToHex(r.GetRef());
  ASSERT_TRUE(e.ok);
  const Decoded d = DecodeHex("QtKroRequest", e.hex);
  ASSERT_TRUE(d.ok);
  l = Lines(Dump(d.obj.GetRef()));
  EXPECT_EQ(l[5], "  m_outResponse: null");
  EXPECT_EQ(l[6], "  m_outLog: null");
  EXPECT_EQ(l[7], "  m_internal: false");

  RefPtr<QtOutPort<QtKroLogConfirm>> confirm(new QtOutPort<QtKroLogConfirm>);
  // The confirm port is the last field of the log, which is why back() finds it both before and
  // after the trip over the wire.
  RefPtr<QtKroLog> kl(new QtKroLog(KroLogCode::InitSuccess, Counting(1), false, confirm));
  EXPECT_EQ(Lines(Dump(kl.GetRef())).back(), "  m_outConfirm: " + PortText("QtKroLogConfirm", confirm.Get()));
  EXPECT_EQ(Lines(Dump(kl.GetRef()))[1], "  m_code: KroLogCode.InitSuccess");
  // The result of encoding is not checked apart; if it failed, there would be nothing to decode
  // and the assertion after this would end the test.
  const Decoded dl = DecodeHex("QtKroLog", EncodeToHex(kl.GetRef()).hex);
  ASSERT_TRUE(dl.ok);
  EXPECT_EQ(Lines(Dump(dl.obj.GetRef())).back(), "  m_outConfirm: null");
  // The record's own constructor leaves the port unset.
  EXPECT_FALSE(QtKroLog(KroLogCode::InitSuccess, Counting(1), true).m_outConfirm);

  RefPtr<QtKroInit> init(new QtKroInit(2, nullptr, log));
  // Ports are labelled with the type they accept, so this one says QtKroLog and not the class that
  // holds it. The null m_root directly before it shows that a missing member does not upset the
  // lines after it.
  EXPECT_EQ(Dump(init.GetRef()), "QtKroInit:\n  m_handlerIdx: 2\n  m_root: null\n  m_outLog: " + PortText("QtKroLog", log.Get()));
}

TEST(KroDump, VectorsListEveryElementByIndex) {
  QtVect<QtKroEof> eofs;
  eofs.Add(RefPtrConst<QtKroEof>(new QtKroEof));
  eofs.Add(RefPtrConst<QtKroEof>(new QtKroEof));
  // Truncation is on, yet both elements are listed: it shortens long values, not the list. The
  // vector's own header stays at column 0 although the indent is 4, and an element without fields
  // takes a single line.
  EXPECT_EQ(Dump(eofs, {4, 2}, true), "QtVect, 2 objects\n    [0] QtKroEof\n    [1] QtKroEof");
  // An empty vector is its count alone, so even a deep indent leaves no trace.
  EXPECT_EQ(Dump(QtVectS<QtKroName>(), {6, 2}), "QtVectS, 0 objects");

  QtVect<QtKroOpenDir> many;
  // Eleven elements, so that the index reaches two digits. Each takes two lines after the header,
  // which puts element i at index 1 + 2 * i, and element 10 at 21. Indexes are not padded, so
  // "[10]" is one character wider than "[9]".
  for (int i = 0; i < 11; ++i) many.Add(RefPtrConst<QtKroOpenDir>(new QtKroOpenDir(Text(u"/d"))));
  const std::vector<std::string> l = Lines(Dump(many, {0, 2}));
  EXPECT_EQ(l[0], "QtVect, 11 objects");
  EXPECT_EQ(l[1], "[0] QtKroOpenDir:");
  EXPECT_EQ(l[2], "  m_path: QtStr, '/d'");
  EXPECT_EQ(l.back(), "  m_path: QtStr, '/d'");
  EXPECT_EQ(l[21], "[10] QtKroOpenDir:");
  // Moving the indent from 0 to 2 shifts an element's fields from column 2 to 4: they follow the
  // element's own column plus one step.
  EXPECT_EQ(Lines(Dump(many, {2, 2}))[2], "    m_path: QtStr, '/d'");

  RefPtr<QtKroNames> n(new QtKroNames(RefPtr<QtVectS<QtKroName>>(new QtVectS<QtKroName>), true));
  // An empty list shows as a vector of 0 objects, where a missing one would be null. The two also
  // differ on the wire.
  EXPECT_EQ(Dump(n.GetRef()), "QtKroNames:\n  m_names: QtVectS, 0 objects\n  m_endOfList: true");

  RefPtr<QtVectS<QtStr>> compose(new QtVectS<QtStr>);
  compose->Add(RefPtrConst<QtStr>(Text(u"/a")));
  compose->Add(RefPtrConst<QtStr>(Text(u"b")));
  RefPtr<QtKroRealPath> rp(new QtKroRealPath(Text(u"/"), KroControlByte::StatAlways, compose));
  // A text as element stands on its index line, since it has no fields to put beneath. The order
  // is that in which the elements were added.
  EXPECT_EQ(Dump(rp.GetRef()), "QtKroRealPath:\n  m_originalPath: QtStr, '/'\n  m_controlByte: KroControlByte.StatAlways\n"
                               "  m_composePaths: QtVectS, 2 objects\n    [0] QtStr, '/a'\n    [1] QtStr, 'b'");
}

TEST(KroDump, NumbersPrintAsStoredWithoutNamesOrOctal) {
  RefPtr<QtKroPosixPermReply> p(new QtKroPosixPermReply(0755, 0644));
  // The permissions are given in octal but printed in decimal: 0755 is 493 and 0644 is 420.
  EXPECT_EQ(Dump(p.GetRef()), "QtKroPosixPermReply:\n  m_posixPermDir: 493\n  m_posixPermFile: 420");
  EXPECT_EQ(Dump(p.GetRef(), {2, 2}, true), Dump(p.GetRef()));
  // Flag words come out as plain sums without names for the bits: 0x10002 is 65538 and 0x23 is 35.
  RefPtr<QtKroOpen> o(new QtKroOpen(Text(u"/f"), 0x10002, 0x23, nullptr));
  EXPECT_EQ(Dump(o.GetRef()), "QtKroOpen:\n  m_fileName: QtStr, '/f'\n  m_desiredAccess: 65538\n  m_flags: 35\n"
                              "  m_attrs: null");
  RefPtr<QtKroUpload> u(new QtKroUpload);
  u->m_endedBy = static_cast<KroEndedBy>(9);
  u->m_provider = KroProvider::StrellKroWinProvider;
  // Index 1 is the first field and index 9 the last, after three paths, three booleans and the
  // byte count. An enumeration value outside its names, here 9, appears as its number.
  const std::vector<std::string> l = Lines(Dump(u.GetRef()));
  EXPECT_EQ(l[1], "  m_provider: KroProvider.StrellKroWinProvider");
  EXPECT_EQ(l[9], "  m_endedBy: KroEndedBy.9");
  // Indent and truncation have nothing to act on in a class without fields, so unusual settings
  // still give the bare name.
  EXPECT_EQ(Dump(QtKroLogConfirm(), {9, 9}, true), "QtKroLogConfirm");
  EXPECT_EQ(Dump(QtKroPosixPerm(), {0, 0}, false), "QtKroPosixPerm");
}

// Secrets never reach a dump: passwords and the secret values of settings
// trees show their length, wherever they are nested.
TEST(KroDump, SecretsShowOnlyTheirLength) {
  // The lengths differ, 10 and 3 characters, so the expected text also proves that the two
  // passwords are not swapped. The request around them shows that masking holds when the dump is
  // started from an enclosing object.
  RefPtr<QtKroChangePassword> pw(new QtKroChangePassword(Text(u"old-secret"), Text(u"n3w")));
  RefPtr<QtKroPlainRequest> r(new QtKroPlainRequest(1, KroRequestType::ChangePassword, pw, false));
  const std::string d = Dump(r.GetRef());
  EXPECT_NE(d.find("  m_content: QtKroChangePassword:\n    m_curPassword: <10 characters>\n"
                   "    m_newPassword: <3 characters>"),
            std::string::npos)
      << d;
  EXPECT_EQ(d.find("secret"), std::string::npos);

  // Builds one node of a settings tree. A null value leaves the node without a value, which is how
  // a node that merely groups children is made, and children are left out by default.
  auto node = [](const char16_t* k, const char16_t* v, RefPtr<QtVectS<QtNameValueTree>> kids = nullptr) {
    return RefPtrConst<QtNameValueTree>(new QtNameValueTree(Text(k), v ? Text(v) : nullptr, kids));
  };
  // Puts a password one level below the other settings, so that masking is also tested on a child
  // node. Its name is written in lower case, unlike the others.
  RefPtr<QtVectS<QtNameValueTree>> proxy(new QtVectS<QtNameValueTree>);
  proxy->Add(node(u"password", u"pr0xy-pw"));
  RefPtr<QtVectS<QtNameValueTree>> mount(new QtVectS<QtNameValueTree>);
  mount->Add(node(u"MountPath", u"/r"));
  // (Before the secrets: a value right after a secret's shows by its
  // length, as its line may continue the secret.)
  mount->Add(node(u"HostKeyBlob", u"public-key"));
  mount->Add(node(u"KeyBlob", u"PRIVATE-KEY-BYTES"));
  mount->Add(node(u"ObfsKeyword", u"kw"));
  mount->Add(node(u"ProxyPassphrase", u"phrase-text"));
  mount->Add(node(u"Proxy", nullptr, proxy));
  RefPtr<QtKroInit> init(new QtKroInit(0, RefPtr<QtNameValueTree>(new QtNameValueTree(Text(u"Provider"), Text(u"StrellKroSftp"), mount)), nullptr));
  const std::string id = Dump(init.GetRef());
  // The search terms are parts of the values that do not occur in the node names, otherwise a name
  // would be taken for a leak. The short value is searched for with its quotes, as it would stand
  // if it were printed like an ordinary text.
  for (const char* secret : {"pr0xy", "PRIVATE", "'kw'", "phrase-text"}) EXPECT_EQ(id.find(secret), std::string::npos) << id;
  // A public key is no secret.
  EXPECT_NE(id.find("m_value: QtStr, 'public-key'"), std::string::npos) << id;
  // 17 is the length of "PRIVATE-KEY-BYTES", and 8 below that of the nested "pr0xy-pw". Together
  // with the plain '/r' they show that masking goes by node and leaves ordinary settings readable.
  EXPECT_NE(id.find("m_value: <17 characters>"), std::string::npos) << id;
  EXPECT_NE(id.find("m_value: <8 characters>"), std::string::npos) << id;
  EXPECT_NE(id.find("m_value: QtStr, '/r'"), std::string::npos) << id;
}

}  // namespace
