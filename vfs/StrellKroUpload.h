// StrellKroUpload ("kroUpload"): turns the providers' notices about
// finished transfers, renames and removals into upload notifications for
// the SSH server.
//
// A finished transfer is held for a while (15 seconds) so that a rename or
// removal the client performs right after the upload (upload to a temporary
// name, then rename) is folded into the same notification; then one
// QtKroUpload leaves with the mount's identity, the file's native path in
// its final form and the transfer's facts. Each mount may bring a compare
// callback (which pending transfer a rename or removal refers to; without
// one, paths are compared ordinally ignoring case) and a prepare callback
// (rewrites the native path just before the notification leaves).
//
// Runs in its own fiber on the main controller thread.
#pragma once

#include <cstdint>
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
  // A pending transfer: the notification to be and its deadline.
  struct QtKroUploadEx {
    RefPtr<QtKroUpload> upload;
    uint64_t deadline;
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
  };

  struct Reference {
    uint32_t handlerIdx;
    uint64_t slot;
    uint64_t deadline;
  };

  Handler& HandlerAt(uint32_t idx);
  uint64_t Place(Handler& h, QtKroUploadEx&& transfer);
  // Empties the slot of a transfer that left it.
  static void FreeSlot(Handler& h, uint64_t slot);
  void ReleaseSlot(Handler& h);
  // The pending transfer of the handler whose path matches, or -1.
  int64_t Match(const Handler& h, const QtStr* path) const;

  void OnTransfer(const QtKroNotifyTransfer& n);
  void OnRename(const QtKroNotifyRename& n);
  void OnRemove(const QtKroNotifyRemove& n);
  void Emit(const Reference& ref);

  uint64_t m_holdMs;
  std::vector<Handler> m_handlers;
  std::vector<Reference> m_references;
};
