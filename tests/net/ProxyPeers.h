// Real proxies on the test's own loopback ports: microsocks (SOCKS5 with a
// user and password), dante-server (SOCKS4 and SOCKS5 without
// authentication, with the rules a test gives) and tinyproxy (HTTP CONNECT
// with Basic authentication). Each ends its process when it goes; started
// says whether it listens.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fuzz/NetGraphSupport.h"
#include "tests/net/PosixPeer.h"

namespace proxypeers {

inline std::string TempFile(const std::string& tag) {
  static int n = 0;
  return testing::TempDir() + "kro-proxy-" + std::to_string(getpid()) + "-" + std::to_string(++n) + "-" + tag;
}

struct Peer {
  int pid = -1;
  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { posixpeer::Kill(pid); }
};

// User "kro", password "s3cret".
struct Microsocks : Peer {
  uint16_t port = nettest::ClosedPort();
  bool started = false;
  Microsocks() {
    const std::string p = std::to_string(port);
    const char* argv[] = {"microsocks", "-i", "127.0.0.1", "-p", p.c_str(), "-u", "kro", "-P", "s3cret", nullptr};
    pid = posixpeer::Spawn(argv);
    started = posixpeer::WaitListening(port, 5000);
  }
};

// The rules given come before the final rule that passes everything.
struct Dante : Peer {
  uint16_t port = nettest::ClosedPort();
  std::string conf = TempFile("danted.conf");
  std::string pidFile = TempFile("danted.pid");
  bool started = false;
  explicit Dante(const std::string& rules = std::string()) {
    std::ofstream(conf) << "logoutput: stderr\n"
                           "internal: 127.0.0.1 port = " << port << "\n"
                           "external: 127.0.0.1\n"
                           "clientmethod: none\nsocksmethod: none\n"
                           "user.privileged: root\nuser.unprivileged: nobody\n"
                           "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        << rules << "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
    const char* argv[] = {"danted", "-f", conf.c_str(), "-p", pidFile.c_str(), "-N", "1", nullptr};
    pid = posixpeer::Spawn(argv);
    started = posixpeer::WaitListening(port, 5000);
  }
  ~Dante() { std::remove(conf.c_str()); }
};

// User "kro", password "s3cret".
struct Tinyproxy : Peer {
  uint16_t port = nettest::ClosedPort();
  std::string conf = TempFile("tinyproxy.conf");
  bool started = false;
  Tinyproxy() {
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                        << "BasicAuth kro s3cret\nLogLevel Critical\nMaxClients 10\n";
    const char* argv[] = {"tinyproxy", "-d", "-c", conf.c_str(), nullptr};
    pid = posixpeer::Spawn(argv);
    started = posixpeer::WaitListening(port, 5000);
  }
  ~Tinyproxy() { std::remove(conf.c_str()); }
};

}  // namespace proxypeers
