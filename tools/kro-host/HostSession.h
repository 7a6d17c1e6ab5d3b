// One session: the process started on four pipes, the protocol selection
// with the settings tree sent, the client's raw byte stream bridged to the
// framed one both ways, the process's log records turned into lines, and
// the exit code.
#pragma once

#include <string>
#include <vector>

#include "tools/kro-host/HostOptions.h"

namespace kro_host {

// The frame that selects the protocol, its settings tree included; false
// with error when the file system cannot be set up from the options.
// A settings file's EventHandler command goes to eventHandler (Host-
// EventHandler.h).
// folderMissing (when given) tells that the error is a folder the session
// serves that does not exist or is no folder (kFolderNotAvailable). note
// (when given) takes the line to log once for settings that have no
// effect (IneffectiveSettingsNote), empty for none.
bool BuildSelectionFrame(const HostOptions& o, std::string& frame, std::string& error,
                         std::string* eventHandler = nullptr, std::vector<LogMount>* mounts = nullptr,
                         bool* folderMissing = nullptr, std::string* note = nullptr);

// Runs the session on the launcher's own standard input and output and
// returns the exit code: the process's, or the exit-code message's value
// when the process sent one and ended with 0; 128 + N when a signal N
// ended it; 255 when the launcher could not start it.
// A non-empty eventHandler is started first, on the event pipe.
// mounts: the mounts' folders, so that log lines show the client's paths.
// A non-empty note is logged after the session's first line.
int RunSession(const HostOptions& o, const std::string& exe, const std::string& selectionFrame,
               const std::string& eventHandler = std::string(), const std::vector<LogMount>& mounts = {},
               const std::string& note = std::string());

// What a session serves, as its first log line names it: the protocol,
// and for SCP the command's words.
std::string ServedText(const HostOptions& o);

}  // namespace kro_host
