/*
 * Builds the structured records that the file system components log. A constructor writes the head
 * group, a maker such as ForRequestFailure opens the parameters group and adds what the request
 * asked for, and callers append further items through chained adders, so the order of the calls is
 * the order of the record. MakeQuantum then encodes the whole. Item counts are worked out before
 * construction, so the counting methods have to follow the adding ones. Texts go in by copy, by
 * takeover or by mere reference, and the last kind must outlive the record.
 */
#include "vfs/KroLog.h"

#include <iterator>
#include <limits>

#include "base/RateText.h"
#include "framework/TextSanitizer.h"
#include "fsproto/FsEnumNames.h"
#include "fsproto/QtKroBlock.h"
#include "fsproto/QtKroCheckFileHandle.h"
#include "fsproto/QtKroCheckFileName.h"
#include "fsproto/QtKroDataCopy.h"
#include "fsproto/QtKroEvAuxError.h"
#include "fsproto/QtKroEvAuxNr.h"
#include "fsproto/QtKroFSetStat.h"
#include "fsproto/QtKroFStat.h"
#include "fsproto/QtKroFileCopy.h"
#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroNativePath.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroRealPath.h"
#include "fsproto/QtKroRename.h"
#include "fsproto/QtKroSetStat.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroTextSeek.h"
#include "fsproto/QtKroUnblock.h"
#include "fsproto/QtKroWrite.h"
#include "sftp/messages/QtSftpStatus.h"
#include "sftp/messages/SftpEnums.h"
#include "vfs/FsResult.h"
#include "vfs/KroLogFieldTexts.h"
#include "vfs/SettingsTree.h"
#include "vfs/KroLogTexts.h"
#include "vfs/KroResultTexts.h"
#include "vfs/SettingWords.h"
#include "vfs/StrellKro.h"

namespace {

// As an offset this value is flagged for hexadecimal, where its twenty decimal digits would be
// hard to recognise; on the write side of a transfer record it is shown as end of file.
constexpr uint64_t kAllOnes = ~uint64_t(0);
// Head items: "kro", moduleName, mountPath, rootPath, code, desc.
constexpr uint64_t kHeadItems = 6;
// The longest message a result group carries.
constexpr uint64_t kMaxMessageChars = 1000;

SeqPtr<WCHAR> Seq(const QtStr* s) { return s ? s->AsSeq() : SeqPtr<WCHAR>(); }

uint8_t MultiLineFlag(SeqPtr<WCHAR> text) {
  for (uint64_t i = 0; i < text.size(); ++i)
    if (text[i] == u'\r' || text[i] == u'\n') return KroLog::kMultiLine;
  return 0;
}

uint8_t DescFlags(uint32_t flags) {
  // Checked before the cast, which would drop the upper bits without a sign: 0x101 would become 1.
  KRO_ENSURE_TEXT(flags <= std::numeric_limits<uint8_t>::max(), "value <= std::numeric_limits<OutType>::max()",
                  "NumCast<unsigned char,unsigned int>");
  return static_cast<uint8_t>(flags);
}

uint8_t OffsetFlags(uint64_t offset) { return offset == kAllOnes ? KroLog::kHexNumber : 0; }

// The settings as indented text; a value is shown by its length alone
// where the trace shows it so (QtNameValueTree::ValueByLengthInOrder): a
// secret's, the one right after a secret's, and those of a plug-in
// module's own keys (opaque), of which the module alone knows which hold a
// secret. A name is left out where the trace leaves it out
// (QtNameValueTree::NameShown).
void AppendSettings(ncwstring& out, const QtNameValueTree& node, uint64_t depth, bool& afterSecret,
                    bool opaque = false) {
  // The line break goes before a node and not after it, so the finished text neither begins nor
  // ends with one. Each level of depth indents by two spaces.
  if (!out.empty()) out.push_back(u'\n');
  out.append(depth * 2, u' ');
  const SeqPtr<WCHAR> name = Seq(node.m_name.Get());
  out.append(QtNameValueTree::NameShown(node, opaque) ? name : SeqPtr<WCHAR>(QtNameValueTree::kNameNotShown));
  const SeqPtr<WCHAR> value = Seq(node.m_value.Get());
  const bool hasChildren = node.m_nested && node.m_nested->Size() != 0;
  // Asked for every node, even one without a value, because afterSecret carries state from one
  // node to the next in reading order. It is one variable for the whole tree, so the state also
  // passes from the last child of a node to that node's next sibling.
  const bool byLength = QtNameValueTree::ValueByLengthInOrder(name, opaque, afterSecret);
  if (!value.empty()) {
    out.push_back(u'=');
    // The length counts WCHAR units: a value of 12 units under the name "x" is shown as x=<12
    // characters>.
    if (byLength) {
      out.push_back(u'<');
      AppendDecimal(out, value.size());
      out.append(u" characters>");
    } else {
      out.append(value);
    }
  } else if (!hasChildren) {
    // A node with neither value nor children ends in "=", which tells an empty setting from a mere
    // parent, shown by its name alone.
    out.push_back(u'=');
  }
  if (hasChildren)
    for (uint64_t i = 0; i < node.m_nested->Size(); ++i) {
      const QtNameValueTree& child = *node.m_nested->At(i);
      // Whether a child counts as a module's own key is decided anew at each level from its
      // parent, while afterSecret is handed on unchanged in identity.
      AppendSettings(out, child, depth + 1, afterSecret, QtNameValueTree::ModuleOwn(node, opaque, child));
    }
}

// The text of an attribute-flags value. Records name the same few values
// again and again (what clients ask for, what a file system returns), so
// the last texts made are kept and copied instead of put together anew.
ncwstring AttrFlagsText(uint32_t value) {
  constexpr unsigned kKept = 4;
  struct Kept {
    uint32_t value[kKept] = {};
    ncwstring text[kKept];
    unsigned used = 0;
    unsigned next = 0;
  };
  // One store for each thread, so no lock is needed. Only the first "used" entries are compared,
  // as the unused ones hold the value 0 with an empty text and would wrongly answer a request for
  // 0.
  thread_local Kept kept;
  for (unsigned i = 0; i < kept.used; ++i)
    if (kept.value[i] == value) return ncwstring(kept.text[i].AsSeq());
  ncwstring text = DescribeAttrFlags(value);
  // The first four values fill slots 0 to 3. After that the slots are replaced in turn, whatever
  // was used last: the fifth new value goes to slot 0, the sixth to slot 1.
  const unsigned slot = kept.used < kKept ? kept.used++ : kept.next++ % kKept;
  kept.value[slot] = value;
  // The store keeps a copy of its own, because the returned text is handed to the record, which
  // takes it over.
  kept.text[slot] = ncwstring(text.AsSeq());
  return text;
}

// How many path items a request's paths give.
bool PairedPaths(KroRequestType t) {
  return t == KroRequestType::Rename || t == KroRequestType::Link || t == KroRequestType::FileCopy ||
         t == KroRequestType::DataCopy;
}

}  // namespace

