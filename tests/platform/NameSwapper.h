// Another writer for race tests: swaps two names of one folder with each
// other, over and over, while the object lives.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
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
      while (!m_stop.load(std::memory_order_relaxed)) {
        if (m_hold.load()) {
          m_held = true;
          continue;
        }
        m_held = false;
        syscall(SYS_renameat2, m_dir, m_a.c_str(), m_dir, m_b.c_str(), RENAME_EXCHANGE);
      }
    });
  }
  ~NameSwapper() { Stop(); }
  NameSwapper(const NameSwapper&) = delete;
  NameSwapper& operator=(const NameSwapper&) = delete;

  // Holds the swaps until Resume: on return no swap is under way.
  void Pause() {
    m_hold = true;
    while (!m_held.load() && !m_stop.load()) std::this_thread::yield();
  }
  void Resume() {
    m_hold = false;
    while (m_held.load() && !m_stop.load()) std::this_thread::yield();
  }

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
  std::atomic<bool> m_stop{false}, m_hold{false}, m_held{false};
  std::thread m_thread;
};

// Tells when one name arrives in a folder (made there, or moved in), as
// the system saw it: a race test learns from it that a swap or a landing
// fell in the window it names.
class ArrivalWatch {
 public:
  ArrivalWatch(const std::string& folder, std::string name)
      : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), m_name(std::move(name)) {
    EXPECT_GE(m_fd, 0);
    EXPECT_GE(inotify_add_watch(m_fd, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0) << folder;
  }
  ~ArrivalWatch() {
    if (m_fd >= 0) close(m_fd);
  }
  ArrivalWatch(const ArrivalWatch&) = delete;
  ArrivalWatch& operator=(const ArrivalWatch&) = delete;

  // Readable when an event waits (for poll).
  int Fd() const { return m_fd; }

  // Whether the name arrived since the last call; every event waiting is
  // read, so a call also forgets what came before it.
  bool Arrived() {
    bool seen = false;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(m_fd, buf, sizeof buf)) > 0;) {
      for (const char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        seen = seen || (e->len && std::strcmp(e->name, m_name.c_str()) == 0);
        p += sizeof(inotify_event) + e->len;
      }
    }
    return seen;
  }

 private:
  int m_fd;
  std::string m_name;
};
