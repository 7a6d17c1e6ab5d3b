// Another writer for race tests: swaps two names of one folder with each
// other, over and over, while the object lives.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

class NameSwapper {
 public:
  // The folder is held open, so the swaps stay in it whatever is renamed
  // above it. The exchange needs both names: while one of them is missing
  // (moved away by the test), the swapper stands still.
  NameSwapper(const std::string& folder, std::string a, std::string b)
      : m_dir(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), m_a(std::move(a)), m_b(std::move(b)) {
    EXPECT_GE(m_dir, 0) << folder;
    m_thread = std::thread([this] {
      while (!m_stop.load(std::memory_order_relaxed))
        syscall(SYS_renameat2, m_dir, m_a.c_str(), m_dir, m_b.c_str(), RENAME_EXCHANGE);
    });
  }
  ~NameSwapper() { Stop(); }
  NameSwapper(const NameSwapper&) = delete;
  NameSwapper& operator=(const NameSwapper&) = delete;

  // Ends the swaps; the names stay as the last one left them.
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_dir >= 0) close(m_dir);
    m_dir = -1;
  }

 private:
  int m_dir;
  std::string m_a, m_b;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};