// --- codes and fixed texts -----------------------------------------------------

uint32_t KroLogCodeOfRequest(uint32_t type) {
  // The handle and the path form of an operation share one code, and the "how" item of the record
  // tells them apart. The codes are whole thousands because KroLogFixedText reads the last three
  // digits as the outcome, and ForRequestFailure adds 200 to them. A type not listed gets 10000.
  switch (static_cast<KroRequestType>(type)) {
    case KroRequestType::Open: return 20000;
    case KroRequestType::Close: return 21000;
    case KroRequestType::Read: return 22000;
    case KroRequestType::Write: return 23000;
    case KroRequestType::FStat:
    case KroRequestType::Stat: return 24000;
    case KroRequestType::SetStat:
    case KroRequestType::FSetStat: return 25000;
    case KroRequestType::OpenDir: return 26000;
    case KroRequestType::ReadDir: return 27000;
    case KroRequestType::Remove: return 28000;
    case KroRequestType::MkDir: return 29000;
    case KroRequestType::RmDir: return 30000;
    case KroRequestType::RealPath: return 31000;
    case KroRequestType::Rename: return 32000;
    case KroRequestType::ReadLink: return 33000;
    case KroRequestType::Link: return 34000;
    case KroRequestType::Block: return 35000;
    case KroRequestType::Unblock: return 36000;
    case KroRequestType::TextSeek: return 37000;
    case KroRequestType::CheckFileHandle:
    case KroRequestType::CheckFileName: return 38000;
    case KroRequestType::SpaceAvail: return 39000;
    case KroRequestType::FileCopy: return 41000;
    case KroRequestType::DataCopy: return 42000;
    case KroRequestType::NativePath: return 43000;
    case KroRequestType::FSync: return 44000;
    case KroRequestType::Statvfs:
    case KroRequestType::FStatvfs: return 45000;
    default: return 10000;
  }
}

SeqPtr<WCHAR> KroLogFixedText(uint32_t code) {
  // These codes have a text of their own and must be tested first: by the rule below, 92200 would
  // count as a plain failure of base 92000.
  switch (code) {
    case 90000: return KroLogTexts::kTransferFileDone;
    case 91000: return KroLogTexts::kListDirDone;
    case 92200: return KroLogTexts::kSshConnectionFailure;
    case 92600: return KroLogTexts::kSshConnectionProgress;
    case 93000: return KroLogTexts::kSshConnectionParams;
    default: break;
  }
  // Code 22200 splits into base 22000 and band 200, which selects the failure text of that base;
  // 32601 has band 601 and selects the progress text of base 32000. A base without a row in the
  // table falls back to kOtherBase.
  const uint32_t band = code % 1000;
  const uint32_t base = code - band;
  const KroLogTexts::BaseTexts* row = &KroLogTexts::kOtherBase;
  for (const KroLogTexts::BaseTexts& t : KroLogTexts::kByBase)
    if (t.base == base) row = &t;
  return band < 200 ? row->success : band < 600 ? row->failure : row->progress;
}

SeqPtr<WCHAR> KroOperationText(uint32_t type) {
  for (const KroLogTexts::OperationText& t : KroLogTexts::kOperations)
    if (t.type == type) return t.text;
  return KroLogTexts::kOtherOperation;
}

SeqPtr<WCHAR> KroPathsProcessedText(uint32_t type) {
  // Made once: the root describes every path request with one of these.
  constexpr uint64_t kCount = std::size(KroLogTexts::kOperations);
  // The returned sequences point into this table, so it has to be static. Entry i belongs to
  // kOperations[i], and the extra entry at kCount serves the types that have no row.
  static const struct Texts {
    ncwstring text[kCount + 1];
    Texts() {
      for (uint64_t i = 0; i <= kCount; ++i) {
        text[i] = ncwstring(i < kCount ? KroLogTexts::kOperations[i].text : KroLogTexts::kOtherOperation);
        text[i].append(u": paths processed.");
      }
    }
  } texts;
  for (uint64_t i = 0; i < kCount; ++i)
    if (KroLogTexts::kOperations[i].type == type) return texts.text[i].AsSeq();
  return texts.text[kCount].AsSeq();
}

ncwstring DescribeOpenFlags(uint32_t value) {
  // The disposition is a number held in a field, not a set of bits, so it is cut out and looked up
  // as a whole. The remaining bits are named one by one afterwards.
  const uint32_t disposition = value & KroOpenFlag::AccessDisposition;
  ncwstring out;
  const SeqPtr<WCHAR> name = LookupKroOpenFlagName(disposition);
  if (name.empty()) {
    // 5 and 6 have no name: written like unnamed bits.
    out.append(u"0x");
    // Adding to the digit zero works for values up to 9: disposition 5 with no other flags gives
    // "0x5".
    out.push_back(static_cast<WCHAR>(u'0' + disposition));
  } else {
    out.append(name);
  }
  const ncwstring rest = KroOpenFlagsToText(value & ~KroOpenFlag::AccessDisposition);
  if (!rest.empty()) {
    out.push_back(u',');
    out += rest;
  }
  return out;
}

ncwstring DescribeAttrFlags(uint32_t value) { return KroAttrFlagsToText(value); }
ncwstring DescribeDesiredAccess(uint32_t value) { return KroDesiredAccessToText(value); }
ncwstring DescribeRenameFlags(uint32_t value) { return KroRenameFlagsToText(value); }

