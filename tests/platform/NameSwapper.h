// Other writers for race tests. NameSwapper swaps two names of one folder
// with each other, over and over, while the object lives.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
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

// Another writer who changes a file once a move by copy has begun on it:
// when the copy first reads it, or (`copiesIn` given) when a file written
// in that folder is closed, the copy made. It writes "NEWER" at the start
// of the file (`inPlace`), else exchanges the file `newer` in under its
// name. Changed(), once the move is over, tells whether the change fell
// while the file was still there: a write to a file that still had its
// name after it, an exchange that found the name.
class SourceChanger {
 public:
  SourceChanger(std::string file, std::string newer, bool inPlace, const std::string& copiesIn = std::string())
      : m_file(std::move(file)), m_newer(std::move(newer)), m_inPlace(inPlace),
        m_watch(inotify_init1(IN_CLOEXEC)) {
    if (m_inPlace) m_in = open(m_file.c_str(), O_WRONLY | O_CLOEXEC);
    m_ready = m_watch >= 0 && (!m_inPlace || m_in >= 0) &&
              (copiesIn.empty() ? inotify_add_watch(m_watch, m_file.c_str(), IN_ACCESS)
                                : inotify_add_watch(m_watch, copiesIn.c_str(), IN_CLOSE_WRITE)) >= 0;
    if (m_ready) m_thread = std::thread([this] { Run(); });
  }
  ~SourceChanger() {
    if (m_thread.joinable()) m_thread.join();
    if (m_in >= 0) close(m_in);
    if (m_watch >= 0) close(m_watch);
  }
  SourceChanger(const SourceChanger&) = delete;
  SourceChanger& operator=(const SourceChanger&) = delete;

  // Whether the writer waits for the move (else the watch could not be set).
  bool Ready() const { return m_ready; }
  bool Changed() {
    if (m_thread.joinable()) m_thread.join();
    return m_changed;
  }

 private:
  void Run() {
    struct pollfd p = {m_watch, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return;
    struct stat st;
    if (m_inPlace) m_changed = pwrite(m_in, "NEWER", 5, 0) == 5 && fstat(m_in, &st) == 0 && st.st_nlink > 0;
    else
      m_changed =
          syscall(SYS_renameat2, AT_FDCWD, m_newer.c_str(), AT_FDCWD, m_file.c_str(), RENAME_EXCHANGE) == 0;
  }

  std::string m_file, m_newer;
  bool m_inPlace;
  int m_watch;
  int m_in = -1;
  bool m_ready = false;
  bool m_changed = false;
  std::thread m_thread;
};
