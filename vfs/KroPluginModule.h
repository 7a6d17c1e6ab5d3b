// Plug-in file-system modules: which file a mount's module name stands for,
// loading each module once per initialisation, and the share-mode words of
// the mount settings.
//
// A mount whose "Provider" value names no built-in provider kind names a
// plug-in module. Modules load only from the folder that the root-level
// setting "PluginFolder" names (an absolute path): an absolute name must lie
// directly in it, and any other name is one file name inside it, as the
// file system spells it (":" and "\" are characters of the name there),
// carried into the folder's Windows path by the one mapping of names
// (platform/NameMap.h); a relative path (a name holding "/") and a name
// that cannot be carried are refused. Nothing is ever looked for along a
// search path, so a module name in the settings cannot make the process
// run code from another place. The module file itself must be a plain file: a symbolic
// link (or a directory) under the folder is refused like a name outside it.
//
// A name that does not load is tried once more under the name of its 64-bit
// build (GetPluginFileName64); the mount's settings node then carries the
// name that loaded. Loaded modules stay loaded for the life of the process.
#pragma once

#include <cstdint>
#include <map>

#include "base/SeqPtr.h"
#include "framework/quanta/QtNameValueTree.h"
#include "framework/quanta/QtStr.h"
#include "platform/WinTypes.h"

class KroPluginModules {
 public:
  // How a module file is loaded: LoadLibraryW, or a stand-in in tests.
  using LoadFn = HMODULE (*)(LPCWSTR fileName);

  // Orders the table's names unit by unit: two names that differ in letter
  // case name two files, as every file name here does. A null name fails
  // the ensure check "m_ptr != nullptr".
  struct ModuleNameLess {
    bool operator()(const RefPtrConst<QtStr>& a, const RefPtrConst<QtStr>& b) const;
  };
  using Table = std::map<RefPtrConst<QtStr>, HMODULE, ModuleNameLess>;

  // folder: the "PluginFolder" setting, or null when it is absent (every
  // load is then refused).
  explicit KroPluginModules(RefPtrConst<QtStr> folder, LoadFn load = nullptr);

  // The value of the root-level setting "PluginFolder", or null.
  static RefPtrConst<QtStr> FolderSetting(const QtNameValueTree& root);

  // Loads the module that node's value names (or finds it in the table) and
  // returns its handle. After a load under the 64-bit name, node is replaced
  // by a new node with the same name and children and the 64-bit name as
  // its value. Throws WinApiError "LoadLibrary()" with the error code of the
  // first attempt when neither name loads; a name outside the plug-in
  // folder, or any name without the folder setting, fails with
  // ERROR_ACCESS_DENIED, an empty name, one holding U+0000 or one that
  // cannot be carried with ERROR_INVALID_NAME.
  HMODULE Load(RefPtr<QtNameValueTree>& node);

  // The file that name stands for by the rule above, in its Windows form,
  // without looking at it: 0, or the error Load gives for the name
  // (ERROR_ACCESS_DENIED, ERROR_INVALID_NAME). The launcher asks this too,
  // so that it checks the file the process is to load.
  DWORD FileOf(SeqPtr<WCHAR> name, ncwstring& file) const;

  const Table& Loaded() const { return m_table; }

  // The file name of a module's 64-bit build: a stem ending in "32" gets
  // "64" in its place, any other stem "64" appended, before the ".dll"
  // extension (any letter case, kept as written). Null for names without
  // ".dll" and for stems that already end in "64".
  static RefPtr<QtStr> GetPluginFileName64(SeqPtr<WCHAR> name);

  // The share bits of the mount setting key: Read 0x1, Write 0x2, Delete
  // 0x4 for each of these words in the ","-separated value (ordinal
  // comparison ignoring case, no blanks trimmed); 0 when the key is absent.
  static uint8_t ParseShareMode(const QtNameValueTree& tree, SeqPtr<WCHAR> key);

 private:
  // Loads name from the folder; null with the Windows error in error.
  HMODULE TryLoad(const QtStr& name, DWORD& error);

  RefPtrConst<QtStr> m_folder;  // normal absolute form, no trailing "\"
  LoadFn m_load;
  Table m_table;
};
