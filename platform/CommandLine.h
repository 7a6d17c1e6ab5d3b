// The process's command line under its Windows name.
//
// Windows hands a process one command-line text; Linux hands it an argument
// vector. Here the command line is the argument vector, argv[0] included,
// joined by single blanks, read once from /proc/self/cmdline (UTF-8, as
// UTF-16). A launcher that must give this process a command line of its own
// passes its words as the arguments: the line "TssSubsys 1a4" is the vector
// {"TssSubsys", "1a4"} (argv[0] need not name the program, execve takes any
// text there). Two blanks in a row come from an empty argument.
#pragma once

#include <string_view>

#include "platform/WinTypes.h"

// The command line; the text lives as long as the process.
LPWSTR GetCommandLineW();

namespace plat {

// The command line that the bytes of a /proc/<pid>/cmdline file give: the
// zero-terminated arguments joined by single blanks (the last terminator is
// not part of the text). Invalid UTF-8 becomes U+FFFD.
std::u16string CommandLineFromArgBlock(std::string_view block);

}  // namespace plat
