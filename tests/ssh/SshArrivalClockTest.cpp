// SshArrivalClock's socket: the bytes the peer acknowledged come from the
// connection named, never from another socket that got its number after it
// closed.
#include "ssh/transport/SshArrivalClock.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/platform/LoopbackPair.h"

namespace {

void SendAll(int fd, size_t count) {
  const std::string block(count, 'a');
  EXPECT_EQ(send(fd, block.data(), block.size(), MSG_NOSIGNAL), static_cast<ssize_t>(count));
}

// The clock's count once it has reached `least`, or what it holds after 10 s.
uint64_t AckedAtLeast(SshArrivalClock& clock, uint64_t least) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  uint64_t got = clock.Acknowledged();
  while (got < least && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    got = clock.Acknowledged();
  }
  return got;
}

}  // namespace

TEST(SshArrivalClock, AnotherSocketWithTheClosedOnesNumberIsNotAsked) {
  auto [first, firstPeer] = LoopbackPair();
  SshArrivalClock clock;
  clock.SetSocket(static_cast<uint64_t>(first));
  SendAll(first, 20000);
  const uint64_t before = AckedAtLeast(clock, 20000);
  EXPECT_GE(before, 20000u);
  close(first);
  close(firstPeer);
  // The system gives the lowest free number: the next socket gets the
  // closed one's, while the clock still names it.
  auto [second, secondPeer] = LoopbackPair();
  ASSERT_EQ(second, first);
  SendAll(second, 60000);
  // The second socket's peer has acknowledged its bytes once it holds them.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int queued = 0;
  while (std::chrono::steady_clock::now() < until) {
    char buf[65536];
    const ssize_t n = recv(secondPeer, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) queued += static_cast<int>(n);
    if (queued >= 60000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(queued, 60000);
  EXPECT_EQ(clock.Acknowledged(), before);
  // A socket named anew is asked again.
  clock.SetSocket(static_cast<uint64_t>(second));
  EXPECT_GE(AckedAtLeast(clock, 60000), 60000u);
  clock.SetSocket(SshArrivalClock::kNoSocket);
  close(second);
  close(secondPeer);
}
