// Fuzzes the conversions of what a plug-in module hands the process: its
// response records (every response type, with attributes, names and access
// control entries), its attribute records, and its log records.
//
// Input: one byte choosing the module version (3 or 4), then a response
// type (one byte picking a known type, or any number), that type's record,
// then a log record; every field comes from the input (fuzz/FuzzInput.h),
// texts may be null, arrays hold exactly the count the record gives (a
// module cannot be checked for lying about its own array lengths).
//
// Checks: a record is refused or becomes a response that encodes, decodes
// and encodes again to the same bytes; attributes taken from a module and
// given back to one keep every field; a module's log record becomes a
// record the SSH server's reader takes whole, item by item.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "base/WException.h"
#include "fuzz/FsprotoFuzzSupport.h"
#include "fuzz/FuzzInput.h"
#include "vfs/KroLog.h"
#include "vfs/providers/plugin/StrellKroDll.h"
#include "vfs/providers/plugin/StrellKroDllCallbacks.h"

namespace {

const uint32_t kTypes[] = {KRO_RESP_STATUS, KRO_RESP_HANDLE,          KRO_RESP_DATA,
                           KRO_RESP_NAMES,  KRO_RESP_ATTRS,           KRO_RESP_NAME,
                           KRO_RESP_CHECKFILEREPLY, KRO_RESP_SPACEAVAILREPLY, KRO_RESP_STATVFSREPLY};

// Keeps the arrays a record points to alive.
struct Storage {
  std::deque<std::vector<KRO_Ace>> aces;
  std::deque<std::vector<KRO_Name>> names;
  std::deque<std::string> bytes;
};

KRO_Attrs ReadAttrs(FuzzInput& in, Storage& st) {
  KRO_Attrs a{};
  a.validAttrFlags = in.U32();
  a.type = in.Byte();
  a.size = in.U64();
  a.allocSize = in.U64();
  a.owner = in.Text();
  a.group = in.Text();
  a.permissions = in.U32();
  a.accessTime = in.U64();
  a.accessTimeNs = in.U32();
  a.createTime = in.U64();
  a.createTimeNs = in.U32();
  a.modifyTime = in.U64();
  a.modifyTimeNs = in.U32();
  a.cTime = in.U64();
  a.cTimeNs = in.U32();
  a.aclFlags = in.U32();
  a.aceCount = in.Byte() % 5;
  std::vector<KRO_Ace>& aces = st.aces.emplace_back(a.aceCount);
  for (KRO_Ace& e : aces) {
    e.type = in.Byte();
    e.flags = in.U32();
    e.mask = in.U32();
    e.who = in.Text();
  }
  a.aces = aces.empty() && (in.Byte() & 1) ? nullptr : aces.data();
  a.attrBits = in.U32();
  a.attrBitsValid = in.U32();
  a.textHint = in.Byte();
  a.mimeType = in.Text();
  a.linkCount = in.U32();
  return a;
}

bool SameText(const KRO_WCHAR* a, const KRO_WCHAR* b) {
  const KRO_WCHAR empty[1] = {0};
  if (!a) a = empty;
  if (!b) b = empty;
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// Attributes from a module, as the process keeps them, given back to a
// module: every field the flags make valid comes back as it went.
void CheckAttrsBothWays(const KRO_Attrs& a) {
  RefPtr<QtKroAttrs> kept;
  try {
    kept = StrellKroDll::AttrsFromModule(a);
  } catch (const DllCallbacks::SoftFailure&) {
    KRO_FUZZ_CHECK(a.aceCount && !a.aces && (a.validAttrFlags & KRO_ATTR_ACL));
    return;
  }
  std::vector<KRO_Ace> aces;
  const KRO_Attrs b = StrellKroDll::AttrsToModule(kept.Get(), aces);
  KRO_FUZZ_CHECK(b.validAttrFlags == a.validAttrFlags && b.type == a.type && b.size == a.size &&
                 b.allocSize == a.allocSize && b.permissions == a.permissions);
  KRO_FUZZ_CHECK(b.accessTime == a.accessTime && b.accessTimeNs == a.accessTimeNs && b.createTime == a.createTime &&
                 b.createTimeNs == a.createTimeNs && b.modifyTime == a.modifyTime &&
                 b.modifyTimeNs == a.modifyTimeNs && b.cTime == a.cTime && b.cTimeNs == a.cTimeNs);
  KRO_FUZZ_CHECK(b.attrBits == a.attrBits && b.attrBitsValid == a.attrBitsValid && b.textHint == a.textHint &&
                 b.linkCount == a.linkCount);
  if (a.validAttrFlags & KRO_ATTR_OWNERGROUP) KRO_FUZZ_CHECK(SameText(a.owner, b.owner) && SameText(a.group, b.group));
  if (a.validAttrFlags & KRO_ATTR_MIME_TYPE) KRO_FUZZ_CHECK(SameText(a.mimeType, b.mimeType));
  if (a.validAttrFlags & KRO_ATTR_ACL) {
    KRO_FUZZ_CHECK(b.aclFlags == a.aclFlags && b.aceCount == a.aceCount);
    for (uint32_t i = 0; i < a.aceCount; ++i)
      KRO_FUZZ_CHECK(b.aces[i].type == a.aces[i].type && b.aces[i].flags == a.aces[i].flags &&
                     b.aces[i].mask == a.aces[i].mask && SameText(b.aces[i].who, a.aces[i].who));
  }
}

const uint8_t* Data(Storage& st, FuzzInput& in, uint32_t& length) {
  length = in.Byte();
  const std::string& b = st.bytes.emplace_back(in.Bytes(length));
  length = static_cast<uint32_t>(b.size());
  return length || (in.Byte() & 1) ? reinterpret_cast<const uint8_t*>(b.data()) : nullptr;
}

void CheckResponse(FuzzInput& in, int32_t moduleVersion) {
  Storage st;
  const uint8_t pick = in.Byte();
  KRO_Response response{pick < 0xF0 ? kTypes[pick % (sizeof kTypes / sizeof kTypes[0])] : in.U32(), nullptr};
  KRO_Status status{};
  KRO_Handle handle{};
  KRO_Data data{};
  KRO_Names names{};
  KRO_Attrs attrs{};
  KRO_Name name{};
  KRO_CheckFileReply check{};
  KRO_CheckFileReplyV3 check3{};
  KRO_SpaceAvailReply space{};
  KRO_StatvfsReply vfs{};
  switch (response.type) {
    case KRO_RESP_STATUS:
      status = {in.U32() % 40, in.Text(), in.Text()};
      response.record = &status;
      break;
    case KRO_RESP_HANDLE:
      handle = {in.U64(), in.Byte()};
      response.record = &handle;
      break;
    case KRO_RESP_DATA:
      data.data = Data(st, in, data.length);
      data.endOfFile = in.Byte();
      response.record = &data;
      break;
    case KRO_RESP_NAMES: {
      names.count = in.Byte() % 4;
      std::vector<KRO_Name>& entries = st.names.emplace_back(names.count);
      for (KRO_Name& e : entries) {
        e.fileName = in.Text();
        e.attrs = ReadAttrs(in, st);
      }
      names.entries = entries.data();
      names.endOfList = in.Byte();
      response.record = &names;
      break;
    }
    case KRO_RESP_ATTRS:
      attrs = ReadAttrs(in, st);
      CheckAttrsBothWays(attrs);
      response.record = &attrs;
      break;
    case KRO_RESP_NAME:
      name.fileName = in.Text();
      name.attrs = ReadAttrs(in, st);
      response.record = &name;
      break;
    case KRO_RESP_CHECKFILEREPLY:
      if (moduleVersion >= 4) {
        check.bytesHashed = in.U64();
        check.hashAlgUsed = in.Text();
        check.hashData = Data(st, in, check.hashDataLength);
        response.record = &check;
      } else {
        check3.hashAlgUsed = in.Text();
        check3.hashData = Data(st, in, check3.hashDataLength);
        response.record = &check3;
      }
      break;
    case KRO_RESP_SPACEAVAILREPLY:
      space = {in.U64(), in.U64(), in.U64(), in.U64(), in.U32()};
      response.record = &space;
      break;
    case KRO_RESP_STATVFSREPLY:
      vfs = {in.U64(), in.U64(), in.U64(), in.U64(), in.U64(), in.U64(),
             in.U64(), in.U64(), in.U64(), in.U64(), in.U64()};
      response.record = &vfs;
      break;
    default:
      break;
  }
  if (in.Byte() == 0xFF) response.record = nullptr;

  RefPtr<StrellKroDll::SharedData> shared(new StrellKroDll::SharedData);
  shared->moduleVersion = moduleVersion;
  QtKroRequest request;
  request.m_id = 7;
  RefPtr<QtKroResponse> r;
  try {
    r = DllCallbacks::ResponseFromModule(shared.GetRef(), request, response);
  } catch (const DllCallbacks::SoftFailure&) {
    KRO_FUZZ_CHECK(!response.record || data.length || names.count || attrs.aceCount || name.attrs.aceCount ||
                   check.hashDataLength || check3.hashDataLength);
    return;
  } catch (const DllCallbacks::CallbackFailure&) {
    return;
  }
  KRO_FUZZ_CHECK(r && r->m_id == 7);
  KRO_FUZZ_CHECK(static_cast<uint32_t>(r->m_type) == response.type);
  const std::vector<unsigned char> bytes = FuzzEncode(r.GetRef());
  RefPtr<QtKroResponse> again(new QtKroResponse);
  StaticDecodeContext ctx(bytes.data(), bytes.size());
  const CodecResult d = again->Decode(ctx);
  KRO_FUZZ_CHECK(d.ok && d.size == bytes.size());
  // The decoded copy writes the same bytes. (Its text may differ from the
  // module's: a text that is not valid UTF-16, such as a lone surrogate,
  // goes on the wire with a replacement character.)
  KRO_FUZZ_CHECK(FuzzEncode(again.GetRef()) == bytes);
}

// What a module's log record becomes must be a record the SSH server reads.
void CheckLog(FuzzInput& in) {
  KroPluginLog log{};
  log.code = in.U32();
  log.desc = in.Text();
  log.itemCount = in.Byte() % 12;
  std::vector<KroPluginLogItem> items(log.itemCount);
  for (KroPluginLogItem& it : items) {
    it.type = in.Byte() % 8;
    it.flags = in.Byte();
    it.name = in.Text();
    it.value = it.type == KRO_LOG_TEXT ? reinterpret_cast<uintptr_t>(in.Text()) : in.U64();
  }
  log.items = items.empty() ? nullptr : items.data();
  OwnPtr<KroLog> record = KroLog::FromPluginLog(RefPtrConst<QtStr>(new QtStr(u"module")),
                                                RefPtrConst<QtStr>(new QtStr(u"/mount")), nullptr, log, 11000);
  datavect<unsigned char> bytes;
  record->Encode(bytes);
  ServiceLog back;
  try {
    back.AddLogs(SeqPtr<unsigned char>(bytes.data(), bytes.size()));
  } catch (const WException&) {
    KRO_FUZZ_CHECK(!"a module's log record does not read back");
  }
  KRO_FUZZ_CHECK(back.Count() == record->Count());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FsprotoFuzzRegistry();
  FuzzInput in(data, size);
  const int32_t moduleVersion = (in.Byte() & 1) ? 4 : 3;
  CheckResponse(in, moduleVersion);
  CheckLog(in);
  return 0;
}
