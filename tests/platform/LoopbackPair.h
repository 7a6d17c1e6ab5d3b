// A connected TCP pair on 127.0.0.1, made with the system's own socket
// calls, for tests that need a real connection and its acknowledgements.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

// {the connecting end, the accepted end}. The listener is closed before the
// pair is returned, so the pair holds the only new descriptors.
inline std::pair<int, int> LoopbackPair() {
  const int l = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(l, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  EXPECT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(l, 1), 0);
  EXPECT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &n), 0);
  const int c = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int p = accept(l, nullptr, nullptr);
  EXPECT_GE(p, 0);
  close(l);
  return {c, p};
}
