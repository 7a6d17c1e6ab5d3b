// What a settings file is, and what it makes the launcher run and the
// process load (the event handler's program, the plug-in folder and its
// modules), may be changed by no one but root and the user the launcher
// runs as: otherwise whoever may write one of them runs commands as every
// user the file serves.
//
// The rule, for the file and for every folder on its path (each symbolic
// link on the way followed, its target checked the same way): the owner is
// root or the user, and neither the group nor others may write it. A
// folder that others may write but that is sticky and owned by root (such
// as /tmp) passes: there no one else may rename or remove an entry that is
// not theirs, and the entry itself is checked for its owner.
//
// The path is walked from "/" one name at a time through descriptors
// (openat with O_NOFOLLOW), each folder checked by the descriptor the next
// step goes through, and the file is read through the descriptor it was
// checked by: the file checked is the file read.
#pragma once

#include <sys/types.h>

#include <string>

namespace kro_host {

class TrustedPath {
 public:
  // What the path names: it is named so in the lines ("the settings
  // file"), and it must be a regular file to read, a regular file to run
  // (opened only to be looked at: a program may be executable and not
  // readable), or a folder.
  enum class Kind { File, Program, Folder };

  TrustedPath(std::string what, Kind kind) : m_what(std::move(what)), m_kind(kind) {}
  ~TrustedPath();
  TrustedPath(const TrustedPath&) = delete;
  TrustedPath& operator=(const TrustedPath&) = delete;

  // Walks path (a relative one from the current folder) and opens what it
  // names: a file for reading, a program or a folder as a descriptor that
  // only locates it (O_PATH). False with
  // error naming the path and what is wrong (and the fix, a chmod or chown
  // command, for a mode or an owner), with brief the same without any
  // path.
  bool Open(const std::string& path, std::string& error, std::string& brief);

  // The opened descriptor (-1 before Open succeeded) and the real path
  // of what it names.
  int Fd() const { return m_fd; }
  const std::string& RealPath() const { return m_real; }

  // The whole content of an opened file, read through its descriptor;
  // false with errno's text in error.
  bool ReadAll(std::string& text, std::string& error) const;

  // A file of the opened folder, when it exists as a regular file: its
  // owner and mode under the rule; true when it is absent or no regular
  // file (which the loader refuses on its own). what names it in the lines.
  bool CheckEntry(const std::string& name, const std::string& what, std::string& error, std::string& brief) const;

 private:
  std::string m_what;
  Kind m_kind;
  int m_fd = -1;
  std::string m_real;
};

// A file's permission bits as chmod takes them ("0644").
std::string ModeText(mode_t mode);

// The program a command's first word starts, as execvp finds it: the word
// when it holds "/", else the first executable regular file of that name
// in a folder of PATH. Empty when there is none.
std::string FindProgram(const std::string& word);

}  // namespace kro_host
