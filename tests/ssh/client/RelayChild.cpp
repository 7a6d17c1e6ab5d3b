/*
 * Runs a program with its three standard streams on pipes and collects what it prints. The
 * constructor spawns the child and starts one reader thread for each output stream. Both threads
 * append to one queue under m_mutex, and Take empties it. The destructor kills the child before it
 * joins the readers, because they return only when their pipe ends or fails.
 */
#include "tests/ssh/client/RelayChild.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace relaytest {

RelayChild::RelayChild(const std::vector<std::string>& argv, std::function<void()> notify)
    : m_notify(std::move(notify)) {
  signal(SIGPIPE, SIG_IGN);  // a child that has gone makes writes fail, not end the test
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; the copies made by adddup2 stay
  // open. Otherwise the child would hold a write end of its own input and never see it end.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends, or the readers would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  m_in = in[1];
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return;
  }
  m_pid = pid;
  m_outReader = std::thread([this, fd = out[0]] { ReadLoop(fd, 0); });
  m_errReader = std::thread([this, fd = err[0]] { ReadLoop(fd, 1); });
}

RelayChild::~RelayChild() {
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
  CloseStdin();
  if (m_outReader.joinable()) m_outReader.join();
  if (m_errReader.joinable()) m_errReader.join();
}

// End of file and a read error both count as the stream's end. The notify function is called after
// the lock is released, so it may call Take or OutputEnded itself.
void RelayChild::ReadLoop(int fd, int type) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      if (n <= 0)
        ++m_ended;
      else
        m_chunks.push_back(Chunk{type, std::string(buf, size_t(n))});
    }
    if (m_notify) m_notify();
    if (n <= 0) break;
  }
  close(fd);
}

// A pipe may accept only part of the data: if 65536 of 100000 bytes go in, the loop goes on with
// the other 34464.
bool RelayChild::Write(const unsigned char* data, size_t n) {
  while (n > 0) {
    if (m_in < 0) return false;
    const ssize_t w = write(m_in, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= size_t(w);
  }
  return true;
}

void RelayChild::CloseStdin() {
  if (m_in >= 0) close(m_in);
  m_in = -1;
}

// The child is not reaped here, so its pid stays reserved until the destructor waits for it.
void RelayChild::Kill() {
  if (m_pid > 0) kill(m_pid, SIGKILL);
}

std::deque<RelayChild::Chunk> RelayChild::Take() {
  std::lock_guard<std::mutex> g(m_mutex);
  std::deque<Chunk> out;
  out.swap(m_chunks);
  return out;
}

// True only once both readers have finished and Take has removed the last chunk, so no output is
// missed.
bool RelayChild::OutputEnded() {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_ended == 2 && m_chunks.empty();
}

}  // namespace relaytest