ncwstring DescribeLackedPermissions(bool list, bool readExisting, bool writeExisting, bool deleteExisting,
                                    bool readWriteDeleteNew) {
  using namespace KroLogFieldTexts;
  // The order has to match kPermissionNames, since the index of a missing entry here picks its
  // name there.
  const bool present[] = {list, readExisting, writeExisting, deleteExisting, readWriteDeleteNew};
  uint32_t missing[5];
  uint32_t n = 0;
  for (uint32_t i = 0; i < 5; ++i)
    if (!present[i]) missing[n++] = i;
  if (n == 0) return ncwstring(kNonePermissions);
  ncwstring out;
  for (uint32_t i = 0; i < n; ++i) {
    // The separator is chosen before each name but the first. With three missing, the second gets
    // kComma (2 < 3) and the third kCommaAnd; with two missing, the second gets kAnd.
    if (i > 0) out.append(i + 1 < n ? kComma : n == 2 ? kAnd : kCommaAnd);
    out.append(kPermissionNames[missing[i]]);
  }
  out.append(n == 1 ? kPermission : kPermissions);
  return out;
}

// --- construction ----------------------------------------------------------------

KroLog::KroLog(RefPtrConst<QtStr> moduleName, RefPtrConst<QtStr> mountPath, RefPtrConst<QtStr> rootPath, uint32_t code,
               uint64_t extraItems)
    : KroLog(std::move(moduleName), std::move(mountPath), std::move(rootPath), code, SeqPtr<WCHAR>(), 0, extraItems) {}

// The references are stored before AddHead runs, because the head items point at the texts of
// those members and not at copies. An empty desc selects the fixed text of the code.
KroLog::KroLog(RefPtrConst<QtStr> moduleName, RefPtrConst<QtStr> mountPath, RefPtrConst<QtStr> rootPath, uint32_t code,
               SeqPtr<WCHAR> desc, uint32_t descFlags, uint64_t extraItems)
    : ServiceLog(kHeadItems + extraItems, 2, 2),
      m_code(code),
      m_moduleName(std::move(moduleName)),
      m_mountPath(std::move(mountPath)),
      m_rootPath(std::move(rootPath)) {
  const uint8_t flags = DescFlags(descFlags);
  AddHead(desc, flags, false);
}

KroLog::KroLog(const StrellKro& c, uint32_t code, uint64_t extraItems)
    : KroLog(c.GetModuleName(), c.GetMountPath(), c.GetRootPath(), code, extraItems) {}

KroLog::KroLog(const StrellKro& c, uint32_t code, SeqPtr<WCHAR> desc, uint32_t descFlags, uint64_t extraItems)
    : KroLog(c.GetModuleName(), c.GetMountPath(), c.GetRootPath(), code, desc, descFlags, extraItems) {}

// For a description that outlives the record: it is referred to and not copied. A text built on
// the spot has to go through the SeqPtr overload, which copies it.
KroLog::KroLog(const StrellKro& c, uint32_t code, KroLastingText desc, uint64_t extraItems)
    : ServiceLog(kHeadItems + extraItems, 2, 2),
      m_code(code),
      m_moduleName(c.GetModuleName()),
      m_mountPath(c.GetMountPath()),
      m_rootPath(c.GetRootPath()) {
  AddHead(desc.text, 0, true);
}

// The body runs before the base class is destroyed, so from here on the head items may refer to
// texts that are gone. Nothing that runs later in the destruction may read them.
KroLog::~KroLog() {
  m_rootPath.Reset();
  m_mountPath.Reset();
  m_moduleName.Reset();
}

void KroLog::AddHead(SeqPtr<WCHAR> desc, uint8_t descFlags, bool lastingDesc) {
  // Absent names are left out, so kHeadItems is an upper bound. The group is not ended here: what
  // a caller adds follows the head.
  AddGroup(u"kro", kHead);
  // The names are the record's own references, and the fixed texts last:
  // none of them is copied.
  if (m_moduleName) AddLastingStr(u"moduleName", m_moduleName->AsSeq(), 0);
  if (m_mountPath) AddLastingStr(u"mountPath", m_mountPath->AsSeq(), 0);
  if (m_rootPath) AddLastingStr(u"rootPath", m_rootPath->AsSeq(), 0);
  AddNum(u"code", m_code, 0);
  if (desc.empty())
    AddLastingStr(u"desc", KroLogFixedText(m_code), 0);
  else if (lastingDesc)
    AddLastingStr(u"desc", desc, descFlags);
  else
    AddStr(u"desc", desc, descFlags);
}

OwnPtr<KroLog> KroLog::FromPluginLog(RefPtrConst<QtStr> moduleName, RefPtrConst<QtStr> mountPath,
                                     RefPtrConst<QtStr> rootPath, const KroPluginLog& plugin, uint32_t codeBase) {
  // A plug-in may give a code below 1000 as an offset into its base: 201 with base 20000 becomes
  // 20201. A code of 1000 or more is taken as a full code and the base is ignored.
  const uint32_t code = plugin.code < 1000 ? plugin.code + codeBase : plugin.code;
  const SeqPtr<WCHAR> desc(plugin.desc, NcStrLen(plugin.desc));
  OwnPtr<KroLog> log(new KroLog(std::move(moduleName), std::move(mountPath), std::move(rootPath), code, desc,
                                MultiLineFlag(desc), plugin.itemCount));
  // A null item array is skipped even where itemCount is not 0; the record then has its head
  // alone.
  for (uint32_t i = 0; i < plugin.itemCount && plugin.items; ++i) {
    const KroPluginLogItem& it = plugin.items[i];
    const SeqPtr<WCHAR> name(it.name, NcStrLen(it.name));
    // Item names are in the plug-in's memory, not literals that last, so the flag for a copied
    // name is forced on whatever flags the plug-in gave.
    const uint8_t flags = static_cast<uint8_t>(it.flags | kCopiedName);
    switch (it.type) {
      case GrpType: log->AddGroup(name, flags); break;
      case EndType: log->EndGroup(); break;
      case FlgType: log->AddFlagItem(name, flags); break;
      case NumType: log->AddNum(name, it.value, flags); break;
      case UtcType: log->AddUtc(name, it.value, flags); break;
      // Only the low byte counts as the boolean: a value of 0x100 is logged as false.
      case BlnType: log->AddBln(name, (it.value & 0xFF) != 0, flags); break;
      case StrType: {
        // For a string item the 64-bit value carries the address of a zero-terminated text, which
        // AddStr copies into the record.
        const WCHAR* text = reinterpret_cast<const WCHAR*>(static_cast<uintptr_t>(it.value));
        log->AddStr(name, SeqPtr<WCHAR>(text, NcStrLen(text)), flags);
        break;
      }
      default: break;
    }
  }
  return log;
}

