/*
 * Serves a read-only tree of directories that HandleInit builds from the settings. HandleRequest
 * resolves paths with FindNode and FindParent, refuses what would need a file or a change, and
 * answers the queries with fixed directory attributes and sizes. HandleOpenDir stores an entry in
 * m_handles that points at a tree node; HandleReadDir, HandleByHandle and HandleNativePath look it
 * up, HandleClose removes it, and HandleDestroy logs those still open. Those node pointers require
 * that the tree stays unchanged after HandleInit.
 */
#include "vfs/providers/StrellKroVirtual.h"

#include <new>

#include "fsproto/QtKroCheckFileName.h"
#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroFSetStat.h"
#include "fsproto/QtKroFStat.h"
#include "fsproto/QtKroFStatvfs.h"
#include "fsproto/QtKroFileCopy.h"
#include "fsproto/QtKroLink.h"
#include "fsproto/QtKroMkDir.h"
#include "fsproto/QtKroNativePath.h"
#include "fsproto/QtKroOpen.h"
#include "fsproto/QtKroOpenDir.h"
#include "fsproto/QtKroReadDir.h"
#include "fsproto/QtKroReadLink.h"
#include "fsproto/QtKroRealPath.h"
#include "fsproto/QtKroRemove.h"
#include "fsproto/QtKroRename.h"
#include "fsproto/QtKroRmDir.h"
#include "fsproto/QtKroSetStat.h"
#include "fsproto/QtKroSpaceAvail.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroStatvfs.h"
#include "vfs/KroLog.h"
#include "vfs/KroLogTexts.h"
#include "vfs/KroRequestHelpers.h"
#include "vfs/KroStatus.h"
#include "vfs/SettingsTree.h"
#include "vfs/providers/KroFixedAnswers.h"

using namespace KroFixedAnswers;

namespace {

constexpr uint32_t kOk = static_cast<uint32_t>(KroStatusCode::Ok);
constexpr uint32_t kEof = static_cast<uint32_t>(KroStatusCode::Eof);
constexpr uint32_t kNoSuchFile = static_cast<uint32_t>(KroStatusCode::NoSuchFile);
constexpr uint32_t kDenied = static_cast<uint32_t>(KroStatusCode::PermissionDenied);
constexpr uint32_t kUnsuccessful = static_cast<uint32_t>(KroStatusCode::OpUnsuccessful);
constexpr uint32_t kBadHandle = static_cast<uint32_t>(KroStatusCode::InvalidHandle);
constexpr uint32_t kNoSuchPath = static_cast<uint32_t>(KroStatusCode::NoSuchPath);
constexpr uint32_t kIsADirectory = static_cast<uint32_t>(KroStatusCode::FileIsADirectory);

// Serves both as the name of the settings that HandleInit looks for and as the "type" value in
// close records, so a change to the text changes both.
constexpr const WCHAR* kDirectory = u"Directory";
constexpr const WCHAR* kByCleanup = u"ByCleanup";
constexpr const WCHAR* kInitSettings = u"Initializing module with the following settings.";
constexpr const WCHAR* kNotAbsolute = u"Virtual directory path is not in absolute form.";
constexpr const WCHAR* kEmptyComponent = u"Virtual directory path holds an empty path component.";
// This text and the next are thrown by FindNode for a bad request path; the two before them go
// into the failure record of HandleInit for a bad setting.
constexpr const WCHAR* kExpectingAbsolute = u"StrellKroVirtual: Invalid KRO path received: Expecting absolute path";
constexpr const WCHAR* kEmptyComponentFound =
    u"StrellKroVirtual: invalid KRO path received: Empty path component found";
constexpr uint32_t kInitProgressCode = 11601;

// Takes the next component of rest, which begins with "/": drops the "/"
// and takes the characters up to the next "/" (left in rest) or the end.
SeqPtr<WCHAR> NextComponent(SeqPtr<WCHAR>& rest) {
  // The caller must make sure that rest is not empty. From "/a/b" this returns "a" and leaves
  // "/b"; from "//b" it returns an empty name, which both callers reject.
  rest.Skip(1);
  return rest.TakeUntil(u'/');
}

// Ends the walks in HandleInit and FindNode. It makes "/" the root itself and lets "/a/" name the
// same node as "/a".
bool IsSlashAlone(SeqPtr<WCHAR> s) { return s.size() == 1 && s[0] == u'/'; }

// The parent of a path: everything before the last "/" that is not the
// first character; "/" when there is no such "/".
SeqPtr<WCHAR> ParentOf(SeqPtr<WCHAR> path) {
  // Stops before index 0 so that the leading "/" is not taken as the separator: "/a/b" gives "/a",
  // while "/a", "/" and an empty text give "/". A "/" at the end counts as the last one, so "/a/"
  // gives "/a".
  for (uint64_t i = path.size(); i > 1; --i)
    if (path[i - 1] == u'/') return SeqPtr<WCHAR>(path.data(), i - 1);
  return SeqPtr<WCHAR>(u"/");
}

const StrellKroVirtual::Node* ChildNamed(const StrellKroVirtual::Node& node, SeqPtr<WCHAR> name) {
  // HandleInit and FindNode both compare names through this loop, so two names that count as one
  // when the tree is built also count as one when a path is looked up.
  for (const StrellKroVirtual::Node& child : node.children)
    if (child.name.Equals(name)) return &child;
  return nullptr;
}

StrellKroVirtual::HandleKey KeyOf(const QtBytes& handle) {
  // The key is made from the handle's bytes and not from the object's address, so a handle that
  // comes back in another QtBytes object still finds its entry.
  const SeqPtr<unsigned char> b = handle.GetData();
  return StrellKroVirtual::HandleKey(b.begin(), b.end());
}

}  // namespace

