// StrellKroDll: what a module sends back: responses, log records and the
// upload notifications that three kinds of log record carry; the attribute
// records in both directions and the handle numbers.
#include <cstddef>

#include "fsproto/QtKroAce.h"
#include "fsproto/QtKroAcl.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroReadDir.h"
#include "fsproto/QtKroReadLink.h"
#include "fsproto/QtKroName.h"
#include "vfs/KroLinkText.h"
#include "vfs/KroProviderTexts.h"
#include "vfs/KroLog.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/KroStatus.h"
#include "vfs/SettingsTree.h"
#include "vfs/providers/plugin/StrellKroDll.h"
#include "vfs/providers/plugin/StrellKroDllCallbacks.h"
#include "vfs/providers/plugin/StrellKroDllHelper.h"

// The log layer's plug-in record is read straight from the module's.
static_assert(sizeof(KroPluginLogItem) == sizeof(KRO_LogItem) && offsetof(KroPluginLogItem, name) == 8 &&
                  offsetof(KroPluginLogItem, value) == offsetof(KRO_LogItem, value),
              "KroPluginLogItem has the layout of KRO_LogItem");

namespace {

// A null text from the module becomes an empty string, so callers can pass optional members
// directly. Where null must mean something else, as with a status message, the caller tests it
// first.
RefPtrConst<QtStr> Text(const KRO_WCHAR* text) {
  return RefPtrConst<QtStr>(new QtStr(SeqPtr<WCHAR>(text, text ? WideStrLen(text) : 0)));
}

// With length 0 the pointer is not touched and may be null. For any other length the caller must
// have checked it, as ResponseFromModule does with need().
RefPtrConst<QtBytes> Bytes(const uint8_t* data, uint64_t length) {
  RefPtr<QtBytes> b(new QtBytes);
  if (length) b->GetWritable().append(data, length);
  return RefPtrConst<QtBytes>(b.Get());
}

// Only the letters A to Z are folded; other characters must match exactly. Looking for "path" in
// "oldPath" tries the offsets 0 to 3 and succeeds at 3, where P is lowered to p. An empty word is
// found in any text.
bool ContainsNoCase(SeqPtr<WCHAR> text, SeqPtr<WCHAR> word) {
  if (word.size() > text.size()) return false;
  auto lower = [](WCHAR c) { return static_cast<WCHAR>(c >= u'A' && c <= u'Z' ? c + 32 : c); };
  for (uint64_t i = 0; i + word.size() <= text.size(); ++i) {
    uint64_t k = 0;
    while (k < word.size() && lower(text[i + k]) == lower(word[k])) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

}  // namespace

// --- handle numbers ---------------------------------------------------------------------

bool StrellKroDll::HandleBytesToNumber(SeqPtr<unsigned char> bytes, uint64_t& number) {
  // The number is stored with its lowest byte first: the bytes 2C 01 are read from the end as 01,
  // then 012C, which is 300. Empty input is 0. The result is already 0 when decoding fails.
  number = 0;
  if (bytes.size() == 0) return true;
  // Nine bytes would not fit into 64 bits. A zero as the last byte is refused so that each number
  // has exactly one spelling; otherwise 05 and 05 00 would both name handle 5.
  if (bytes.size() > 8 || bytes[bytes.size() - 1] == 0) return false;
  for (uint64_t i = bytes.size(); i-- > 0;) number = (number << 8) | bytes[i];
  return true;
}

// The inverse of HandleBytesToNumber: 300 gives 2C 01, and 0 gives no bytes at all. The loop stops
// when nothing but zeros is left, so the last byte is never zero and the result can always be
// decoded again.
RefPtr<QtBytes> StrellKroDll::NumberToHandleBytes(uint64_t number) {
  RefPtr<QtBytes> b(new QtBytes);
  for (; number; number >>= 8) b->GetWritable().push_back(static_cast<unsigned char>(number & 0xFF));
  return b;
}

// --- attributes -------------------------------------------------------------------------

KRO_Attrs StrellKroDll::AttrsToModule(const QtKroAttrs* attrs, std::vector<KRO_Ace>& aceBuffer) {
  // The returned record borrows: its texts point into attrs and its ACEs into aceBuffer. Both have
  // to stay alive and unchanged for as long as the module may read the record.
  KRO_ENSURE_TEXT(attrs != nullptr, "m_ptr != nullptr", "StrellKroDll::AttrsToModule");
  const QtKroAttrs& a = *attrs;
  KRO_Attrs r{};
  r.validAttrFlags = a.m_validAttrFlags;
  r.type = static_cast<uint32_t>(a.m_type);
  r.size = a.m_size;
  r.allocSize = a.m_allocSize;
  // Without the flag both pointers stay null. With it they are never null, even if the message
  // lacks a text.
  if (a.m_validAttrFlags & KroAttrFlag::OwnerGroup) {
    r.owner = a.m_owner ? a.m_owner->c_str() : u"";
    r.group = a.m_group ? a.m_group->c_str() : u"";
  }
  r.permissions = a.m_permissions;
  r.accessTime = a.m_accessTime;
  r.accessTimeNs = a.m_accessTimeNs;
  r.createTime = a.m_createTime;
  r.createTimeNs = a.m_createTimeNs;
  r.modifyTime = a.m_modifyTime;
  r.modifyTimeNs = a.m_modifyTimeNs;
  r.cTime = a.m_cTime;
  r.cTimeNs = a.m_cTimeNs;
  // When the flag is set but no ACL object is there, the count stays 0 and the array null, while
  // validAttrFlags still carries the flag.
  if ((a.m_validAttrFlags & KroAttrFlag::Acl) && a.m_acl) {
    const QtKroAcl& acl = a.m_acl.GetRef();
    const uint64_t n = acl.m_aces ? acl.m_aces->Size() : 0;
    KRO_ENSURE_TEXT(n <= 0xFFFFFFFFu, "aceCount fits 32 bits", "StrellKroDll::AttrsToModule");
    // Refilling the buffer invalidates the array of any record made with it before, so one buffer
    // serves one record at a time.
    aceBuffer.assign(n, KRO_Ace{});
    for (uint64_t i = 0; i < n; ++i) {
      const QtKroAce* e = acl.m_aces->At(i);
      // A missing element keeps its zeroed place, so that the array has as many entries as
      // aceCount says and the others keep their positions.
      if (!e) continue;
      aceBuffer[i].type = static_cast<uint32_t>(e->m_type);
      aceBuffer[i].flags = e->m_flags;
      aceBuffer[i].mask = e->m_mask;
      aceBuffer[i].who = e->m_who ? e->m_who->c_str() : u"";
    }
    r.aclFlags = acl.m_flags;
    r.aceCount = static_cast<uint32_t>(n);
    r.aces = n ? aceBuffer.data() : nullptr;
  }
  r.attrBits = a.m_attrBits;
  r.attrBitsValid = a.m_attrBitsValid;
  r.textHint = a.m_textHint;
  if (a.m_validAttrFlags & KroAttrFlag::MimeType) r.mimeType = a.m_mimeType ? a.m_mimeType->c_str() : u"";
  r.linkCount = a.m_linkCount;
  return r;
}

// Builds message attributes from a module's record. Plain numbers are taken over whether or not
// their flag is set, but pointers are followed only under their flag, so a module need not fill in
// a pointer whose flag is clear.
RefPtr<QtKroAttrs> StrellKroDll::AttrsFromModule(const KRO_Attrs& a) {
  RefPtr<QtKroAttrs> r(new QtKroAttrs);
  r->m_validAttrFlags = a.validAttrFlags;
  r->m_type = static_cast<KroType>(a.type);
  r->m_size = a.size;
  r->m_allocSize = a.allocSize;
  if (a.validAttrFlags & KroAttrFlag::OwnerGroup) {
    r->m_owner = Text(a.owner);
    r->m_group = Text(a.group);
  }
  r->m_permissions = a.permissions;
  r->m_accessTime = a.accessTime;
  r->m_accessTimeNs = a.accessTimeNs;
  r->m_createTime = a.createTime;
  r->m_createTimeNs = a.createTimeNs;
  r->m_modifyTime = a.modifyTime;
  r->m_modifyTimeNs = a.modifyTimeNs;
  r->m_cTime = a.cTime;
  r->m_cTimeNs = a.cTimeNs;
  if (a.validAttrFlags & KroAttrFlag::Acl) {
    // A count without an array is a mistake of the module and fails the callback. A count of 0
    // with a null array is valid and gives an empty ACL.
    if (a.aceCount && !a.aces) throw DllCallbacks::SoftFailure{u"The attributes' ACE array is null"};
    RefPtr<QtVectS<QtKroAce>> aces(new QtVectS<QtKroAce>);
    aces->Reserve(a.aceCount);
    for (uint32_t i = 0; i < a.aceCount; ++i) {
      const KRO_Ace& e = a.aces[i];
      aces->Add(RefPtrConst<QtKroAce>(new QtKroAce(static_cast<KroAceType>(e.type), e.flags, e.mask, Text(e.who))));
    }
    r->m_acl = RefPtrConst<QtKroAcl>(new QtKroAcl(a.aclFlags, RefPtrConst<QtVectS<QtKroAce>>(aces.Get())));
  }
  r->m_attrBits = a.attrBits;
  r->m_attrBitsValid = a.attrBitsValid;
  r->m_textHint = a.textHint;
  if (a.validAttrFlags & KroAttrFlag::MimeType) r->m_mimeType = Text(a.mimeType);
  r->m_linkCount = a.linkCount;
  return r;
}

// --- responses --------------------------------------------------------------------------

RefPtr<QtKroResponse> DllCallbacks::ResponseFromModule(const StrellKroDll::SharedData& shared,
                                                       const QtKroRequest& request, const KRO_Response& response) {
  // Translates the module's record into a response message under the id of the request. It only
  // reads and builds, and changes neither slot nor handle map, so a record refused here by an
  // exception leaves the request unanswered and the module can still send a proper one.
  const void* rec = response.record;
  // Used for the record itself and for arrays inside it: an array may be null only when its count
  // or length is 0.
  auto need = [&](bool ok) {
    if (!ok) throw SoftFailure{u"The provided response holds a null record"};
  };
  RefPtrConst<QuantumS> content;
  switch (response.type) {
    case KRO_RESP_STATUS: {
      need(rec);
      const KRO_Status& s = *static_cast<const KRO_Status*>(rec);
      // The module's own text wins. Without one, code 0 gets an empty message and any other code
      // gets the standard text for that code.
      RefPtrConst<QtStr> message = s.errorMessage   ? Text(s.errorMessage)
                                   : s.statusCode == 0 ? RefPtrConst<QtStr>(new QtStr)
                                                       : RefPtrConst<QtStr>(KroStatusFromCode(s.statusCode)->m_errorMessage);
      content = RefPtrConst<QuantumS>(
          KroStatusWithText(s.statusCode, message, s.languageTag ? Text(s.languageTag) : nullptr).Get());
      break;
    }
    case KRO_RESP_HANDLE: {
      need(rec);
      const KRO_Handle& h = *static_cast<const KRO_Handle*>(rec);
      content = RefPtrConst<QuantumS>(new QtKroHandle(RefPtrConst<QtBytes>(StrellKroDll::NumberToHandleBytes(h.handle).Get()),
                                                      h.createdNewFile != 0));
      break;
    }
    case KRO_RESP_DATA: {
      need(rec);
      const KRO_Data& d = *static_cast<const KRO_Data*>(rec);
      need(d.length == 0 || d.data);
      content = RefPtrConst<QuantumS>(new QtKroData(Bytes(d.data, d.length), d.endOfFile != 0));
      break;
    }
    case KRO_RESP_NAMES: {
      need(rec);
      const KRO_Names& n = *static_cast<const KRO_Names*>(rec);
      need(n.count == 0 || n.entries);
      RefPtr<QtVectS<QtKroName>> names(new QtVectS<QtKroName>);
      names->Reserve(n.count);
      // One entry with malformed attributes makes AttrsFromModule throw, and the whole listing is
      // refused with it.
      for (uint32_t i = 0; i < n.count; ++i)
        names->Add(RefPtrConst<QtKroName>(new QtKroName(
            Text(n.entries[i].fileName), RefPtrConst<QtKroAttrs>(StrellKroDll::AttrsFromModule(n.entries[i].attrs).Get()))));
      content = RefPtrConst<QuantumS>(new QtKroNames(RefPtrConst<QtVectS<QtKroName>>(names.Get()), n.endOfList != 0));
      break;
    }
    case KRO_RESP_ATTRS:
      need(rec);
      content = RefPtrConst<QuantumS>(StrellKroDll::AttrsFromModule(*static_cast<const KRO_Attrs*>(rec)).Get());
      break;
    case KRO_RESP_NAME: {
      need(rec);
      const KRO_Name& n = *static_cast<const KRO_Name*>(rec);
      content = RefPtrConst<QuantumS>(
          new QtKroName(Text(n.fileName), RefPtrConst<QtKroAttrs>(StrellKroDll::AttrsFromModule(n.attrs).Get())));
      break;
    }
    case KRO_RESP_CHECKFILEREPLY: {
      need(rec);
      RefPtr<QtKroCheckFileReply> r(new QtKroCheckFileReply);
      // The module's version decides which struct the record is read as; the wrong one would take
      // members from the wrong places. For versions below 4 no byte count is read, and the field
      // gets the value with all bits set.
      if (shared.moduleVersion >= 4) {
        const KRO_CheckFileReply& c = *static_cast<const KRO_CheckFileReply*>(rec);
        need(c.hashDataLength == 0 || c.hashData);
        r->m_bytesHashed = c.bytesHashed;
        r->m_hashAlgUsed = Text(c.hashAlgUsed);
        r->m_hashData = Bytes(c.hashData, c.hashDataLength);
      } else {
        const KRO_CheckFileReplyV3& c = *static_cast<const KRO_CheckFileReplyV3*>(rec);
        need(c.hashDataLength == 0 || c.hashData);
        r->m_bytesHashed = 0xFFFFFFFFFFFFFFFFull;
        r->m_hashAlgUsed = Text(c.hashAlgUsed);
        r->m_hashData = Bytes(c.hashData, c.hashDataLength);
      }
      content = RefPtrConst<QuantumS>(r.Get());
      break;
    }
    case KRO_RESP_SPACEAVAILREPLY: {
      need(rec);
      const KRO_SpaceAvailReply& s = *static_cast<const KRO_SpaceAvailReply*>(rec);
      content = RefPtrConst<QuantumS>(new QtKroSpaceAvailReply(s.bytesOnDevice, s.unusedBytesOnDevice,
                                                               s.bytesAvailableToUser, s.unusedBytesAvailableToUser,
                                                               s.bytesPerAllocationUnit));
      break;
    }
    case KRO_RESP_STATVFSREPLY: {
      need(rec);
      const KRO_StatvfsReply& s = *static_cast<const KRO_StatvfsReply*>(rec);
      content = RefPtrConst<QuantumS>(new QtKroStatvfsReply(s.bsize, s.frsize, s.blocks, s.bfree, s.bavail, s.files,
                                                            s.ffree, s.favail, s.fsid, s.flag, s.namemax));
      break;
    }
    // An unlisted type is refused before the record pointer is used, since nothing tells what it
    // points to. It is raised as a CallbackFailure, unlike the null records above, which are soft
    // failures.
    default: throw CallbackFailure{u"The provided response is invalid"};
  }
  return RefPtr<QtKroResponse>(
      new QtKroResponse(request.m_id, static_cast<KroResponseType>(response.type), std::move(content)));
}

void DllCallbacks::UpdateHandleMap(StrellKroDll::SharedData& shared, const QtKroRequest& request,
                                   const KRO_Response& response) {
  // Keeps the map of open handles in step with the answers: a handle given out for Open or OpenDir
  // adds an entry, and a successful Close removes it. It reads the module's raw record without
  // null checks, so it must run after ResponseFromModule has accepted that record.
  if (response.type == KRO_RESP_HANDLE &&
      (request.m_type == KroRequestType::Open || request.m_type == KroRequestType::OpenDir)) {
    StrellKroDll::HandleEntry e;
    e.isDirectory = request.m_type == KroRequestType::OpenDir;
    e.internal = request.m_internal;
    if (e.isDirectory) {
      const QtKroOpenDir* o = KroCast<QtKroOpenDir>(request);
      e.path = o ? RefPtrConst<QtStr>(o->m_path) : nullptr;
      // The filters are applied once, when the directory is opened. The stored result is what
      // ForwardRequest consults for each later FSetStat on the handle.
      e.directoryBlocked = e.path && MatchNameFilter(e.path->AsSeq(), shared.dirWhitelist.Get(), shared.dirBlacklist.Get());
    } else {
      const QtKroOpen* o = KroCast<QtKroOpen>(request);
      e.path = o ? RefPtrConst<QtStr>(o->m_fileName) : nullptr;
    }
    // Log port and internal flag are kept so that SendLogByHandle can write for this handle later,
    // when the opening request is long finished.
    e.logPort = request.m_outLog;
    const uint64_t number = static_cast<const KRO_Handle*>(response.record)->handle;
    CritSecLock lock(shared.lock);
    // The entry is complete before the lock is taken. Assigning replaces an old entry with the
    // same number, so a reused handle also starts with a fresh leftOutLogged.
    shared.handles[number] = std::move(e);
  } else if (response.type == KRO_RESP_STATUS && request.m_type == KroRequestType::Close &&
             static_cast<const KRO_Status*>(response.record)->statusCode == 0) {
    // A Close that the module answers with an error does not get here. Its entry stays, and the
    // handle can still be logged for.
    const QtKroClose* c = KroCast<QtKroClose>(request);
    uint64_t number = 0;
    if (!StrellKroDll::HandleBytesToNumber(c && c->m_handle ? c->m_handle->GetData() : SeqPtr<unsigned char>(), number))
      return;
    CritSecLock lock(shared.lock);
    shared.handles.erase(number);
  }
}

RefPtr<QtKroResponse> DllCallbacks::KeepListableNames(StrellKroDll::Context& ctx, const QtKroRequest& request,
                                                     const RefPtr<QtKroResponse>& response) {
  // Drops names that cannot be shown as file names from a directory listing. An answer that is not
  // a listing, such as an error status, passes through unchanged.
  const QtKroNames* names = response->m_content.DynCast<QtKroNames>();
  if (!names || !names->m_names) return response;
  const QtVectS<QtKroName>& all = names->m_names.GetRef();
  RefPtr<QtVectS<QtKroName>> kept(new QtVectS<QtKroName>);
  kept->Reserve(all.Size());
  RefPtrConst<QtStr> firstLeftOut;
  bool leftOut = false;
  for (uint64_t i = 0; i < all.Size(); ++i) {
    const QtKroName* n = all.At(i);
    const SeqPtr<WCHAR> name = n && n->m_fileName ? n->m_fileName->AsSeq() : SeqPtr<WCHAR>();
    // The two dot entries are kept by name, whatever KroIsListableName says of them.
    if (name.Equals(u".") || name.Equals(u"..") || KroIsListableName(name)) {
      kept->Add(all.ConstPtrAt(i));
    } else if (!leftOut) {
      leftOut = true;
      firstLeftOut = RefPtrConst<QtStr>(new QtStr(KroShownName(name)));
    }
  }
  // The usual case: nothing was dropped, so the original message is sent and the copied list is
  // thrown away.
  if (!leftOut) return response;

  StrellKroDll::SharedData& shared = ctx.shared.GetRef();
  const QtKroReadDir* readDir = KroCast<QtKroReadDir>(request);
  uint64_t number = 0;
  RefPtrConst<QtStr> path;
  bool first = false;
  if (readDir && readDir->m_handle && StrellKroDll::HandleBytesToNumber(readDir->m_handle->GetData(), number)) {
    CritSecLock lock(shared.lock);
    auto it = shared.handles.find(number);
    // The flag belongs to the open handle, so a directory read in many parts yields one record and
    // not one per part. Test and set happen under the same lock, so two threads cannot both log.
    // If the handle is unknown, the names are still dropped, but without a record.
    if (it != shared.handles.end() && !it->second.leftOutLogged) {
      it->second.leftOutLogged = true;
      path = it->second.path;
      first = true;
    }
  }
  if (first) {
    KroLog log(shared.moduleName, shared.mountPath, nullptr, static_cast<uint32_t>(KroLogCode::ReadDirSuccess) + 250,
               SeqPtr<WCHAR>(u"Entries left out of the listing: the module sent a name that is not a valid file name. "
                             u"The first is named; others of this listing are left out without a record."),
               0, 3);
    log.AddParameters().AddPath(path ? path->AsSeq() : SeqPtr<WCHAR>());
    log.AddStr(u"name", firstLeftOut->AsSeq(), 0);
    if (ctx.owner)
      ctx.owner->SendLog(request.m_outLog, request.m_internal, log);
    else
      StrellKroDllHelper::PostLog(request.m_outLog, request.m_internal, log);
  }
  // The new listing keeps the id and the end mark. If every name was dropped it is empty but still
  // a listing, and the client goes on reading or stops as the module intended.
  return RefPtr<QtKroResponse>(new QtKroResponse(
      response->m_id, KroResponseType::Names,
      RefPtrConst<QuantumS>(new QtKroNames(RefPtrConst<QtVectS<QtKroName>>(kept.Get()), names->m_endOfList))));
}

RefPtr<QtKroResponse> DllCallbacks::RefuseUnreadableLinkText(StrellKroDll::Context& ctx, const QtKroRequest& request,
                                                            const RefPtr<QtKroResponse>& response) {
  // Turns the answer to a ReadLink into a refusal when its text cannot be read. An answer without
  // a name, such as an error status, is returned as it is.
  const QtKroName* name = response->m_content.DynCast<QtKroName>();
  const SeqPtr<WCHAR> text = name && name->m_fileName ? name->m_fileName->AsSeq() : SeqPtr<WCHAR>();
  // A text the module passed with bytes that are not UTF-8 (units 0xDC00 +
  // byte): refused as on every mount.
  if (!name || KroLinkText::IsReadable(text)) return response;
  const StrellKroDll::SharedData& shared = ctx.shared.GetRef();
  const QtKroReadLink* readLink = KroCast<QtKroReadLink>(request);
  KroLog log(shared.moduleName, shared.mountPath, nullptr, static_cast<uint32_t>(KroLogCode::ReadLinkFailure),
             SeqPtr<WCHAR>(KroProviderTexts::kLinkTextNotUtf8), 0, 4);
  log.AddParameters().AddPath(readLink && readLink->m_path ? readLink->m_path->AsSeq() : SeqPtr<WCHAR>());
  log.AddStatusCode(KroLinkText::kRefusalCode);
  KroLinkText::DescribeRefusal(log, text);
  // A context with an owner sends through the component itself. One without an owner must not
  // touch a port and hands the record to the helper.
  if (ctx.owner)
    ctx.owner->SendLog(request.m_outLog, request.m_internal, log);
  else
    StrellKroDllHelper::PostLog(request.m_outLog, request.m_internal, log);
  return RefPtr<QtKroResponse>(new QtKroResponse(response->m_id, KroResponseType::Status,
                                                 RefPtrConst<QuantumS>(KroLinkText::Refusal().Get())));
}

// Takes the module's answer to the current request through fixed steps: translate, claim the slot,
// filter, note the handle, send. The phase check comes first, because outside Request there is
// nothing that could be answered.
KRO_BOOL DllCallbacks::SendResponse(KRO_Context* c, const KRO_Response* response) {
  return Frame(c, u"SendResponse", [&](StrellKroDll::Context& ctx) {
    CheckMainUse(ctx);
    if (ctx.phase != StrellKroDll::Phase::Request)
      throw CallbackFailure{u"There is no outstanding request to respond to"};
    if (!response) throw SoftFailure{u"The provided response is null"};
    StrellKroDll::RequestSlot* slot = ctx.slot.Get();
    if (!slot) throw SoftFailure{u"There is no outstanding request to respond to"};
    const QtKroRequest& request = slot->request.GetRef();
    // Translation comes before the slot is claimed. In the other order a malformed record would
    // use up the only answer and the client would wait forever.
    RefPtr<QtKroResponse> r = ResponseFromModule(ctx.shared.GetRef(), request, *response);
    // One answer per request: a second one is dropped (and logged).
    if (slot->answered.exchange(true))
      throw SoftFailure{u"The request was answered already; this response is dropped"};
    // The filters may log, so they run after the claim: a second answer that is dropped leaves no
    // filter records behind.
    if (request.m_type == KroRequestType::ReadDir) r = KeepListableNames(ctx, request, r);
    if (request.m_type == KroRequestType::ReadLink) r = RefuseUnreadableLinkText(ctx, request, r);
    // The handle must be in the map before the client learns of it. Otherwise an FSetStat sent
    // right after the response could be looked up too early and miss that its directory is
    // blocked.
    UpdateHandleMap(ctx.shared.GetRef(), request, *response);
    if (ctx.owner)
      ctx.owner->StrellKro::SendResponse(request, r);
    else
      StrellKroDllHelper::PostResponse(request.m_outResponse, r);
  });
}

// --- log records ----------------------------------------------------------------------------

void DllCallbacks::SendModuleLog(StrellKroDll::Context& ctx, const RefPtr<QtOutPort<QtKroLog>>& port, bool internal,
                                 const KRO_Log* record) {
  // Translates one log record of the module, derives an upload notification from it where the code
  // calls for one, and sends both. SendLog and SendLogByHandle differ only in the port and the
  // internal flag they pass.
  if (!record) throw SoftFailure{u"The provided log record is null"};
  if (record->itemCount && !record->items) throw SoftFailure{u"The provided log record's items are null"};
  const StrellKroDll::SharedData& s = ctx.shared.GetRef();
  // The base code follows the phase: init unless the module is being destroyed or a request is
  // current. Everything below tests the code of the translated record, not the one the module
  // wrote.
  uint32_t base = static_cast<uint32_t>(KroLogCode::InitSuccess);
  if (ctx.phase == StrellKroDll::Phase::Destroy) base = static_cast<uint32_t>(KroLogCode::DestroySuccess);
  if (ctx.phase == StrellKroDll::Phase::Request && ctx.slot) base = KroLogCodeOfRequest(ctx.slot->request.GetRef());
  // The items are passed without conversion, which works only while both structs have the same
  // layout; the static_assert at the top guards that.
  const KroPluginLog plugin{record->code, record->desc, record->itemCount,
                            reinterpret_cast<const KroPluginLogItem*>(record->items)};
  OwnPtr<KroLog> log = KroLog::FromPluginLog(s.moduleName, s.mountPath, nullptr, plugin, base);
  const uint32_t code = log->Code();
  if (code >= 11000 && code <= 11199) ctx.initLogSent = true;

  const bool destroying = ctx.phase == StrellKroDll::Phase::Destroy;
  RefPtr<QtKroNotifyRename> rename;
  RefPtr<QtKroNotifyRemove> remove;
  RefPtr<QtKroNotifyTransfer> transfer;
  if (code == 32000 && !internal) {
    RefPtrConst<QtStr> oldPath, newPath;
    // Item 0 is left out in this scan and in the two below. Names are matched loosely, so
    // "oldPath" and "path_old" both give the old path; a name that holds both words counts as old,
    // and the last match wins.
    for (uint64_t i = 1; i < log->Count(); ++i) {
      const ServiceLog::Item& it = log->At(i);
      if (it.type != ServiceLog::StrType || !ContainsNoCase(it.Name(), u"path")) continue;
      if (ContainsNoCase(it.Name(), u"old"))
        oldPath = RefPtrConst<QtStr>(new QtStr(it.Text()));
      else if (ContainsNoCase(it.Name(), u"new"))
        newPath = RefPtrConst<QtStr>(new QtStr(it.Text()));
    }
    // Both paths must be present and not empty. The handler index is given twice because a rename
    // inside one module starts and ends on the same mount.
    if (oldPath && !oldPath->empty() && newPath && !newPath->empty())
      rename = RefPtr<QtKroNotifyRename>(new QtKroNotifyRename(s.handlerIdx, s.handlerIdx, oldPath, newPath));
  } else if (code == 28000 && !internal) {
    for (uint64_t i = 1; i < log->Count(); ++i) {
      // Here the name must be exactly "path", and the first such text item decides. If it is empty
      // the search still ends, and no notification is sent.
      const ServiceLog::Item& it = log->At(i);
      if (it.type != ServiceLog::StrType || !it.Name().Equals(u"path")) continue;
      if (it.valueLen)
        remove = RefPtr<QtKroNotifyRemove>(new QtKroNotifyRemove(s.handlerIdx, RefPtrConst<QtStr>(new QtStr(it.Text()))));
      break;
    }
  } else if (code == 90000) {
    RefPtrConst<QtStr> path;
    uint64_t written = 0;
    bool created = false, resized = false, endedBy = false;
    for (uint64_t i = 1; i < log->Count(); ++i) {
      const ServiceLog::Item& it = log->At(i);
      const SeqPtr<WCHAR> name = it.Name();
      // Looked for in internal records too, because they are logged like others and need the item.
      // The values after it serve only the notification, which internal records do not cause.
      if (name.Equals(u"endedBy")) endedBy = true;
      if (internal) continue;
      if (it.type == ServiceLog::StrType && name.Equals(u"path")) path = RefPtrConst<QtStr>(new QtStr(it.Text()));
      if (it.type == ServiceLog::NumType && name.Equals(u"bytesWritten")) written = it.value;
      // Only the low byte of a boolean counts: a value of 0x100 is read as false.
      if (it.type == ServiceLog::BlnType && name.Equals(u"createdNewFile")) created = (it.value & 0xFF) != 0;
      if (it.type == ServiceLog::BlnType && name.Equals(u"resizedFile")) resized = (it.value & 0xFF) != 0;
    }
    // An endedBy item from the module is left as it is; otherwise one is added, Cleanup while the
    // module is destroyed and Client at other times. The notification below always uses the phase,
    // whatever the module wrote.
    if (!endedBy) log->AddStr(u"endedBy", destroying ? u"Cleanup" : u"Client", 0);
    // A record that tells nothing is not passed on: nothing created or resized, 0 bytes written
    // and no path. Any one of these is enough, so a known path with 0 bytes is still reported.
    if (!internal && (created || resized || written != 0 || (path && !path->empty()))) {
      transfer = RefPtr<QtKroNotifyTransfer>(new QtKroNotifyTransfer);
      transfer->m_handlerIdx = s.handlerIdx;
      transfer->m_nativePath = path ? path : RefPtrConst<QtStr>(new QtStr);
      transfer->m_createdNewFile = created;
      transfer->m_resizedFile = resized;
      transfer->m_bytesWritten = written;
      transfer->m_endedBy = destroying ? KroEndedBy::Cleanup : KroEndedBy::Client;
    }
  }

  // Notifications go out before the log record on both ways. The helper keeps the order of the
  // hand-overs, so the order is the same for asynchronous contexts.
  if (ctx.owner) {
    StrellKroDll& p = *ctx.owner;
    if (rename) p.PutQuantum(p.m_outNotifyRename, rename);
    if (remove) p.PutQuantum(p.m_outNotifyRemove, remove);
    if (transfer) p.PutQuantum(p.m_outNotifyTransfer, transfer);
    p.SendLog(port, internal, *log);
  } else {
    if (rename) StrellKroDllHelper::PostNotifyRename(rename);
    if (remove) StrellKroDllHelper::PostNotifyRemove(remove);
    if (transfer) StrellKroDllHelper::PostNotifyTransfer(transfer);
    StrellKroDllHelper::PostLog(port, internal, *log);
  }
}

KRO_BOOL DllCallbacks::SendLog(KRO_Context* c, const KRO_Log* log) {
  return Frame(c, u"SendLog", [&](StrellKroDll::Context& ctx) {
    CheckMainUse(ctx);
    // The phase can still be Request after HandleRequest has cleared the slot, so the slot is
    // checked separately. In the init and destroy phases there is no request, and records go to
    // the port given for init, as not internal.
    if (ctx.phase == StrellKroDll::Phase::Request) {
      if (!ctx.slot) throw SoftFailure{u"There is no request to log for"};
      const QtKroRequest& r = ctx.slot->request.GetRef();
      SendModuleLog(ctx, r.m_outLog, r.m_internal, log);
    } else {
      SendModuleLog(ctx, ctx.shared->initLogPort, false, log);
    }
  });
}

// Lets a module log for an open file without a current request, for instance when it closes files
// on its own. The record goes to the log port of the request that opened the handle and is
// internal if that request was.
KRO_BOOL DllCallbacks::SendLogByHandle(KRO_Context* c, uint64_t handle, const KRO_Log* log) {
  return Frame(c, u"SendLogByHandle", [&](StrellKroDll::Context& ctx) {
    CheckMainUse(ctx);
    RefPtr<QtOutPort<QtKroLog>> port;
    bool internal = false;
    {
      // The port is taken out as a reference under the lock, and sending happens after the lock is
      // released. A Close on another thread may then erase the entry without harm to this record.
      CritSecLock lock(ctx.shared->lock);
      auto it = ctx.shared->handles.find(handle);
      if (it == ctx.shared->handles.end()) throw CallbackFailure{u"The provided handle is invalid"};
      port = it->second.logPort;
      internal = it->second.internal;
    }
    SendModuleLog(ctx, port, internal, log);
  });
}
