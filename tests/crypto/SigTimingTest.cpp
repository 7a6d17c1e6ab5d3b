// The signing-time histogram and tracker, and signatures made through the
// padded signing path checked by ssh-keygen as SSH signatures.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/PerfTimer.h"
#include "base/WException.h"
#include "crypto/MeasurementTracker.h"
#include "crypto/Sha512.h"
#include "crypto/TextEncodings.h"
#include "crypto/Xe.h"
#include "tests/crypto/XeTestText.h"

namespace {

// Values below 16 have a bucket each; above that every power of two is split into eight equal
// buckets. For 1500 the range 1024 to 2047 starts at bucket 64 with steps of 128, and (1500 -
// 1024) / 128 is 3, giving 67 with top 1535.
TEST(MeasurementTracker, BucketsAndTheirBounds) {
  struct {
    uint64_t value;
    uint32_t bucket;
  } cases[] = {{0, 0}, {15, 15}, {16, 16}, {31, 23}, {32, 24}, {1500, 67}, {UINT64_MAX, 495}};
  for (auto& c : cases) EXPECT_EQ(MeasurementTracker::GetBucketForValue(c.value), c.bucket) << c.value;
  EXPECT_EQ(MeasurementTracker::GetMaxValueForBucket(67), 1535u);
  EXPECT_EQ(MeasurementTracker::GetMaxValueForBucket(495), UINT64_MAX);
  // Shows that neighbouring buckets leave no gap and do not overlap. The loop stops before 495
  // because the top of that bucket is UINT64_MAX and adding one would wrap to 0.
  for (uint32_t b = 16; b < 495; ++b) {
    const uint64_t top = MeasurementTracker::GetMaxValueForBucket(b);
    ASSERT_EQ(MeasurementTracker::GetBucketForValue(top), b);
    ASSERT_EQ(MeasurementTracker::GetBucketForValue(top + 1), b + 1);
  }
  try {
    MeasurementTracker::GetBitLenForBucket(15);
    FAIL();
  } catch (const StrEnsureFailed& e) {
    EXPECT_NE(Narrow(e.GetDescription()).find("i >= 16"), std::string::npos);
  }
  MeasurementTracker empty;
  // Without measurements there is no bucket to find, so the query throws instead of returning a
  // default.
  EXPECT_THROW(empty.FindBucketAtPermille(500), StrEnsureFailed);
}

TEST(MeasurementTracker, MedianBucket) {
  MeasurementTracker m;
  for (uint64_t v : {5, 100, 100, 3000, 3000}) m.RecordMeasurement(v);
  EXPECT_EQ(m.m_nrMeasurements, 5u);
  EXPECT_EQ(m.m_sumOfMeasurements, 6205.0);
  EXPECT_EQ(m.m_minBucketIndex, 5u);
  EXPECT_EQ(m.m_maxBucketIndex, MeasurementTracker::GetBucketForValue(3000));
  // 5 * 500 / 1000 = 2: reached at the bucket of 100.
  EXPECT_EQ(m.FindBucketAtPermille(500), MeasurementTracker::GetBucketForValue(100));
}

TEST(SigTracker, FirstSignatureSetsFourTimesItsBucketsTop) {
  Xe& xe = Xe::InstanceRef();
  // 1500 falls in the bucket whose top is 1535, and 4 * 1535 is 6140. The tracker lives in the
  // shared Xe instance, so this needs a name that no other test records under.
  EXPECT_EQ(xe.RecordSignatureTime(u"test-first", 1500), 6140u);
}

TEST(SigTracker, RetargetScheduleAndLetterCase) {
  Xe& xe = Xe::InstanceRef();
  std::vector<int> retargets;
  int32_t before = 0;
  for (int k = 1; k <= 3005; ++k) {
    xe.RecordSignatureTime(u"test-schedule", 100);
    Xe::SigTracker t;
    ASSERT_TRUE(xe.GetSigTracker(u"test-schedule", t));
    // The counter drops by one with each signature, so a value above before - 1 means that it was
    // set anew. The first signature has no earlier value to compare with and is counted
    // explicitly.
    if (t.m_signaturesUntilRetarget > before - 1 || k == 1) retargets.push_back(k);
    before = t.m_signaturesUntilRetarget;
  }
  EXPECT_EQ(retargets, (std::vector<int>{1, 11, 102, 1003, 2004, 3005}));
  Xe::SigTracker t;
  // Names differing only in letter case have separate trackers: the upper-case one does not exist
  // until it is recorded, and then starts at one measurement.
  EXPECT_FALSE(xe.GetSigTracker(u"TEST-SCHEDULE", t));
  xe.RecordSignatureTime(u"TEST-SCHEDULE", 100);
  ASSERT_TRUE(xe.GetSigTracker(u"TEST-SCHEDULE", t));
  EXPECT_EQ(t.m_timing.m_nrMeasurements, 1u);
}

// From 10,000 measurements on: the top of the highest bucket within 16
// above the median holding a thousandth of all, else the median's top.
TEST(SigTracker, TargetFromTenThousandMeasurements) {
  Xe& xe = Xe::InstanceRef();
  // Retargets fall on 1003 + 1001 k: the first at or after 10,000 is 10,012.
  auto run = [&](const char16_t* name, int slow) {
    uint64_t target = 0;
    // The slow values come first, but only the target from the last call matters, and that call is
    // the retarget at 1003 + 9 * 1001 = 10,012.
    for (int k = 0; k < 10012; ++k) target = xe.RecordSignatureTime(name, k < slow ? 300 : 100);
    return target;
  };
  // 100 lies in bucket 36 (top 103) and 300 in bucket 49 (top 319), 13 higher and so within the 16
  // allowed. A thousandth of 10,012 is 10 in whole numbers, which 20 slow values reach and 5 do
  // not.
  EXPECT_EQ(run(u"test-tail-heavy", 20), 319u);  // bucket of 300 holds 20 >= 10
  EXPECT_EQ(run(u"test-tail-light", 5), 103u);   // too few: the median bucket of 100
}

// --- signatures through the padded path, checked by ssh-keygen ---

void PutU32(std::vector<unsigned char>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
}
// An SSH string: a 32-bit big-endian length, then the bytes. An empty one still takes four bytes.
void PutStr(std::vector<unsigned char>& b, const std::vector<unsigned char>& s) {
  PutU32(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
std::vector<unsigned char> Str(const std::string& s) { return {s.begin(), s.end()}; }

std::string Base64(const std::vector<unsigned char>& b) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    // Bytes missing at the end count as zero here and become '=' below. A lone 'M' (0x4D) gives
    // the indexes 19 and 16, hence "TQ==".
    uint32_t v = b[i] << 16 | (i + 1 < b.size() ? b[i + 1] << 8 : 0) | (i + 2 < b.size() ? b[i + 2] : 0);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += i + 1 < b.size() ? t[(v >> 6) & 63] : '=';
    out += i + 2 < b.size() ? t[v & 63] : '=';
  }
  return out;
}

// An SSH signature file (the format `ssh-keygen -Y sign` writes) over msg.
std::string SshSigFile(Xe::PkPriv& priv, const char16_t* sigAlg, const std::vector<unsigned char>& msg) {
  Xe& xe = Xe::InstanceRef();
  RefPtr<Xe::PkPub> pub = xe.CreatePkPubFromPriv(priv);
  datavect<unsigned char> blob;
  pub->Store(blob);
  unsigned char h[64];
  Sha512(h, msg.data(), static_cast<uint32_t>(msg.size()));
  // The signature covers this structure with the message's hash in it, not the message itself. The
  // magic has no length prefix, and the empty string is the reserved field.
  std::vector<unsigned char> signedData = Str("SSHSIG");
  PutStr(signedData, Str("file"));
  PutStr(signedData, {});
  PutStr(signedData, Str("sha512"));
  PutStr(signedData, std::vector<unsigned char>(h, h + 64));
  datavect<unsigned char> sig;
  priv.Sign(sigAlg, View(signedData), sig);
  // The file repeats the namespace and hash name that were signed, and adds the format version and
  // public key. If the two sets differ, the verifier rebuilds other signed data and refuses the
  // signature.
  std::vector<unsigned char> file = Str("SSHSIG");
  PutU32(file, 1);
  PutStr(file, Vec(blob));
  PutStr(file, Str("file"));
  PutStr(file, {});
  PutStr(file, Str("sha512"));
  PutStr(file, Vec(sig));
  std::string b64 = Base64(file), text = "-----BEGIN SSH SIGNATURE-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) text += b64.substr(i, 70) + "\n";
  return text + "-----END SSH SIGNATURE-----\n";
}

int CheckWithSshKeygen(const std::string& dir, const std::string& sigText, const std::string& message) {
  // Both streams are temporaries, closed at the end of their statements, so the files are complete
  // before ssh-keygen opens them.
  std::ofstream(dir + "/msg", std::ios::binary) << message;
  std::ofstream(dir + "/msg.sig") << sigText;
  // check-novalidate tests the signature without asking whether the signer is allowed, so no list
  // of signers is needed. The namespace must be the "file" that was signed.
  std::string cmd = "ssh-keygen -Y check-novalidate -n file -s " + dir + "/msg.sig < " + dir + "/msg > /dev/null 2>&1";
  return std::system(cmd.c_str());
}

TEST(SignPadded, SignaturesVerifyWithSshKeygenForEveryKeyType) {
  Xe& xe = Xe::InstanceRef();
  struct {
    const char16_t* keyAlg;
    DWORD bits;
    const char16_t* sigAlg;
    bool mitigated;
  } cases[] = {
      {u"ssh-ed25519", 0, u"ssh-ed25519", false},
      {u"ecdsa-sha2-nistp256", 0, u"ecdsa-sha2-nistp256", false},
      {u"ecdsa-sha2-nistp384", 0, u"ecdsa-sha2-nistp384", false},
      {u"ecdsa-sha2-nistp521", 0, u"ecdsa-sha2-nistp521", false},
      {u"ssh-rsa", 2048, u"rsa-sha2-256", true},
      {u"ssh-rsa", 2048, u"rsa-sha2-512", true},
      {u"ssh-dss", 0, u"ssh-dss", true},
  };
  char tmpl[] = "/tmp/sigtiming.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  for (auto& c : cases) {
    SCOPED_TRACE(Narrow(SeqPtr<WCHAR>(c.sigAlg)));
    XeHandle raw = nullptr;
    Xe::CheckResult(xe.XePkPrivGenerate(&raw, c.keyAlg, c.bits));
    RefPtr<Xe::PkPriv> priv(new Xe::PkPriv(xe, raw));
    Xe::SigTracker before;
    // Trackers outlive a single test in the shared instance, so the count is compared with its
    // earlier value and not with 1.
    const bool had = xe.GetSigTracker(c.sigAlg, before);
    const std::string message = "signed through the padded path";
    PerfTimer timer;
    timer.Restart();
    const std::string sigText = SshSigFile(priv.GetRef(), c.sigAlg, {message.begin(), message.end()});
    // The time spans all of SshSigFile, including the key export, hashing and encoding. It can
    // therefore exceed the padded signing time but not fall below it.
    const uint64_t took = timer.Elapsed(PerfTimer::Microseconds);
    EXPECT_EQ(CheckWithSshKeygen(dir, sigText, message), 0);
    // One added character must make the check fail, which proves that the success above depends on
    // the message.
    EXPECT_NE(CheckWithSshKeygen(dir, sigText, message + "!"), 0);
    Xe::SigTracker after;
    const bool has = xe.GetSigTracker(c.sigAlg, after);
    if (c.mitigated) {
      ASSERT_TRUE(has);
      EXPECT_EQ(after.m_timing.m_nrMeasurements, (had ? before.m_timing.m_nrMeasurements : 0) + 1);
      EXPECT_GE(took, after.m_targetMicroseconds);  // padded up to the target
    } else {
      EXPECT_FALSE(has);  // no timing, no tracker
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
