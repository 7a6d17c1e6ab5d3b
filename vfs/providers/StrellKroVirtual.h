// StrellKroVirtual: a mount whose whole content is a fixed tree of empty
// directories, one path per "Directory" setting. It answers what a directory
// supports (stat, open, list and close, real path, native path, space and
// file-system queries) from the tree, refuses every file operation and every
// change with a status chosen from what the tree holds, and logs each
// request. The root also makes one for the automatic root mount, with one
// Directory per mount point to show.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "base/ncvector.h"
#include "fsproto/QtKroSpaceAvailReply.h"
#include "fsproto/QtKroStatvfsReply.h"
#include "vfs/KroHandles.h"
#include "vfs/StrellKroProvider.h"

class StrellKroVirtual : public StrellKroProvider, public KroHandles {
 public:
  // A directory of the tree. Its name points into the text of the Directory
  // setting that created it (the settings stay alive with the provider).
  struct Node {
    SeqPtr<WCHAR> name;
    ncvector<Node> children;  // in creation order
  };

  // Handle-table keys: the handle's bytes, compared bytewise, a shorter
  // one first on a common prefix.
  using HandleKey = std::vector<unsigned char>;

  StrellKroVirtual();
  ~StrellKroVirtual() override;

  RefPtrConst<QtStr> GetModuleName() const override;

  // The node of an absolute path of the mount, or null. A path that is
  // empty or relative, or that holds an empty component while the walk
  // still finds nodes, ends the provider.
  const Node* FindNode(SeqPtr<WCHAR> path) const;

  static RefPtr<QtKroSpaceAvailReply> MakeSpaceAvailReply();
  RefPtr<QtKroStatvfsReply> MakeStatvfsReply() const;

 protected:
  bool HandleInit(const QtKroInit& init) override;
  void HandleRequest(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>& batch,
                     uint64_t& index) override;
  // Closes every open directory handle, each with its record.
  void HandleDestroy() override;

 private:
  struct DirHandle {
    RefPtrConst<QtBytes> handle;
    RefPtrConst<QtStr> path;  // as the OpenDir request gave it
    RefPtr<QtOutPort<QtKroLog>> logPort;
    bool internal = false;
    const Node* node = nullptr;
    bool listed = false;
  };

  DirHandle* FindHandle(const RefPtrConst<QtBytes>& handle);
  // FindNode of the path's parent ("/a/b" -> "/a", "/a" -> "/").
  const Node* FindParent(SeqPtr<WCHAR> path) const;

  void HandleClose(const QtKroRequest& r);
  void HandleOpenDir(const QtKroRequest& r);
  void HandleReadDir(const QtKroRequest& r);
  void HandleRealPath(const QtKroRequest& r);
  void HandleNativePath(const QtKroRequest& r);
  void HandleByHandle(const QtKroRequest& r);  // FStat, FSetStat, FStatvfs

  Node m_root;
  uint64_t m_nodeCount = 1;
  std::map<HandleKey, DirHandle> m_handles;
  RefPtr<QtVectS<QtNameValueTree>> m_directories;
};