StrellKroVirtual::StrellKroVirtual() { m_root.name = SeqPtr<WCHAR>(u"/"); }

StrellKroVirtual::~StrellKroVirtual() = default;

RefPtrConst<QtStr> StrellKroVirtual::GetModuleName() const {
  static const RefPtrConst<QtStr> name(new QtStr(u"StrellKroVirtual"));
  return name;
}

// --- the tree ---------------------------------------------------------------------------

bool StrellKroVirtual::HandleInit(const QtKroInit& init) {
  {
    // Sent before any setting is checked, so the settings are on record even when the
    // initialization then fails.
    KroLog log(*this, kInitProgressCode, kInitSettings, 0, 2);
    log.AddParameters();
    log.AddSettings(init.m_root.Get());
    SendLog(init.m_outLog, false, log);
  }
  // Without settings the list is empty, the loop below does nothing, and the provider starts with
  // the root alone.
  m_directories = init.m_root ? SettingsTree::FindChildren(init.m_root.GetRef(), kDirectory)
                              : RefPtr<QtVectS<QtNameValueTree>>(new QtVectS<QtNameValueTree>);
  m_root.name = SeqPtr<WCHAR>(u"/");
  // The root counts as one node; the loop adds one for each directory it creates, and
  // MakeStatvfsReply reports the sum.
  m_nodeCount = 1;

  // Returns false so that a bad setting can be logged and the initialization ended in one
  // statement; the first bad setting stops the loop.
  auto fail = [&](SeqPtr<WCHAR> value, const WCHAR* result) {
    KroLog log(*this, static_cast<uint32_t>(KroLogCode::InitFailure), 3);
    log.AddParameters();
    log.AddStr(u"directory", value, 0);
    log.AddResultText(result);
    SendLog(init.m_outLog, false, log);
    return false;
  };
  for (uint64_t i = 0; i < m_directories->Size(); ++i) {
    const QtNameValueTree* entry = m_directories->At(i);
    const SeqPtr<WCHAR> value = entry->m_value ? entry->m_value->AsSeq() : SeqPtr<WCHAR>();
    // A setting without a value is treated as an empty one and fails here. The value "/" passes
    // and adds no node, because the walk below ends at once.
    if (value.empty() || value[0] != u'/') return fail(value, kNotAbsolute);
    Node* node = &m_root;
    SeqPtr<WCHAR> rest = value;
    while (!rest.empty() && !IsSlashAlone(rest)) {
      const SeqPtr<WCHAR> name = NextComponent(rest);
      if (name.empty()) return fail(value, kEmptyComponent);
      // Parents that exist are reused: "/a/b" followed by "/a/c" creates "a", "b" and "c", which
      // makes m_nodeCount 4 with the root. The const_cast is sound because the nodes belong to
      // this object's own non-const tree.
      Node* child = const_cast<Node*>(ChildNamed(*node, name));
      if (!child) {
        child = new Node;
        child->name = name;
        // A nonzero result means the child was not attached. It becomes bad_alloc, so the count
        // goes up only for a node that is in the tree.
        if (node->children.attach_back(child) != 0) throw std::bad_alloc();
        ++m_nodeCount;
      }
      node = child;
    }
  }
  SendLog(init.m_outLog, false, KroLog(*this, static_cast<uint32_t>(KroLogCode::InitSuccess)));
  return true;
}

