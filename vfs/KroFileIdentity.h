// KroFileIdentity: which file a provider's path names now, by the device
// and inode of the file system. The root holds the files it created for a
// client of an upload-only mount by what they are, not by their names: a
// file that later comes to stand under such a name (the first moved away
// by somebody else) is not the client's. A provider that cannot tell which
// file a path names has no such object, and its holds stay with the name.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "platform/WinTypes.h"

namespace plat {
struct FileMark;  // NameOps.h
}

class KroFileIdentity : public RefCountable {
 public:
  struct Id {
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool operator==(const Id&) const = default;
  };

  // The file a provider path ("/"-separated below the provider's root)
  // names now, the name itself and not what a symbolic link names; false
  // when nothing answers to the name or the root is not known yet.
  bool Of(SeqPtr<WCHAR> providerPath, Id* id) const;
  // The same look, with the file's kind, size and modification time.
  bool MarkOf(SeqPtr<WCHAR> providerPath, plat::FileMark* mark) const;
  // Whether the root is known, so that a failed look means the name holds
  // nothing (a mount over the drive view has none: it cannot tell).
  bool CanTell() const;

  // The folder that provider paths lie below (a POSIX path), once the
  // provider knows it.
  void SetRoot(std::string posixRoot);

 private:
  mutable std::mutex m_lock;
  std::string m_root;
};
