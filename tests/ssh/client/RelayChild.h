// A child process for the SFTP channel tests: started without a shell, its
// standard input written by the test, its standard output and error read by
// two threads into a queue. The notify function runs (on a reader thread)
// whenever the queue gains something or a stream ends.
#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relaytest {

class RelayChild {
 public:
  // Starts argv[0] with the arguments; Started() tells whether it did.
  RelayChild(const std::vector<std::string>& argv, std::function<void()> notify);
  ~RelayChild();
  RelayChild(const RelayChild&) = delete;
  RelayChild& operator=(const RelayChild&) = delete;

  bool Started() const { return m_pid > 0; }
  // Writes everything to the child's standard input (blocking); false when
  // the child no longer reads.
  bool Write(const unsigned char* data, size_t n);
  void CloseStdin();
  // SIGKILL.
  void Kill();

  // Output taken so far: (1 standard error, 0 standard output) and bytes.
  struct Chunk {
    int type;
    std::string bytes;
  };
  std::deque<Chunk> Take();
  // Both output streams have ended.
  bool OutputEnded();

 private:
  void ReadLoop(int fd, int type);

  pid_t m_pid = -1;
  int m_in = -1;
  std::function<void()> m_notify;
  std::mutex m_mutex;
  std::deque<Chunk> m_chunks;
  int m_ended = 0;
  std::thread m_outReader, m_errReader;
};

}  // namespace relaytest