const StrellKroVirtual::Node* StrellKroVirtual::FindNode(SeqPtr<WCHAR> path) const {
  // A malformed path throws, whereas null means a well-formed path that is not in the tree. An
  // empty path counts as malformed.
  if (path.empty() || path[0] != u'/') throw Exit(ErrCls::Strell, 0, kExpectingAbsolute);
  const Node* node = &m_root;
  SeqPtr<WCHAR> rest = path;
  // The walk ends at the first missing component, so what follows is not examined: "/x//y" gives
  // null when there is no "x", but throws when there is one.
  while (node && !rest.empty() && !IsSlashAlone(rest)) {
    const SeqPtr<WCHAR> name = NextComponent(rest);
    if (name.empty()) throw Exit(ErrCls::Strell, 0, kEmptyComponentFound);
    node = ChildNamed(*node, name);
  }
  return node;
}

const StrellKroVirtual::Node* StrellKroVirtual::FindParent(SeqPtr<WCHAR> path) const {
  // The root is its own parent here, since ParentOf turns "/" into "/"; FindParent therefore
  // succeeds for it.
  return FindNode(ParentOf(path));
}

StrellKroVirtual::DirHandle* StrellKroVirtual::FindHandle(const RefPtrConst<QtBytes>& handle) {
  if (!handle) return nullptr;
  auto it = m_handles.find(KeyOf(handle.GetRef()));
  // The pointer leads into m_handles and must not be used after the entry is erased. A null or
  // unknown handle both give null, so callers need one test.
  return it == m_handles.end() ? nullptr : &it->second;
}

RefPtr<QtKroSpaceAvailReply> StrellKroVirtual::MakeSpaceAvailReply() {
  // The figures do not depend on the path. 65536 is 4096 times 16, the numbers used in
  // MakeStatvfsReply, so change them together to keep the two queries in agreement.
  return RefPtr<QtKroSpaceAvailReply>(new QtKroSpaceAvailReply(65536, 0, 0, 0, 4096));
}

RefPtr<QtKroStatvfsReply> StrellKroVirtual::MakeStatvfsReply() const {
  // The node count is the one figure that depends on the settings; it does not change once
  // HandleInit is done.
  return RefPtr<QtKroStatvfsReply>(new QtKroStatvfsReply(4096, 4096, 16, 0, 0, m_nodeCount, 0, 0, 0, 1, 255));
}

// --- requests ----------------------------------------------------------------------------

