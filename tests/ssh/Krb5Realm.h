// A Kerberos realm of the test's own (tests/ssh/krb5_test_realm.sh): a KDC
// on loopback, the keytab of "host/localhost" and a ticket cache of "alice"
// in a temporary folder, pointed at by KRB5_CONFIG, KRB5CCNAME and
// KRB5_KTNAME for this process and its children. Without a KDC installed
// the tests skip, except under CI=true (scripts/setup installs it), where
// they fail.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/net/PeerMissing.h"

namespace krb5realm {

class Realm {
 public:
  // Brings the realm up; false (with Why()) when it cannot.
  bool Start() {
    if (access("/usr/sbin/krb5kdc", X_OK) != 0 || access("/usr/sbin/kdb5_util", X_OK) != 0)
      return Fail("no krb5-kdc on this machine");
    char tmpl[] = "/tmp/kro-krb5-XXXXXX";
    if (!mkdtemp(tmpl)) return Fail("mkdtemp");
    m_dir = tmpl;
    const int port = 20000 + getpid() % 20000;
    const std::string cmd =
        "sh " KRO_SOURCE_DIR "/tests/ssh/krb5_test_realm.sh " + m_dir + " " + std::to_string(port);
    if (std::system(cmd.c_str()) != 0) return Fail("the test realm did not come up");
    setenv("KRB5_CONFIG", (m_dir + "/krb5.conf").c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + m_dir + "/ccache").c_str(), 1);
    setenv("KRB5_KTNAME", ("FILE:" + m_dir + "/keytab").c_str(), 1);
    return true;
  }
  void Stop() {
    if (m_dir.empty()) return;
    std::ifstream pid(m_dir + "/kdc.pid");
    int p = 0;
    if (pid >> p && p > 0) kill(p, SIGTERM);
    std::system(("rm -rf " + m_dir).c_str());
    m_dir.clear();
  }
  const std::string& Dir() const { return m_dir; }
  const std::string& Why() const { return m_why; }

 private:
  bool Fail(const std::string& why) {
    m_why = why;
    return false;
  }
  std::string m_dir, m_why;
};

}  // namespace krb5realm