// An upper bound used for reserving: AddRequestPaths logs two paths only for the paired request
// types, and the first one alone for others.
uint64_t KroLog::CountPathItems(const KroRequestPaths& paths) {
  return paths.count == 0 ? 0 : paths.count == 2 ? 2 : 1;
}

OwnPtr<KroLog> KroLog::ForRequestSuccess(const StrellKro& c, const KroRequestPaths& paths, const QtKroRequest& r,
                                         uint64_t extraItems, bool* hasParameters) {
  // Counted first because the sum decides both the size of the record and whether it gets a
  // parameters group. A read with one path has 2 request items, 1 path and 1 group, so 4 besides
  // the head and extraItems.
  const uint64_t desc = CountRequestItems(r);
  const uint64_t pathItems = CountPathItems(paths);
  const bool params = desc != 0 || pathItems != 0;
  OwnPtr<KroLog> log(new KroLog(c, KroLogCodeOfRequest(r), extraItems + desc + pathItems + (params ? 1 : 0)));
  if (params) {
    log->AddParameters();
    log->AddRequestPaths(r, paths);
    log->AddRequest(r);
  }
  // Tells the caller whether the group is already open, so that it can open one itself before
  // adding parameters of its own. A null pointer means the caller does not need to know.
  if (hasParameters) *hasParameters = params;
  return log;
}

OwnPtr<KroLog> KroLog::ForRequestFailure(const StrellKro& c, const KroRequestPaths& paths, const QtKroRequest& r,
                                         uint32_t statusCode, uint64_t extraItems) {
  OwnPtr<KroLog> log(
      new KroLog(c, KroLogCodeOfRequest(r) + 200, extraItems + CountRequestItems(r) + CountPathItems(paths) + 2));
  log->AddParameters();
  log->AddRequestPaths(r, paths);
  log->AddRequest(r);
  log->AddStatusCode(statusCode);
  return log;
}

OwnPtr<KroLog> KroLog::ForTransferEnd(const StrellKro& c, SeqPtr<WCHAR> path, const TransferStats& s,
                                      uint32_t endedBy) {
  return TransferEnd(c, path, false, s, endedBy);
}

// Unlike the overload above, this one does not copy the path, so its text must last as long as the
// record.
OwnPtr<KroLog> KroLog::ForTransferEnd(const StrellKro& c, KroLastingText path, const TransferStats& s,
                                      uint32_t endedBy) {
  return TransferEnd(c, path.text, true, s, endedBy);
}

OwnPtr<KroLog> KroLog::TransferEnd(const StrellKro& c, SeqPtr<WCHAR> path, bool lastingPath, const TransferStats& s,
                                   uint32_t endedBy) {
  // At most 29 items follow: 5 up to bytesWritten, 7 for each of the two sides, and 10 after them.
  // Raise the number when adding items that could exceed it.
  OwnPtr<KroLog> log(new KroLog(c, 90000, 30));
  log->AddParameters();
  if (lastingPath)
    log->Fixed(u"path", path);
  else
    log->AddPath(path);
  // Read once, so that the logged time and both speeds rest on the same figure.
  const uint64_t ms = s.ElapsedMs();
  log->AddNum(u"timeMs", ms, 0);
  log->AddNum(u"bytesRead", s.m_read.totalBytes, 0);
  log->AddNum(u"bytesWritten", s.m_write.totalBytes, 0);

  // The names keep their lengths (literals), so none is measured again.
  struct Side {
    const TransferStats::Counters& c;
    uint64_t merged;
    uint32_t async;
    SeqPtr<WCHAR> speed, rangeOffset, rangeLength, maxSize, maxSizeOps, maxMerged, maxAsync;
    bool eofOffset;
  };
  // Each row pairs one direction's counters with its item names, so the loop below serves both.
  // Only the write row shows an all-ones offset as end of file.
  const Side sides[] = {
      {s.m_read, s.m_maxReadMerged, s.m_maxAsyncReads, u"readSpeed", u"readRangeOffset", u"readRangeLength",
       u"maxReadSize", u"maxSizeReads", u"maxReadMerged", u"maxAsyncReads", false},
      {s.m_write, s.m_maxWriteMerged, s.m_maxAsyncWrites, u"writeSpeed", u"writeRangeOffset", u"writeRangeLength",
       u"maxWriteSize", u"maxSizeWrites", u"maxWriteMerged", u"maxAsyncWrites", true},
  };
  for (const Side& d : sides) {
    const uint64_t total = d.c.totalBytes;
    // A direction that moved nothing has only its total of 0, logged above; skipping it also keeps
    // the share below from dividing by zero.
    if (total == 0) continue;
    // Under 100 ms no speed is given. Dividing before multiplying keeps the product small but
    // drops the fraction: 5000000 bytes in 300 ms give 16666 per ms, so 16666000 per second.
    if (ms > 99) log->AddStr(d.speed, FormatRate(total / ms * 1000).AsSeq(), 0);
    const TransferStats::Range& range = TransferStats::LargestRange(d.c);
    if (d.eofOffset && range.offset == kAllOnes)
      log->Fixed(d.rangeOffset, KroResultTexts::kEof);
    else
      log->AddNum(d.rangeOffset, range.offset, 0);
    log->AddNum(d.rangeLength, range.length, 0);
    log->AddNum(d.maxSize, d.c.maxLength, 0);
    // The part of all bytes that moved in operations of the largest size, worked out as double
    // because an integer quotient would mostly be 0. Eight operations of 32768 bytes in a total of
    // 300000 give about 0.87 and are logged; from 0.9 up the item is left out.
    const double share =
        static_cast<double>(d.c.maxLength) * static_cast<double>(d.c.maxLengthCount) / static_cast<double>(total);
    if (share < 0.9) log->AddStr(d.maxSizeOps, FormatPercent(share).AsSeq(), 0);
    if (d.merged) log->AddNum(d.maxMerged, d.merged, 0);
    if (d.async) log->AddNum(d.maxAsync, d.async, 0);
  }

  log->AddBln(u"createdNewFile", s.m_createdNewFile, 0);
  log->AddBln(u"resizedFile", s.m_resizedFile, 0);
  // At most one of the two is logged, and noBuffering wins where both are set. A record with
  // neither item means that both were false.
  if (s.m_noBuffering)
    log->AddBln(u"noBuffering", true, 0);
  else if (s.m_bufIoBridge)
    log->AddBln(u"bufIoBridge", true, 0);
  if (s.m_reReadsRead) log->AddNum(u"reReadsRead", s.m_reReadsRead, 0);
  if (s.m_reReadsWrite) log->AddNum(u"reReadsWrite", s.m_reReadsWrite, 0);
  if (s.m_finErrorCode) {
    const WinApiError e(SeqPtr<WCHAR>(s.m_finErrorOperation, NcStrLen(s.m_finErrorOperation)), s.m_finErrorCode);
    const SeqPtr<WCHAR> text = e.GetDescription();
    // The description can run over several lines, so its flag is worked out from the text. It is
    // copied, as the error object ends with this block.
    log->AddStr(u"finError", text, MultiLineFlag(text));
  }
  if (s.m_startSize != TransferStats::kNotSet) log->AddNum(u"startSize", s.m_startSize, 0);
  if (s.m_finalSize != TransferStats::kNotSet) log->AddNum(u"finalSize", s.m_finalSize, 0);
  if (s.m_intendedSize != TransferStats::kNotSet) {
    // An unset final size cannot match here, because the outer test has already ruled out kNotSet
    // for the intended size.
    if (s.m_intendedSize == s.m_finalSize)
      log->Fixed(u"intendedSize", KroResultTexts::kEqual);
    else
      log->AddNum(u"intendedSize", s.m_intendedSize, 0);
  }
  // Whatever is not KroEndedBy::Client is logged as a cleanup.
  log->Fixed(u"endedBy",
             endedBy == static_cast<uint32_t>(KroEndedBy::Client) ? KroResultTexts::kClient : KroResultTexts::kCleanup);
  return log;
}