void StrellKroVirtual::HandleRequest(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>&,
                                     uint64_t&) {
  const QtKroRequest& r = request.GetRef();
  using namespace KroLogTexts;
  switch (r.m_type) {
    case KroRequestType::Open: {
      const QtKroOpen* c = KroCast<QtKroOpen>(r);
      const SeqPtr<WCHAR> path = c ? TextOf(c->m_fileName) : SeqPtr<WCHAR>();
      uint32_t status;
      // The parent is tested first so that a missing directory can be told from a missing name
      // inside an existing one. No outcome opens anything; the status just says why.
      if (!FindParent(path))
        status = kNoSuchPath;
      else if (FindNode(path))
        status = kIsADirectory;
      else {
        // Creating dispositions are refused, the others find nothing.
        const uint32_t disposition = (c ? c->m_flags : 0) & 7;
        // The low three bits of the flags decide: 11 & 7 is 3 and is denied, while 10 & 7 is 2 and
        // finds no file.
        status = disposition == 0 || disposition == 1 || disposition == 3 ? kDenied : kNoSuchFile;
      }
      return Refuse(*this, r, status, kNoFileAccess, [&](KroLog& log) {
        log.AddPath(path).AddOpenFlags(c ? c->m_flags : 0).AddDesiredAccess(c ? c->m_desiredAccess : 0);
      });
    }
    case KroRequestType::Close: return HandleClose(r);
    case KroRequestType::Read:
    case KroRequestType::Write:
    case KroRequestType::Block:
    case KroRequestType::Unblock:
    case KroRequestType::TextSeek:
    // m_handles is not consulted for these types: the handles in it are for directories, and none
    // of these operations works on one.
    case KroRequestType::FSync: return Refuse(*this, r, kBadHandle, kInvalidHandle);
    case KroRequestType::FStat:
    case KroRequestType::FSetStat:
    case KroRequestType::FStatvfs: return HandleByHandle(r);
    case KroRequestType::SetStat: {
      const QtKroSetStat* c = KroCast<QtKroSetStat>(r);
      const SeqPtr<WCHAR> path = c ? TextOf(c->m_path) : SeqPtr<WCHAR>();
      const bool found = FindNode(path);
      return Refuse(*this, r, found ? kDenied : kNoSuchPath, found ? kNoWriteAccess : kPathMissing,
                    [&](KroLog& log) { log.AddPath(path).AddAttrs(c && c->m_attrs ? c->m_attrs->m_validAttrFlags : 0); });
    }
    case KroRequestType::OpenDir: return HandleOpenDir(r);
    case KroRequestType::ReadDir: return HandleReadDir(r);
    case KroRequestType::Remove: {
      const QtKroRemove* c = KroCast<QtKroRemove>(r);
      const SeqPtr<WCHAR> path = c ? TextOf(c->m_fileName) : SeqPtr<WCHAR>();
      const uint32_t status = FindNode(path) ? kIsADirectory : FindParent(path) ? kNoSuchPath : kNoSuchFile;
      return Refuse(*this, r, status, kNoFileAccess, [&](KroLog& log) { log.AddPath(path); });
    }
    case KroRequestType::MkDir:
    case KroRequestType::RmDir: {
      // A cast gives null for the other type's content, so at most one of the two below sets the
      // path.
      SeqPtr<WCHAR> path;
      if (const QtKroMkDir* c = KroCast<QtKroMkDir>(r)) path = TextOf(c->m_path);
      if (const QtKroRmDir* c = KroCast<QtKroRmDir>(r)) path = TextOf(c->m_path);
      const bool found = FindNode(path);
      return Refuse(*this, r, found ? kDenied : kNoSuchPath, found ? kNoWriteAccess : kPathMissing,
                    [&](KroLog& log) { log.AddPath(path); });
    }
    case KroRequestType::RealPath: return HandleRealPath(r);
    case KroRequestType::Stat: {
      const QtKroStat* c = KroCast<QtKroStat>(r);
      const SeqPtr<WCHAR> path = c ? TextOf(c->m_path) : SeqPtr<WCHAR>();
      const bool found = FindNode(path);
      // One lambda serves both outcomes; the returned attributes and the type are added just when
      // the node exists, and they come from the same KroDirAttrs that the answer sends.
      auto items = [&](KroLog& log) {
        log.AddPath(path);
        if (c && !c->m_followSymlink) log.AddHow(kNoFollow);
        log.AddAttrs(c ? c->m_flags : 0);
        if (found) {
          log.AddAttrsReturned(KroDirAttrs()->m_validAttrFlags);
          log.AddFileType(static_cast<uint32_t>(KroDirAttrs()->m_type));
        }
      };
      if (!found) return Refuse(*this, r, kNoSuchPath, kPathMissing, items);
      LogSuccess(*this, r, items);
      return SendAttrsResponse(r, KroDirAttrs());
    }
    case KroRequestType::Rename: {
      const QtKroRename* c = KroCast<QtKroRename>(r);
      const SeqPtr<WCHAR> from = c ? TextOf(c->m_oldPath) : SeqPtr<WCHAR>();
      const SeqPtr<WCHAR> to = c ? TextOf(c->m_newPath) : SeqPtr<WCHAR>();
      // The new name itself need not exist, only the directory it would go into. Even when both
      // tests pass the rename is denied, as the tree cannot be changed.
      const bool found = FindNode(from) && FindParent(to);
      return Refuse(*this, r, found ? kDenied : kNoSuchPath, found ? kNoWriteAccess : kPathMissing,
                    [&](KroLog& log) { log.AddOldPath(from).AddNewPath(to).AddRenFlags(c ? c->m_flags : 0); });
    }
    case KroRequestType::ReadLink: {
      const QtKroReadLink* c = KroCast<QtKroReadLink>(r);
      const SeqPtr<WCHAR> path = c ? TextOf(c->m_path) : SeqPtr<WCHAR>();
      auto items = [&](KroLog& log) { log.AddStr(u"linkPath", path, 0); };
      // The text is passed twice on purpose of the two parameters: the first goes into the record,
      // the second replaces the standard status text in the answer. A missing path below keeps the
      // standard text.
      if (FindNode(path)) return Refuse(*this, r, kUnsuccessful, kNotALink, items, kNotALink);
      return Refuse(*this, r, kNoSuchPath, kPathMissing, items);
    }
    case KroRequestType::Link: {
      const QtKroLink* c = KroCast<QtKroLink>(r);
      const SeqPtr<WCHAR> existing = c ? TextOf(c->m_existingPath) : SeqPtr<WCHAR>();
      const SeqPtr<WCHAR> link = c ? TextOf(c->m_newLinkPath) : SeqPtr<WCHAR>();
      const bool found = FindNode(existing) && FindParent(link);
      return Refuse(*this, r, found ? kDenied : kNoSuchPath, found ? kNoWriteAccess : kPathMissing,
                    [&](KroLog& log) {
                      log.AddExistingPath(existing).AddNewLinkPath(link);
                      log.AddLinkType(c && c->m_symlink ? kSymbolic : kHard);
                    });
    }
    case KroRequestType::CheckFileHandle:
      // Open never succeeds, so no file handle can be valid; a handle from OpenDir is refused here
      // as well.
      return Refuse(*this, r, kBadHandle, kInvalidHandle, [](KroLog& log) { log.AddHow(kByHandle); });
    case KroRequestType::CheckFileName: {
      const QtKroCheckFileName* c = KroCast<QtKroCheckFileName>(r);
      const SeqPtr<WCHAR> path = c ? TextOf(c->m_fileName) : SeqPtr<WCHAR>();
      // With just "/a" in the tree, "/a" gives kIsADirectory, "/a/x" gives kNoSuchFile and "/b/x"
      // gives kNoSuchPath.
      const uint32_t status = !FindParent(path) ? kNoSuchPath : FindNode(path) ? kIsADirectory : kNoSuchFile;
      return Refuse(*this, r, status, kNoFileAccess, [&](KroLog& log) { log.AddPath(path); });
    }
    case KroRequestType::SpaceAvail: {
      const QtKroSpaceAvail* c = KroCast<QtKroSpaceAvail>(r);
      const SeqPtr<WCHAR> path = c ? TextOf(c->m_path) : SeqPtr<WCHAR>();
      if (!FindNode(path)) return Refuse(*this, r, kNoSuchPath, kPathMissing, [&](KroLog& log) { log.AddPath(path); });
      // Built before the record so that the logged figures and the answer come from the same
      // object.
      const RefPtr<QtKroSpaceAvailReply> reply = MakeSpaceAvailReply();
      LogSuccess(*this, r, [&](KroLog& log) {
        log.AddPath(path);
        log.AddNum(u"bytesOnDevice", reply->m_bytesOnDevice, 0);
        log.AddNum(u"unusedBytesOnDevice", reply->m_unusedBytesOnDevice, 0);
        log.AddNum(u"unusedBytesAvailableToUser", reply->m_unusedBytesAvailableToUser, 0);
      });
      return SendSpaceAvailReply(r, reply);
    }
    case KroRequestType::FileCopy: {
      const QtKroFileCopy* c = KroCast<QtKroFileCopy>(r);
      const SeqPtr<WCHAR> src = c ? TextOf(c->m_srcFileName) : SeqPtr<WCHAR>();
      const SeqPtr<WCHAR> dst = c ? TextOf(c->m_dstFileName) : SeqPtr<WCHAR>();
      uint32_t status = kNoSuchPath;
      // Both parents must exist before the names themselves matter; then it is enough for either
      // name to be a directory to give kIsADirectory.
      if (FindParent(src) && FindParent(dst)) status = FindNode(src) || FindNode(dst) ? kIsADirectory : kNoSuchFile;
      return Refuse(*this, r, status, kNoFileAccess, [&](KroLog& log) {
        log.AddSourcePath(src).AddDestinationPath(dst).AddOverwrite(c && c->m_overwrite);
      });
    }
    case KroRequestType::DataCopy: return Refuse(*this, r, kBadHandle, kInvalidHandles);
    case KroRequestType::NativePath: return HandleNativePath(r);
    case KroRequestType::Statvfs: {
      const QtKroStatvfs* c = KroCast<QtKroStatvfs>(r);
      const SeqPtr<WCHAR> path = c ? TextOf(c->m_path) : SeqPtr<WCHAR>();
      if (!FindNode(path)) return Refuse(*this, r, kNoSuchPath, kPathMissing, [&](KroLog& log) { log.AddPath(path); });
      const RefPtr<QtKroStatvfsReply> reply = MakeStatvfsReply();
      LogSuccess(*this, r, [&](KroLog& log) {
        log.AddPath(path);
        log.AddNum(u"blockSize", reply->m_frsize, 0);
        log.AddNum(u"totalBlocks", reply->m_blocks, 0);
        log.AddNum(u"freeBlocks", reply->m_bfree, 0);
        log.AddNum(u"availBlocks", reply->m_bavail, 0);
      });
      return SendStatvfsReply(r, reply);
    }
    default: return RefuseUnsupported(*this, r);
  }
}

