// StrellKroUpload ("kroUpload"): turns the providers' notices about
// finished transfers, renames and removals into upload notifications for
// the SSH server.
//
// A finished transfer is held for a while (15 seconds) so that a rename or
// removal the client performs right after the upload (upload to a temporary
// name, then rename) is folded into the same notification; then one
// QtKroUpload leaves with the mount's identity, the file's native path in
// its final form and the transfer's facts. Each mount may bring a compare
// callback (which pending transfer a rename or removal refers to) and a
// prepare callback (rewrites the native path just before the notification
// leaves).
//
// A mount without a compare callback compares names as this system's file
// systems do: exactly, code unit by code unit (a local mount holds "A" and
// "a" as two files). Its pending transfers are indexed by native path, so a
// rename or removal finds its transfer without a scan, and a folder's
// rename moves the transfers beneath it along with a range of the index.
// A compare callback is the module's own rule and can only be asked pair by
// pair: such a mount's transfers are scanned, and only the named file moves.
//
// Runs in its own fiber on the main controller thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "framework/StrellComponent.h"
#include "fsproto/QtKroNotifyRemove.h"
#include "fsproto/QtKroNotifyRename.h"
#include "fsproto/QtKroNotifyTransfer.h"
#include "fsproto/QtKroUpload.h"

class StrellKroUpload : public StrellComponent {
 public:
  // 0 when the two terminated paths name the same file.
  using CompareFn = int (*)(const WCHAR* a, const WCHAR* b);
  // Returns its argument (keep the path), a new path allocated on the
  // process heap (the tracker frees it with HeapFree), or a value below
  // 0x1000 for failure.
  using PrepareFn = const WCHAR* (*)(const WCHAR* path);

  static constexpr uint64_t kDefaultHoldMs = 15000;

  explicit StrellKroUpload(uint64_t holdMs = kDefaultHoldMs);
  ~StrellKroUpload() override;

  ComponentCategory GetKind() const override { return ComponentCategory::Sink; }
  void Run() override;

  // One mount, in the order of the root's mount table (the position is the
  // handler index). Called before the component runs.
  void AddHandler(KroProvider kind, RefPtrConst<QtStr> mountPath, RefPtrConst<QtStr> rootPath,
                  RefPtrConst<QtStr> moduleName, CompareFn compare, PrepareFn prepare);

  AutoInPort<QtKroNotifyTransfer> m_inNotifyTransfer;
  AutoInPort<QtKroNotifyRename> m_inNotifyRename;
  AutoInPort<QtKroNotifyRemove> m_inNotifyRemove;
  AutoOutPort<QtKroUpload> m_outUpload;

 private:
  // Pending transfers of a mount without a compare callback, by native
  // path; the value is the slot.
  using PathIndex = std::multimap<std::u16string, uint64_t, std::less<>>;

  // A pending transfer: the notification to be, its deadline, where its
  // reference is, and its entry in the mount's path index (where the mount
  // indexes).
  struct QtKroUploadEx {
    RefPtr<QtKroUpload> upload;
    uint64_t deadline = 0;
    uint64_t refSeq = 0;
    PathIndex::iterator where{};
  };

  struct Handler {
    KroProvider kind;
    RefPtrConst<QtStr> mountPath;
    RefPtrConst<QtStr> rootPath;
    RefPtrConst<QtStr> moduleName;
    CompareFn compare;
    PrepareFn prepare;
    uint64_t pendingCount = 0;
    // Slots; a free slot is empty. Slots never move while a transfer is
    // pending, so references stay valid.
    std::vector<QtKroUploadEx> pending;
    // The free slots below pending.size(), as a heap with the lowest on top:
    // a new transfer takes the lowest free slot without a scan.
    std::vector<uint64_t> freeSlots;
    // Used only where compare is null.
    PathIndex byPath;
    // Whether the pending transfers are in byPath.
    bool Indexed() const { return compare == nullptr; }
  };

  struct Reference {
    uint32_t handlerIdx;
    uint64_t slot;
    uint64_t deadline;
  };

  Handler& HandlerAt(uint32_t idx);
  // Puts a transfer into the lowest free slot (indexed where the mount
  // indexes) and returns the slot.
  static uint64_t Place(Handler& h, QtKroUploadEx&& transfer);
  // Takes a transfer out of its slot (and the index); the slot becomes free.
  static QtKroUploadEx TakeOut(Handler& h, uint64_t slot);
  static void ReleaseSlot(Handler& h);
  // The pending transfer of the handler whose path matches, or -1: of
  // several, the most recent upload of that name (latest deadline, then the
  // lowest slot).
  static int64_t Match(const Handler& h, const QtStr* path);
  // Gives the transfer in the slot a new native path, keeping its index
  // entry in step.
  static void SetNativePath(Handler& h, uint64_t slot, RefPtrConst<QtStr> path);
  // A folder renamed within an indexed mount: the transfers beneath it take
  // the new folder path.
  static void MoveBeneath(Handler& h, std::u16string_view oldPath, std::u16string_view newPath);
  // Where the reference with that sequence number sits in m_references.
  Reference& ReferenceOf(uint64_t refSeq);

  void OnTransfer(const QtKroNotifyTransfer& n);
  void OnRename(const QtKroNotifyRename& n);
  void OnRemove(const QtKroNotifyRemove& n);
  void Emit(const Reference& ref);

  uint64_t m_holdMs;
  std::vector<Handler> m_handlers;
  // Pending transfers in arrival order; the front one's sequence number is
  // m_firstRefSeq, so a transfer finds its reference without a scan.
  std::deque<Reference> m_references;
  uint64_t m_firstRefSeq = 0;
};