OwnPtr<KroLog> KroLog::ForListingEnd(const StrellKro& c, SeqPtr<WCHAR> path, const DirListStats& s) {
  // The 4 covers the group, the path, the time and the count of entries.
  OwnPtr<KroLog> log(new KroLog(c, 91000, 4));
  log->AddParameters();
  log->AddPath(path);
  log->AddNum(u"timeMs", s.ElapsedMs(), 0);
  log->AddEntriesCount(s.entriesCount);
  return log;
}

// --- request description ------------------------------------------------------

uint64_t KroLog::CountRequestItems(const QtKroRequest& r) {
  // Has to mirror AddRequest case by case, including its conditions, because ForRequestSuccess
  // opens no parameters group on a count of 0. An item added there and not counted here could
  // therefore land outside the group. A failed cast gives 0 here and adds nothing there.
  switch (r.m_type) {
    case KroRequestType::Open: return KroCast<QtKroOpen>(r) ? 2 : 0;
    case KroRequestType::Read: return KroCast<QtKroRead>(r) ? 2 : 0;
    case KroRequestType::Write: return KroCast<QtKroWrite>(r) ? 2 : 0;
    case KroRequestType::FStat: return KroCast<QtKroFStat>(r) ? 2 : 0;
    case KroRequestType::SetStat: return KroCast<QtKroSetStat>(r) ? 1 : 0;
    case KroRequestType::FSetStat: return KroCast<QtKroFSetStat>(r) ? 2 : 0;
    case KroRequestType::RealPath:
      if (const QtKroRealPath* c = KroCast<QtKroRealPath>(r))
        return c->m_controlByte == KroControlByte::StatAlways ? 2 : 1;
      return 0;
    case KroRequestType::Stat:
      // A stat that does not follow links has the additional "how" item, hence 2 and not 1.
      if (const QtKroStat* c = KroCast<QtKroStat>(r)) return c->m_followSymlink ? 1 : 2;
      return 0;
    case KroRequestType::Rename: return KroCast<QtKroRename>(r) ? 1 : 0;
    case KroRequestType::Link: return KroCast<QtKroLink>(r) ? 1 : 0;
    case KroRequestType::Block: return KroCast<QtKroBlock>(r) ? 3 : 0;
    case KroRequestType::Unblock: return KroCast<QtKroUnblock>(r) ? 2 : 0;
    case KroRequestType::TextSeek: return KroCast<QtKroTextSeek>(r) ? 1 : 0;
    case KroRequestType::CheckFileHandle: return KroCast<QtKroCheckFileHandle>(r) ? 4 : 0;
    case KroRequestType::CheckFileName: return KroCast<QtKroCheckFileName>(r) ? 3 : 0;
    case KroRequestType::FileCopy: return KroCast<QtKroFileCopy>(r) ? 1 : 0;
    case KroRequestType::DataCopy: return KroCast<QtKroDataCopy>(r) ? 3 : 0;
    case KroRequestType::NativePath:
      if (const QtKroNativePath* c = KroCast<QtKroNativePath>(r)) return c->m_mode == KroNativePath::FromHandle ? 1 : 0;
      return 0;
    case KroRequestType::FStatvfs: return 1;
    default: return 0;
  }
}