void StrellKroVirtual::HandleClose(const QtKroRequest& r) {
  const QtKroClose* c = KroCast<QtKroClose>(r);
  DirHandle* h = FindHandle(c ? c->m_handle : nullptr);
  if (!h) return Refuse(*this, r, kBadHandle, kInvalidHandle);
  // Holds its own reference to the text, because h is dangling after the erase below and the
  // success record still needs the path.
  const RefPtrConst<QtStr> path = h->path;
  m_handles.erase(KeyOf(h->handle.GetRef()));
  LogSuccess(*this, r, [&](KroLog& log) { log.AddPath(path->AsSeq()).AddStr(u"type", kDirectory, 0); });
  SendStatus(r, kOk);
}

void StrellKroVirtual::HandleByHandle(const QtKroRequest& r) {
  using namespace KroLogTexts;
  RefPtrConst<QtBytes> handle;
  const QtKroFStat* stat = KroCast<QtKroFStat>(r);
  const QtKroFSetStat* setStat = KroCast<QtKroFSetStat>(r);
  // The request's type decides which of the three casts gives content. If none does, handle stays
  // null, FindHandle finds nothing and the request is refused.
  if (stat) handle = stat->m_handle;
  if (setStat) handle = setStat->m_handle;
  if (const QtKroFStatvfs* c = KroCast<QtKroFStatvfs>(r)) handle = c->m_handle;
  const uint32_t setFlags = setStat && setStat->m_attrs ? setStat->m_attrs->m_validAttrFlags : 0;

  const DirHandle* h = FindHandle(handle);
  if (!h) {
    return Refuse(*this, r, kBadHandle, kInvalidHandle, [](KroLog& log) { log.AddHow(kByHandle); });
  }
  // By-handle requests carry no path, so the record uses the one stored when the directory was
  // opened.
  const SeqPtr<WCHAR> path = h->path->AsSeq();
  switch (r.m_type) {
    case KroRequestType::FStat:
      LogSuccess(*this, r, [&](KroLog& log) {
        log.AddPath(path).AddHow(kByHandle).AddAttrs(stat ? stat->m_flags : 0);
        log.AddAttrsReturned(KroDirAttrs()->m_validAttrFlags);
        log.AddFileType(static_cast<uint32_t>(KroDirAttrs()->m_type));
      });
      return SendAttrsResponse(r, KroDirAttrs());
    case KroRequestType::FSetStat:
      return Refuse(*this, r, kDenied, kNoWriteAccess,
                    [&](KroLog& log) { log.AddPath(path).AddHow(kByHandle).AddAttrs(setFlags); });
    // HandleRequest sends three types here, so what remains is FStatvfs.
    default: {
      const RefPtr<QtKroStatvfsReply> reply = MakeStatvfsReply();
      LogSuccess(*this, r, [&](KroLog& log) {
        log.AddPath(path).AddHow(kByHandle);
        log.AddNum(u"blockSize", reply->m_frsize, 0);
        log.AddNum(u"totalBlocks", reply->m_blocks, 0);
        log.AddNum(u"freeBlocks", reply->m_bfree, 0);
        log.AddNum(u"availBlocks", reply->m_bavail, 0);
      });
      return SendStatvfsReply(r, reply);
    }
  }
}

