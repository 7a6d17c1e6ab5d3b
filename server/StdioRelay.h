// The SSH server's framing of the client's byte stream, done in this process
// instead of in the launcher.
//
// Without the client's descriptors the process reads framed messages on
// standard input and writes them on standard output (ServerPipes.h). When
// the launcher hands it the client's own descriptors as well, and the other
// ends of those two pipes, two relay threads do what the launcher would
// otherwise do between the client and the pipes:
//
//   client input  -> "QtBytes" frames (and "QtSubsysStdEof" at its end)
//                    -> the process's standard input
//   the process's standard output -> "QtBytes" payloads -> client output
//                                    "QtSubsysStdErr"     -> client error
//                                    "QtSubsysStdEof"     -> client output ends
//                                    "QtExitCode"         -> kept for Finish
//
// So the client talks to this one process, and the launcher only sends the
// settings on the control pipe and turns the log records into lines.
//
// When the client's input and output are pipes or sockets, no thread runs
// at all: the process's standard-input components read the client's
// descriptor and its standard-output components write the client's (see
// ServerPipes.h, SetClientInput and ClientOutput), which saves two threads'
// wake-ups and four system calls per request. The descriptors' flags are
// put back as they were when the process is done with them.
//
// The launcher names the first of five descriptors in KRO_STDIO_RELAY; from
// there: the write end of the process's input pipe, the read end of its
// output pipe, the client's input, output and error. Each thread blocks in
// its own reads and writes, so a request costs a read and a write each way.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "server/ServerPipes.h"

class StdioRelay : public ClientOutput {
 public:
  static constexpr const char* kEnvironmentName = "KRO_STDIO_RELAY";
  enum Fd { kToProcess, kFromProcess, kClientIn, kClientOut, kClientErr, kFdCount };

  // Starts the relay into out when KRO_STDIO_RELAY asks for it (the
  // variable is removed). False when it asks but names descriptors that are
  // not open, or a thread could not start: nothing would feed standard
  // input then, and the process must end.
  static bool StartFromEnvironment(std::unique_ptr<StdioRelay>& out);
  // Starts relaying on the five descriptors from firstFd; false when a
  // thread could not be started.
  bool Start(int firstFd);
  ~StdioRelay() override;

  // The process is done: its standard output ends, everything it wrote
  // reaches the client, and an exit-code message it sent goes to the
  // launcher on standard error (as the frame it was), where it decides the
  // exit status as it does for one it reads itself. Returns code.
  int Finish(int code);

  // The client's output written by the process's components.
  int OutputFd() const override { return m_fd[kClientOut]; }
  void WriteError(const unsigned char* data, size_t size) override;
  void ExitCode(uint32_t code) override;
  void OutputEnded() override;
  // The client no longer takes output: the process's input ends, and its
  // front end hears of it (from the standard-output components, or, with
  // the relay threads, through its output pipe, which is read no more), so
  // that it answers only the requests it has started and ends.
  void ClientGone() override;
  bool OutputGone() override;

 private:
  static void Input(int clientIn, int toProcess);
  void Output();
  static void* RunInput(void* fds);
  static void* RunOutput(void* self);

  int m_fd[kFdCount] = {-1, -1, -1, -1, -1};
  int m_null = -1;  // /dev/null, put in place of a descriptor that ends
  pthread_t m_input{}, m_output{};
  bool m_outputStarted = false;
  // The client's descriptors are read and written by the process's
  // components; their file status flags as they were before.
  bool m_direct = false;
  int m_clientInFlags = -1;
  int m_clientOutFlags = -1;
  std::atomic<bool> m_clientGone{false};
  bool m_clientOutEnded = false;
  bool m_haveExitCode = false;
  uint32_t m_exitCode = 0;
};
