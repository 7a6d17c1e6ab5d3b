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

#include <memory>
#include <string>
#include <vector>

namespace kro_host {

class TrustedPath {
 public:
  // What the path names: it is named so in the lines ("the settings
  // file"), and it must be a regular file to read, a regular file to run
  // (opened only to be looked at: a program may be executable and not
  // readable), a folder, or a word of a command: anything (a file or a
  // folder under their rule, any other kind by its owner alone when it is
  // a device, the system's whatever its mode, else like a file), or
  // nothing yet: where its path names nothing (or nothing the user may
  // see), the folder the walk stopped in is the one it would be made in,
  // and no one but its owner may write that one (sticky or not), so no
  // one else can make it later.
  enum class Kind { File, Program, Folder, Word };

  TrustedPath(std::string what, Kind kind) : m_what(std::move(what)), m_kind(kind) {}
  ~TrustedPath();
  TrustedPath(const TrustedPath&) = delete;
  TrustedPath& operator=(const TrustedPath&) = delete;

  // Walks path (a relative one from the current folder) and opens what it
  // names: a file for reading, a program or a folder as a descriptor that
  // only locates it (O_PATH). False with
  // error naming the path and what is wrong (and the fix: a chmod or chown
  // command for a file's mode or owner, or a folder's mode; for a folder
  // others share, sticky, or another user's, to name a path elsewhere or
  // start from another folder, never to change that one), with brief the
  // same without any path.
  bool Open(const std::string& path, std::string& error, std::string& brief);

  // The opened descriptor (-1 before Open succeeded, or where a word
  // names nothing) and the real path of what it names (of the folder the
  // walk stopped in, where it names nothing).
  int Fd() const { return m_fd; }
  const std::string& RealPath() const { return m_real; }
  bool Absent() const { return m_absent; }
  // The errors of Open name what is wrong without the path given (a word
  // that names nothing may be any text of the command, a secret too).
  void HidePath() { m_hidePath = true; }

  // The whole content of an opened file, read through its descriptor;
  // false with errno's text in error.
  bool ReadAll(std::string& text, std::string& error) const;

  // Up to max bytes from the start of the opened regular file, read
  // through a descriptor opened anew from the one checked (the same file,
  // whatever its path names by now); false with errno's text in error
  // (and errno set).
  bool Head(std::string& head, size_t max, std::string& error) const;

  // A file of the opened folder, when it exists as a regular file: its
  // owner and mode under the rule; true when it is absent or no regular
  // file (which the loader refuses on its own). what names it in the lines.
  bool CheckEntry(const std::string& name, const std::string& what, std::string& error, std::string& brief) const;

 private:
  std::string m_what;
  Kind m_kind;
  int m_fd = -1;
  std::string m_real;
  bool m_absent = false;
  bool m_hidePath = false;
};

// A file's permission bits as chmod takes them ("0644").
std::string ModeText(mode_t mode);

// What a command runs, checked (CheckCommand).
struct CheckedCommand {
  // The program, opened: a binary runs through this descriptor.
  std::shared_ptr<const TrustedPath> program;
  // The program is a script: the system runs the interpreter its "#!"
  // line names, with the script's path, which is then run by that path
  // (its folders no one else may change).
  // A program that may be run but not read shows no "#!" line: it is no
  // script here, and runs through its descriptor, which the kernel runs
  // only as a binary (a script through a descriptor closed on running is
  // refused, and its interpreter could not read it either).
  bool script = false;
};

// Checks under the rule above what running a command's words makes the
// system run or read: program (its first word, as FindProgram found it);
// for a file that may be run and starts with "#!", the interpreter that
// line names and the line's argument as a word, and theirs in turn, as
// many levels deep as the kernel follows; every further word as a path
// (relative ones from the current folder, which the command starts in),
// whether it names something or not: a file with its own "#!" line where
// it may be run, a folder as one no one else may change (its contents are
// not walked); within each word, every text a program may read as a path
// (after "=", a short option's value, each entry of a ":" or blank list,
// an empty ":" entry being the current folder, and after a leading "@"
// the file a program reads more arguments from), and a loader's variable
// holding "$" refused; and where env runs (as the program or a "#!"
// line's interpreter), the program env finds for its command on PATH, as
// execvp finds it, with every folder of PATH looked in before it, and its
// words read from where --chdir moves too. False with
// error ("the event handler's program PATH: ...", "the event handler's
// argument N PATH: ...", "the event handler's argument N (a path within
// it): ...", each interpreter named after what names it) and
// brief (the same without any path).
bool CheckCommand(const std::vector<std::string>& words, const std::string& program, CheckedCommand& checked,
                  std::string& error, std::string& brief);

// The program a command's first word starts, as execvp finds it: the word
// when it holds "/", else the first executable regular file of that name
// in a folder of PATH. Empty when there is none.
std::string FindProgram(const std::string& word);

}  // namespace kro_host