void StrellKroVirtual::HandleOpenDir(const QtKroRequest& r) {
  const QtKroOpenDir* c = KroCast<QtKroOpenDir>(r);
  // A missing path becomes the empty text, which FindNode then rejects by throwing, before any
  // handle is made.
  const RefPtrConst<QtStr> path = c && c->m_path ? c->m_path : SharedEmptyText();
  const Node* node = FindNode(path->AsSeq());
  if (!node)
    return Refuse(*this, r, kNoSuchPath, kPathMissing, [&](KroLog& log) { log.AddPath(path->AsSeq()); });
  const RefPtrConst<QtBytes> handle = NewHandle();
  DirHandle& h = m_handles[KeyOf(handle.GetRef())];
  h.handle = handle;
  h.path = path;
  // The log port and the internal flag are kept for HandleDestroy, which logs without a request to
  // take them from.
  h.logPort = r.m_outLog;
  h.internal = r.m_internal;
  // A plain pointer into the tree; adding or removing nodes while handles are open could leave it
  // dangling.
  h.node = node;
  h.listed = false;
  LogSuccess(*this, r, [&](KroLog& log) { log.AddPath(path->AsSeq()); });
  SendHandleResponse(r, RefPtr<QtKroHandle>(new QtKroHandle(handle, false)));
}