KroLog& KroLog::AddRequest(const QtKroRequest& r) {
  using namespace KroLogTexts;
  switch (r.m_type) {
    case KroRequestType::Open:
      if (const QtKroOpen* c = KroCast<QtKroOpen>(r)) AddOpenFlags(c->m_flags).AddDesiredAccess(c->m_desiredAccess);
      break;
    case KroRequestType::Read:
      if (const QtKroRead* c = KroCast<QtKroRead>(r))
        AddOffset(c->m_offset, OffsetFlags(c->m_offset)).AddLength(c->m_length);
      break;
    case KroRequestType::Write:
      // A write is described by the size of its data, never by the data itself; a request without
      // data has length 0.
      if (const QtKroWrite* c = KroCast<QtKroWrite>(r))
        AddOffset(c->m_offset, OffsetFlags(c->m_offset)).AddLength(c->m_data ? c->m_data->GetData().size() : 0);
      break;
    case KroRequestType::FStat:
      if (const QtKroFStat* c = KroCast<QtKroFStat>(r)) Fixed(u"how", kByHandle).AddAttrs(c->m_flags);
      break;
    case KroRequestType::SetStat:
      // Only the flags that say which attributes are to be set are logged, not their values;
      // missing attributes count as no flags.
      if (const QtKroSetStat* c = KroCast<QtKroSetStat>(r)) AddAttrs(c->m_attrs ? c->m_attrs->m_validAttrFlags : 0);
      break;
    case KroRequestType::FSetStat:
      if (const QtKroFSetStat* c = KroCast<QtKroFSetStat>(r))
        Fixed(u"how", kByHandle).AddAttrs(c->m_attrs ? c->m_attrs->m_validAttrFlags : 0);
      break;
    case KroRequestType::RealPath:
      if (const QtKroRealPath* c = KroCast<QtKroRealPath>(r)) {
        AddControlByte(static_cast<uint32_t>(c->m_controlByte));
        if (c->m_controlByte == KroControlByte::StatAlways) Fixed(u"how", kWithStat);
      }
      break;
    case KroRequestType::Stat:
      if (const QtKroStat* c = KroCast<QtKroStat>(r)) {
        if (!c->m_followSymlink) Fixed(u"how", kNoFollow);
        AddAttrs(c->m_flags);
      }
      break;
    case KroRequestType::Rename:
      if (const QtKroRename* c = KroCast<QtKroRename>(r)) AddRenFlags(c->m_flags);
      break;
    case KroRequestType::Link:
      if (const QtKroLink* c = KroCast<QtKroLink>(r)) Fixed(u"linkType", c->m_symlink ? kSymbolic : kHard);
      break;
    case KroRequestType::Block:
      if (const QtKroBlock* c = KroCast<QtKroBlock>(r))
        AddOffset(c->m_offset, OffsetFlags(c->m_offset)).AddLength(c->m_length).AddBlockFlags(c->m_flags);
      break;
    case KroRequestType::Unblock:
      if (const QtKroUnblock* c = KroCast<QtKroUnblock>(r))
        AddOffset(c->m_offset, OffsetFlags(c->m_offset)).AddLength(c->m_length);
      break;
    case KroRequestType::TextSeek:
      if (const QtKroTextSeek* c = KroCast<QtKroTextSeek>(r)) AddNum(u"lineNumber", c->m_lineNumber, 0);
      break;
    case KroRequestType::CheckFileHandle:
      if (const QtKroCheckFileHandle* c = KroCast<QtKroCheckFileHandle>(r))
        Fixed(u"how", kByHandle)
            .AddOffset(c->m_startOffset, OffsetFlags(c->m_startOffset))
            .AddLength(c->m_length)
            .AddBlockSize(c->m_blockSize);
      break;
    case KroRequestType::CheckFileName:
      if (const QtKroCheckFileName* c = KroCast<QtKroCheckFileName>(r))
        AddOffset(c->m_startOffset, OffsetFlags(c->m_startOffset)).AddLength(c->m_length).AddBlockSize(c->m_blockSize);
      break;
    case KroRequestType::FileCopy:
      if (const QtKroFileCopy* c = KroCast<QtKroFileCopy>(r)) AddOverwrite(c->m_overwrite);
      break;
    case KroRequestType::DataCopy:
      // The length is logged as the client sent it. CopyData takes 0 to mean everything up to the
      // end of the file, so a 0 here is not an empty copy.
      if (const QtKroDataCopy* c = KroCast<QtKroDataCopy>(r))
        AddReadOffset(c->m_readOffset).AddWriteOffset(c->m_writeOffset).AddLength(c->m_readLength);
      break;
    case KroRequestType::NativePath:
      if (const QtKroNativePath* c = KroCast<QtKroNativePath>(r))
        if (c->m_mode == KroNativePath::FromHandle) Fixed(u"how", kByHandle);
      break;
    // Nothing is read from the request, so no cast is needed, and CountRequestItems counts this
    // item without one too.
    case KroRequestType::FStatvfs: Fixed(u"how", kByHandle); break;
    default: break;
  }
  return *this;
}

KroLog& KroLog::AddRequestPaths(const QtKroRequest& r, const KroRequestPaths& paths) {
  if (paths.count == 0) return *this;
  const SeqPtr<WCHAR> first = Seq(paths.At(0));
  // Both conditions are needed: a paired type that came with one path, or another type that came
  // with two, has its first path logged as plain "path".
  if (paths.count == 2 && PairedPaths(r.m_type)) {
    const SeqPtr<WCHAR> second = Seq(paths.At(1));
    switch (r.m_type) {
      case KroRequestType::Rename: return AddOldPath(first).AddNewPath(second);
      // The order is turned round for a link: the first path is the new link and the second is
      // what it refers to.
      case KroRequestType::Link: return AddExistingPath(second).AddNewLinkPath(first);
      case KroRequestType::FileCopy: return AddSourcePath(first).AddDestinationPath(second);
      // PairedPaths lets only four types in, so this is the data copy.
      default: return AddReadPath(first).AddWritePath(second);
    }
  }
  return AddPath(first);
}

KroLog& KroLog::AddSettings(const QtNameValueTree* tree) {
  ncwstring text;
  // Starts false for each tree, so one record's settings do not affect how the next one's are
  // shown. Without a tree the item is still written, with an empty text.
  bool afterSecret = false;
  if (tree) AppendSettings(text, *tree, 0, afterSecret);
  AddStr(u"settings", text.AsSeq(), kMultiLine);
  return *this;
}

// --- plain items -----------------------------------------------------------------

KroLog& KroLog::Text(SeqPtr<WCHAR> name, SeqPtr<WCHAR> text, uint8_t flags) {
  AddStr(name, text, flags);
  return *this;
}

// The text is referred to and not copied, so it must outlive the record, as literals and the fixed
// tables do. Use Text for anything else.
KroLog& KroLog::Fixed(SeqPtr<WCHAR> name, SeqPtr<WCHAR> text) {
  AddLastingStr(name, text, 0);
  return *this;
}

