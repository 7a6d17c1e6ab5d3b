// The SSH client's own messages (channel failure, end-of-file and close
// notices, forwarded requests, the agent conversation, the terminal helper's
// frames, the FTP bridge's messages): their registration, each class under
// its name and its serialisable vector under "QtVectS[" + name + "]". The
// family's routine, RegisterSshQuanta, calls it.
#pragma once

class QuantumRegistry;

void RegisterSshClientQuanta(QuantumRegistry& r);