void StrellKroVirtual::HandleReadDir(const QtKroRequest& r) {
  const QtKroReadDir* c = KroCast<QtKroReadDir>(r);
  DirHandle* h = FindHandle(c ? c->m_handle : nullptr);
  if (!h) return Refuse(*this, r, kBadHandle, kInvalidHandle);
  const SeqPtr<WCHAR> path = h->path->AsSeq();
  // The whole listing goes out in one answer, so a second call on the same handle reports the end.
  // A directory without children reports it at once, without "." or "..". Both are logged as
  // successes.
  if (h->listed || h->node->children.empty()) {
    LogSuccess(*this, r, [&](KroLog& log) {
      log.AddPath(path).AddEntriesCount(0).AddReachedEof(true).AddStatusCode(kEof);
    });
    return SendStatus(r, kEof);
  }
  RefPtr<QtVectS<QtKroName>> names(new QtVectS<QtKroName>);
  // Two more than the children, for "." and "..".
  names->Reserve(h->node->children.size() + 2);
  const RefPtrConst<QtKroAttrs>& attrs = KroDirAttrs();
  names->Add(RefPtrConst<QtKroName>(new QtKroName(RefPtr<QtStr>(new QtStr(u".")), attrs)));
  // The parent entry is left out only when the provider is mounted at "/" and its own root is
  // listed. Mounted at "/m", a listing of "/" still has "..", since a directory lies above the
  // mount.
  const bool mountRoot = m_mountPath && IsSlashAlone(m_mountPath->AsSeq()) && IsSlashAlone(path);
  if (!mountRoot) names->Add(RefPtrConst<QtKroName>(new QtKroName(RefPtr<QtStr>(new QtStr(u"..")), attrs)));
  for (const Node& child : h->node->children)
    names->Add(RefPtrConst<QtKroName>(new QtKroName(RefPtr<QtStr>(new QtStr(child.name)), attrs)));
  h->listed = true;
  LogSuccess(*this, r,
             [&](KroLog& log) { log.AddPath(path).AddEntriesCount(names->Size()).AddReachedEof(true); });
  SendNamesResponse(r, RefPtr<QtKroNames>(new QtKroNames(names, true)));
}