// Takes over a text made for this record, which saves the copy that Text would make. The caller
// must not rely on the string afterwards.
KroLog& KroLog::Made(SeqPtr<WCHAR> name, ncwstring&& text) {
  AddTakenStr(name, static_cast<ncwstring&&>(text), 0);
  return *this;
}

KroLog& KroLog::AddParameters(uint8_t flags) {
  AddGroup(u"parameters", flags);
  return *this;
}
KroLog& KroLog::AddHandler(uint8_t flags) {
  AddGroup(u"handler", flags);
  return *this;
}

// Expands to a whole method, so each name used below also needs its declaration in the class. The
// adders go through Text, so a caller's path may be short-lived.
#define KRO_TEXT_ADDER(Fn, Name) \
  KroLog& KroLog::Fn(SeqPtr<WCHAR> text, uint8_t flags) { return Text(Name, text, flags); }
KRO_TEXT_ADDER(AddPath, u"path")
KRO_TEXT_ADDER(AddOldPath, u"oldPath")
KRO_TEXT_ADDER(AddNewPath, u"newPath")
KRO_TEXT_ADDER(AddModuleName, u"moduleName")
KRO_TEXT_ADDER(AddMountPath, u"mountPath")
KRO_TEXT_ADDER(AddDirectoryType, u"directoryType")
KRO_TEXT_ADDER(AddDestinationPath, u"destinationPath")
KRO_TEXT_ADDER(AddSourcePath, u"sourcePath")
KRO_TEXT_ADDER(AddReadPath, u"readPath")
KRO_TEXT_ADDER(AddWritePath, u"writePath")
KRO_TEXT_ADDER(AddExistingPath, u"existingPath")
KRO_TEXT_ADDER(AddNewLinkPath, u"newLinkPath")
KRO_TEXT_ADDER(AddResolvedPath, u"resolvedPath")
KRO_TEXT_ADDER(AddRemarks, u"remarks")
KRO_TEXT_ADDER(AddPrivilege, u"privilege")
KRO_TEXT_ADDER(AddTimeOrigin, u"timeOrigin")
KRO_TEXT_ADDER(AddCompression, u"compression")
KRO_TEXT_ADDER(AddEncryption, u"encryption")
KRO_TEXT_ADDER(AddHashAlged, u"hashAlged")
KRO_TEXT_ADDER(AddHashAlgsProposed, u"hashAlgsProposed")
KRO_TEXT_ADDER(AddHashAlgsSupported, u"hashAlgsSupported")
#undef KRO_TEXT_ADDER

KroLog& KroLog::AddHow(SeqPtr<WCHAR> text) { return Text(u"how", text); }
KroLog& KroLog::AddLinkType(SeqPtr<WCHAR> text) { return Text(u"linkType", text); }
KroLog& KroLog::AddBridgeFlags(SeqPtr<WCHAR> names) { return Text(u"bridgeFlags", names); }

KroLog& KroLog::AddOverwrite(bool value) {
  AddBln(u"overwrite", value, 0);
  return *this;
}
KroLog& KroLog::AddReachedEof(bool value) {
  AddBln(u"reachedEof", value, 0);
  return *this;
}

// These numbers carry no flags. AddOffset is written out separately because its callers pass
// kHexNumber for an all-ones offset.
#define KRO_NUM_ADDER(Fn, Name)    \
  KroLog& KroLog::Fn(uint64_t n) { \
    AddNum(Name, n, 0);            \
    return *this;                  \
  }
KRO_NUM_ADDER(AddBlockSize, u"blockSize")
KRO_NUM_ADDER(AddLength, u"length")
KRO_NUM_ADDER(AddReadOffset, u"readOffset")
KRO_NUM_ADDER(AddWriteOffset, u"writeOffset")
KRO_NUM_ADDER(AddEntriesCount, u"entriesCount")
KRO_NUM_ADDER(AddTimeNs, u"timeNs")
KRO_NUM_ADDER(AddTimeS, u"timeS")
#undef KRO_NUM_ADDER

KroLog& KroLog::AddOffset(uint64_t n, uint8_t flags) {
  AddNum(u"offset", n, flags);
  return *this;
}

// The value is passed on without conversion, so it must already be in the form that AddUtc takes.
#define KRO_UTC_ADDER(Fn, Name)      \
  KroLog& KroLog::Fn(uint64_t utc) { \
    AddUtc(Name, utc, 0);            \
    return *this;                    \
  }
KRO_UTC_ADDER(AddAccessTime, u"accessTime")
KRO_UTC_ADDER(AddCreateTime, u"createTime")
KRO_UTC_ADDER(AddModifyTime, u"modifyTime")
KRO_UTC_ADDER(AddCTime, u"cTime")
#undef KRO_UTC_ADDER

KroLog& KroLog::Named(SeqPtr<WCHAR> name, SeqPtr<WCHAR> valueName, uint32_t v, uint8_t numFlags) {
  // A value without a name is logged as its number, so that an unknown one can still be read from
  // the record. The name is not copied, so the lookups must return texts that last.
  if (valueName.empty())
    AddNum(name, v, numFlags);
  else
    AddLastingStr(name, valueName, 0);
  return *this;
}

KroLog& KroLog::AddControlByte(uint32_t v) { return Named(u"controlByte", LookupKroControlByteName(v), v); }
KroLog& KroLog::AddFileType(uint32_t v) { return Named(u"fileType", LookupKroTypeName(v), v, kHexNumber); }
KroLog& KroLog::AddRequestType(uint32_t v) { return Named(u"requestType", LookupKroRequestTypeName(v), v); }
KroLog& KroLog::AddStatusCode(uint32_t v) { return Named(u"statusCode", LookupKroStatusCodeName(v), v); }

