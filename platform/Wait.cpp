#include "platform/Wait.h"

#include "platform/File.h"
#include "platform/LastError.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <vector>

namespace {

// The monotonic clock in nanoseconds. Deadlines are kept at this precision:
// a clock read in whole milliseconds would let a wait end up to a
// millisecond before its time-out has passed.
uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000 + static_cast<uint64_t>(ts.tv_nsec);
}

DWORD Fail(DWORD error) {
  SetLastError(error);
  return WAIT_FAILED;
}

struct Sleeper {
  plat::EventObject* event;  // armed event, or null for an operation
  std::shared_ptr<plat::PendingIo> io;
};

// Wait-any over events. Returns the index, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitAny(const std::vector<plat::EventObject*>& events, DWORD milliseconds) {
  const size_t n = events.size();
  if (milliseconds == 0) {
    for (size_t i = 0; i < n; ++i)
      if (events[i]->IsSignalled()) return static_cast<DWORD>(i);
    return WAIT_TIMEOUT;
  }
  const uint64_t deadline = milliseconds == INFINITE ? 0 : NowNs() + uint64_t{milliseconds} * 1000000;
  std::vector<pollfd> fds;
  std::vector<Sleeper> sleepers;
  for (;;) {
    for (size_t i = 0; i < n; ++i)
      if (events[i]->TryTake()) return static_cast<DWORD>(i);

    // Arm every event and gather the operations that would signal one.
    fds.clear();
    sleepers.clear();
    DWORD error = ERROR_SUCCESS;
    bool ready = false;
    for (size_t i = 0; i < n && !ready; ++i) {
      const int fd = events[i]->Arm(&error);
      if (fd < 0) {
        ready = error == ERROR_SUCCESS;  // signalled meanwhile
        if (!ready) break;
        continue;
      }
      fds.push_back(pollfd{fd, POLLIN, 0});
      sleepers.push_back(Sleeper{events[i], nullptr});
      for (auto& io : events[i]->PendingSnapshot()) {
        fds.push_back(pollfd{io->File().Fd(), plat::PollEventsFor(*io), 0});
        sleepers.push_back(Sleeper{nullptr, std::move(io)});
      }
    }
    int timeout = -1;
    if (!ready && error == ERROR_SUCCESS && deadline != 0) {
      // poll() takes whole milliseconds: round the rest up, never down.
      const uint64_t now = NowNs();
      const uint64_t restMs = now >= deadline ? 0 : (deadline - now + 999999) / 1000000;
      timeout = static_cast<int>(std::min<uint64_t>(restMs, 0x7FFFFFFF));
    }
    int rc = 0;
    if (!ready && error == ERROR_SUCCESS) {
      rc = poll(fds.data(), fds.size(), timeout);
      if (rc < 0 && errno != EINTR) error = Win32FromErrno(errno);
    }
    for (const Sleeper& s : sleepers)
      if (s.event) s.event->Disarm();
    if (error != ERROR_SUCCESS) return Fail(error);
    if (rc > 0) {
      // Operations whose descriptor is ready finish now and signal their
      // events, which the loop then finds.
      for (size_t k = 0; k < sleepers.size(); ++k)
        if (sleepers[k].io && fds[k].revents) sleepers[k].io->File().Progress(sleepers[k].io.get());
    } else if (rc == 0 && !ready && deadline != 0 && NowNs() >= deadline) {
      for (size_t i = 0; i < n; ++i)  // a last look, as a probe
        if (events[i]->TryTake()) return static_cast<DWORD>(i);
      return WAIT_TIMEOUT;
    }
  }
}

}  // namespace

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll,
                               DWORD milliseconds, BOOL) {
  if (count == 0 || !handles) return Fail(ERROR_INVALID_PARAMETER);
  if (waitAll) return Fail(ERROR_NOT_SUPPORTED);
  std::vector<std::shared_ptr<plat::KernelObject>> objects;  // kept alive while waiting
  std::vector<plat::EventObject*> events;
  objects.reserve(count);
  events.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    auto object = plat::LookupHandle(handles[i]);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    plat::EventObject* target = object->WaitTarget();
    if (!target) return Fail(ERROR_INVALID_HANDLE);
    events.push_back(target);
    objects.push_back(std::move(object));
  }
  return WaitAny(events, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  return WaitForMultipleObjectsEx(count, handles, waitAll, milliseconds, FALSE);
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
  return WaitForMultipleObjectsEx(1, &handle, FALSE, milliseconds, alertable);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjectsEx(1, &handle, FALSE, milliseconds, FALSE);
}

DWORD SleepEx(DWORD milliseconds, BOOL) {
  if (milliseconds == INFINITE) {
    for (;;) pause();
  }
  timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return 0;
}

void Sleep(DWORD milliseconds) { SleepEx(milliseconds, FALSE); }