void StrellKroVirtual::HandleRealPath(const QtKroRequest& r) {
  using namespace KroLogTexts;
  const QtKroRealPath* c = KroCast<QtKroRealPath>(r);
  const RefPtrConst<QtStr> path = c && c->m_originalPath ? c->m_originalPath : SharedEmptyText();
  const KroControlByte control = c ? c->m_controlByte : static_cast<KroControlByte>(0);
  // NoCheck skips the lookup altogether, so with it even a malformed path is echoed instead of
  // throwing.
  const bool found = control != KroControlByte::NoCheck && FindNode(path->AsSeq());
  auto items = [&](KroLog& log) {
    log.AddPath(path->AsSeq()).AddControlByte(static_cast<uint32_t>(control));
    if (found) log.AddHow(kWithStat);
  };
  // A missing path is an error for StatAlways alone; other control values get the path back with
  // empty attributes.
  if (control == KroControlByte::StatAlways && !found) return Refuse(*this, r, kNoSuchPath, kPathMissing, items);
  LogSuccess(*this, r, items);
  // The text is returned as it was sent, without normalizing: "/a/" stays "/a/".
  SendNameResponse(r, RefPtr<QtKroName>(new QtKroName(path, found ? KroDirAttrs()
                                                                  : RefPtrConst<QtKroAttrs>(new QtKroAttrs))));
}

void StrellKroVirtual::HandleNativePath(const QtKroRequest& r) {
  using namespace KroLogTexts;
  const QtKroNativePath* c = KroCast<QtKroNativePath>(r);
  if (c && c->m_mode == KroNativePath::FromHandle) {
    const DirHandle* h = FindHandle(c->m_handle);
    if (!h) return Refuse(*this, r, kBadHandle, kInvalidHandle, [](KroLog& log) { log.AddHow(kByHandle); });
    LogSuccess(*this, r, [&](KroLog& log) { log.AddPath(h->path->AsSeq()).AddHow(kByHandle); });
    RefPtr<QtKroAttrs> attrs(new QtKroAttrs);
    // An open handle always belongs to a directory, so the type can be set without another lookup.
    attrs->m_type = KroType::Directory;
    return SendNameResponse(r, RefPtr<QtKroName>(new QtKroName(h->path, attrs)));
  }
  const RefPtrConst<QtStr> path = c && c->m_path ? c->m_path : SharedEmptyText();
  // The tree is not searched in this branch, so a path that does not exist succeeds too, and the
  // attributes say nothing about it.
  LogSuccess(*this, r, [&](KroLog& log) { log.AddPath(path->AsSeq()); });
  SendNameResponse(r, RefPtr<QtKroName>(new QtKroName(path, RefPtrConst<QtKroAttrs>(new QtKroAttrs))));
}

void StrellKroVirtual::HandleDestroy() {
  // Writes the record that HandleClose would have left, marked as cleanup, for each directory
  // still open. No answer is sent, as there is no request.
  for (auto& [key, h] : m_handles) {
    KroLog log(*this, KroLogCodeOfRequest(static_cast<uint32_t>(KroRequestType::Close)), 4);
    log.AddParameters();
    log.AddPath(h.path->AsSeq()).AddStr(u"type", kDirectory, 0);
    log.AddHow(kByCleanup);
    SendLog(h.logPort, h.internal, log);
  }
  // Cleared after the loop, because h refers to entries inside the map.
  m_handles.clear();
}