// The four items made of attribute flags go through the small store of AttrFlagsText; the other
// flag texts below are put together on each call.
KroLog& KroLog::AddAttrs(uint32_t v) { return Made(u"attrs", AttrFlagsText(v)); }
KroLog& KroLog::AddAttrsReturned(uint32_t v) { return Made(u"attrsReturned", AttrFlagsText(v)); }
KroLog& KroLog::AddAttrsApplied(uint32_t v) { return Made(u"attrsApplied", AttrFlagsText(v)); }
KroLog& KroLog::AddAttrsIgnored(uint32_t v) { return Made(u"attrsIgnored", AttrFlagsText(v)); }
KroLog& KroLog::AddAttrBits(uint32_t v) { return Made(u"attrBits", KroAttrBitsToText(v)); }
KroLog& KroLog::AddAttrBitsApplied(uint32_t v) { return Made(u"attrBitsApplied", KroAttrBitsToText(v)); }
KroLog& KroLog::AddAttrBitsNew(uint32_t v) { return Made(u"attrBitsNew", KroAttrBitsToText(v)); }
KroLog& KroLog::AddExtAttrs(uint32_t v) { return Made(u"extAttrs", KroExtAttrFlagsToText(v)); }
KroLog& KroLog::AddDesiredAccess(uint32_t v) { return Made(u"desiredAccess", DescribeDesiredAccess(v)); }
KroLog& KroLog::AddOpenFlags(uint32_t v) { return Made(u"openFlags", DescribeOpenFlags(v)); }
KroLog& KroLog::AddBlockFlags(uint32_t v) { return Made(u"blockFlags", KroOpenFlagsToText(v)); }
KroLog& KroLog::AddRenFlags(uint32_t v) { return Made(u"renFlags", DescribeRenameFlags(v)); }

// --- result groups ---------------------------------------------------------------

KroLog& KroLog::AddResultText(SeqPtr<WCHAR> text) {
  AddException(u"result", text);
  return *this;
}

// Translates the code into its message first, so the record holds the text and not the number. Use
// AddKroStatus or AddSftpStatus where the code itself should appear.
KroLog& KroLog::AddResult(uint32_t code) { return AddResultText(ResultMessage(code)); }

KroLog& KroLog::AddResultGroup(uint8_t flags) {
  AddGroup(u"result", flags);
  return *this;
}

KroLog& KroLog::AddResultError(const SystemError& error) {
  AddSystemError(u"result", error);
  return *this;
}

KroLog& KroLog::CodeItem(SeqPtr<WCHAR> valueName, uint64_t code) {
  // A known code is logged by name. An unknown one is a decimal number up to 99999 and hexadecimal
  // from 100000 on.
  if (!valueName.empty())
    AddLastingStr(u"code", valueName, 0);
  else
    AddNum(u"code", code, code >= 100000 ? kHexNumber : 0);
  return *this;
}

KroLog& KroLog::CleanMessage(SeqPtr<WCHAR> message) {
  if (message.empty()) return *this;
  ncwstring clean;
  // The message can come from another side of a connection, so it is reduced to a single line with
  // a limit of 1000 before it is logged. If nothing is left of it, no item is written, just as for
  // an empty message.
  SanitizeUntrustedText(clean, message, kMaxMessageChars, kSanitizeSingleLine);
  if (!clean.empty()) AddStr(u"message", clean.AsSeq(), 0);
  return *this;
}

KroLog& KroLog::AddKroStatus(const QtKroStatus& status) {
  // Room for the group, its type, the code and the message, the last of which may be left out.
  ReserveMore(4);
  AddResultGroup();
  Fixed(u"type", KroResultTexts::kTypeKro);
  const uint32_t code = static_cast<uint32_t>(status.m_statusCode);
  CodeItem(LookupKroStatusCodeName(code), code);
  return CleanMessage(Seq(status.m_errorMessage.Get()));
}

KroLog& KroLog::AddSftpStatus(const QtSftpStatus& status) {
  ReserveMore(4);
  AddResultGroup();
  Fixed(u"type", KroResultTexts::kTypeSftp);
  const uint32_t code = static_cast<uint32_t>(status.m_statusCode);
  // Status 4, the general failure of the SFTP protocol, gets a fixed text here instead of the name
  // from the lookup. Other codes use the lookup, and a number where it finds no name.
  CodeItem(code == 4 ? SeqPtr<WCHAR>(KroResultTexts::kOpUnsuccessful) : SftpStatusCodeBareName(code), code);
  return CleanMessage(Seq(status.m_errMsgUnsanitized.Get()));
}

KroLog& KroLog::AddEvAuxInfo(const QtKroEvAuxInfo& aux) {
  switch (aux.m_type) {
    case KroEvAuxInfo::WinApiError: {
      const QtKroEvAuxError* e = aux.m_content.DynCast<QtKroEvAuxError>();
      // Checked because the next line needs the operation's name: content that is missing, of
      // another type or without an operation must not get that far.
      KRO_ENSURE_TEXT(e && e->m_operation, "m_ptr != nullptr", "RefPtr<class QtStr>::GetRef");
      AddResultError(WinApiError(e->m_operation->AsSeq(), static_cast<DWORD>(e->m_code)));
      break;
    }
    case KroEvAuxInfo::AfsError:
    case KroEvAuxInfo::FailedAfsSetStatWarning: {
      const QtKroEvAuxNr* n = aux.m_content.DynCast<QtKroEvAuxNr>();
      // Content that is missing or of another type is logged as code 0 and does not stop the
      // record, unlike the case above.
      const uint64_t code = n ? n->m_nr : 0;
      SeqPtr<WCHAR> name;
      // The table is searched only for codes that fit in 32 bits. A larger one keeps an empty
      // name, and CodeItem then writes it as a hexadecimal number.
      if (code <= 0xFFFFFFFFu)
        for (const KroResultTexts::AfsCode& a : KroResultTexts::kAfsCodes)
          if (a.code == code) name = a.name;
      ReserveMore(3);
      AddResultGroup();
      Fixed(u"type", KroResultTexts::kTypeAfs);
      CodeItem(name, code);
      // Each known code's message equals its name, so none is written.
      break;
    }
    // Other kinds of auxiliary information add nothing, not even an empty result group.
    default: break;
  }
  return *this;
}

// --- the quantum -------------------------------------------------------------------

RefPtr<QtKroLog> KroLog::MakeQuantum(bool internal) const {
  // The record is encoded into new bytes on each call and stays unchanged, so items added
  // afterwards are not in a quantum made earlier. The code is passed beside the bytes as well, so
  // it can be read without decoding them.
  RefPtr<QtBytes> data(new QtBytes);
  Encode(data->GetWritable());
  return RefPtr<QtKroLog>(new QtKroLog(static_cast<KroLogCode>(m_code), data, internal));
}
