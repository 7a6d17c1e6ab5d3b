// The texts of the client's host-key events: every code, the key details of
// keys made by ssh-keygen, the saved/erased flags and the synchronisation
// counters.
#include "ssh/client/logs/SshClientHostKeyLogs.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/ssh/SshKeygenKeys.h"
#include "tests/ssh/client/ClientLogTestUtil.h"

using namespace SshClient;
using namespace logtest;

namespace {

// Arguments other than the blob are the same for each kind, so differences between the keys come
// from the generated key data.
RefPtr<SshKeys::HostKey> KeyOf(const std::string& kind) {
  const keygen::Key& k = keygen::Get(kind);
  uint64_t info = 0;
  return RefPtr<SshKeys::HostKey>(new SshKeys::HostKey(
      u"h", 22, SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(k.blob.data()), k.blob.size()), info));
}

// The key details of the ed25519 key: "Ed25519, size: 256 bits, effective
// security: 128 bits, SHA-256 fingerprint: ...".
std::string Ed25519Details() {
  // The wording and numbers are written out here instead of being asked from the key object, so a
  // wrong size or security value in it shows up as a mismatch. Only the fingerprint comes from the
  // generated key.
  return "Ed25519, size: 256 bits, effective security: 128 bits, SHA-256 fingerprint: " +
         keygen::Get("ed25519").fingerprint;
}

}  // namespace

TEST(SshClientHostKeyLog, KeyDetailsOfKeygenKeys) {
  for (const auto& kind : keygen::Kinds()) {
    SCOPED_TRACE(kind.first);
    const keygen::Key& k = keygen::Get(kind.first);
    // Without a blob the remaining checks mean nothing, so the whole test ends here, not just this
    // pass of the loop.
    ASSERT_FALSE(k.blob.empty());
    RefPtr<SshKeys::HostKey> key = KeyOf(kind.first);
    RefPtr<HkKeyReceivedLog> e(new HkKeyReceivedLog);
    e->m_hostKey = key;
    // This selects the "Received host key" wording; the row for code 28 below does not set it and
    // expects "Received same host key".
    e->m_newKey = true;
    const std::string text = Render(e.GetRef());
    const std::pair<uint32_t, uint32_t> bits = key->GetKeyBits();
    EXPECT_EQ(bits.first, k.bits);
    // The algorithm name is taken from the key itself, while size and fingerprint come from the
    // generated key and so check the event independently.
    std::string details = Narrow(key->GetInfoString(0).AsSeq()) + ", size: " + std::to_string(k.bits);
    // The security part appears only when it differs from the size. For ed25519 the pieces join to
    // "size: 256 bits, effective security: 128 bits, SHA-256 fingerprint: ...", each piece
    // supplying the "bits" that closes the number before it.
    if (bits.second != bits.first) details += " bits, effective security: " + std::to_string(bits.second);
    details += " bits, SHA-256 fingerprint: " + k.fingerprint;
    EXPECT_EQ(text, "Received host key from the server. Algorithm: " + details + ".");
    // The signature algorithm names the key where it is given.
    e->m_signatureAlg = u"rsa-sha2-256";
    // The same event is rendered again after the change. The given name replaces the key's own for
    // every kind, even where the key is not RSA.
    EXPECT_NE(Render(e.GetRef()).find("Algorithm: RSA/sha2-256, size: "), std::string::npos) << Render(e.GetRef());
  }
  // Effective security where it differs from the size, for every kind.
  for (const char* kind : {"ed25519", "ecdsa256", "ecdsa384", "ecdsa521", "rsa2048", "rsa4096"}) {
    const std::pair<uint32_t, uint32_t> bits = KeyOf(kind)->GetKeyBits();
    // Strictly less means that the optional security part built above is present for each of these
    // kinds.
    EXPECT_LT(bits.second, bits.first) << kind;
  }
}

TEST(SshClientHostKeyLog, TextsOfEveryCode) {
  const std::string details = Ed25519Details();
  RefPtr<SshKeys::HostKey> key = KeyOf("ed25519");
  // Rows that pass true as the second argument of Make expect this prefix.
  const std::string j = "Jump proxy: ";
  auto prof = Name(u"my\nprofile");  // the line feed shows as U+FFFD
  const std::string profText = "my?profile";  // Narrow shows U+FFFD as "?"
  // Each case holds a label, a maker and the expected text. Error texts are trimmed and end in
  // exactly one full stop: " access denied\n" gives "access denied." and "gone." stays as it is.
  // With no error the sentence simply ends. Reason numbers without a text give a bracketed
  // placeholder instead of failing. A saved or erased event with no flag set gives an empty text,
  // and the jump prefix does not appear on its own either.
  std::vector<Case> cases = {
      {"23", [] { return Make<HkAlgsReorderedLog>([](auto& e) { e.m_algs = u"ssh-rsa,ssh-ed25519,x-unknown"; }); },
       "Host key algorithm list after reordering: RSA/sha1,Ed25519,x-unknown."},
      {"24", [] { return Make<HkGlobalKeysListFailedLog>([](auto& e) { e.m_error = TextError(" access denied\n"); }); },
       "Failed to list host keys in the global database. access denied."},
      {"63 jump, no error", [] { return Make<HkSyncGlobalKeysListFailedLog>([](auto&) {}, true); },
       j + "Failed to list host keys in the global database."},
      {"25", [&] { return Make<HkProfileKeysListFailedLog>([&](auto& e) { e.m_profile = prof; }); },
       "Failed to list host keys from profile '" + profText + "'."},
      {"64", [&] { return Make<HkSyncProfileKeysListFailedLog>([&](auto& e) { e.m_profile = prof; e.m_error = TextError("gone."); }); },
       "Failed to list host keys from profile '" + profText + "'. gone."},
      {"26 reason 1", [] { return Make<HkAlgsReorderAbortedLog>([](auto& e) { e.m_reason = 1; }); },
       "Host key algorithm reordering aborted. Reason: Error listing host keys in the global database."},
      {"26 reason 9", [] { return Make<HkAlgsReorderAbortedLog>([](auto& e) { e.m_reason = 9; }); },
       "Host key algorithm reordering aborted. Reason: [Unrecognized abort reason]."},
      {"27", [] { return Make<HkKeyDecodeFailedLog>([](auto& e) { e.m_error = TextError("bad blob"); e.m_format = u"PuTTY"; }); },
       "Failed to decode host key received from the server. Reason: bad blob. Format recognized as: PuTTY."},
      {"62", [] { return Make<HkSyncKeyDecodeFailedLog>([](auto&) {}); },
       "Failed to decode host key received from the server."},
      {"28 same, authenticated, ssh-rsa",
       [&] {
         // The new-key flag is left alone, which gives "same host key", and the second flag adds
         // "already authenticated". The key is Ed25519 but the signature algorithm is ssh-rsa, so
         // the expected text takes the name from the latter and keeps the details from ", size"
         // onwards: "RSA/sha1, size: 256 bits, ...".
         return Make<HkKeyReceivedLog>([&](auto& e) {
           e.m_hostKey = key;
           e.m_alreadyAuthenticated = true;
           e.m_signatureAlg = u"ssh-rsa";
         });
       },
       "Received same host key from the already authenticated server. Algorithm: RSA/sha1" +
           details.substr(details.find(", size"))+ "."},
      {"29 reason 0", [] { return Make<HkKeyRejectedLog>([](auto& e) { e.m_reason = 0; }); },
       "The received host key has been rejected. Reason: User input is disabled."},
      {"29 reason 1", [] { return Make<HkKeyRejectedLog>([](auto& e) { e.m_reason = 1; }); },
       "The received host key has been rejected on user's request."},
      {"29 reason 2", [] { return Make<HkKeyRejectedLog>([](auto& e) { e.m_reason = 2; }); },
       "The received host key has been rejected. Reason: [Unrecognized reject reason]."},
      {"30", [] { return Make<HkGlobalKeyFindFailedLog>([](auto& e) { e.m_error = TextError("no"); }); },
       "Failed to lookup the received host key in the global database. no."},
      {"31", [&] { return Make<HkProfileKeyFindFailedLog>([&](auto& e) { e.m_profile = prof; }); },
       "Failed to lookup the received host key in profile '" + profText + "'."},
      {"32", [] { return Make<HkGlobalKeySaveFailedLog>([](auto&) {}); },
       "Failed to save host key to the global database."},
      {"65", [] { return Make<HkSyncGlobalKeySaveFailedLog>([](auto& e) { e.m_error = TextError("full"); }); },
       "Failed to save host key to the global database. full."},
      {"33", [&] { return Make<HkProfileKeySaveFailedLog>([&](auto& e) { e.m_profile = prof; }); },
       "Failed to save host key to profile '" + profText + "'."},
      {"66", [&] { return Make<HkSyncProfileKeySaveFailedLog>([&](auto& e) { e.m_profile = prof; }, true); },
       j + "Failed to save host key to profile '" + profText + "'."},
      {"67", [] { return Make<HkSyncGlobalKeyEraseFailedLog>([](auto& e) { e.m_error = TextError("x"); }); },
       "Failed to erase host key from the global database. x."},
      {"68", [&] { return Make<HkSyncProfileKeyEraseFailedLog>([&](auto& e) { e.m_profile = prof; }); },
       "Failed to erase host key from profile '" + profText + "'."},
      {"34 no flag", [&] { return Make<HkKeySavedLog>([&](auto& e) { e.m_hostKey = key; }); }, ""},
      {"34 global", [&] { return Make<HkKeySavedLog>([&](auto& e) { e.m_hostKey = key; e.m_globalDb = true; }); },
       "Host key has been saved to the global database. Algorithm: " + details + "."},
      {"70 both",
       [&] {
         // With both flags set the global database is named first, then the profile, joined by
         // "and". The profile name is needed for the second part; the row after this one leaves it
         // out and gets empty quotes, not an ensure failure.
         return Make<HkSyncKeySavedLog>([&](auto& e) {
           e.m_hostKey = key;
           e.m_globalDb = e.m_profileSaved = true;
           e.m_profile = Name(u"p");
         });
       },
       "Host key has been saved to the global database and to profile 'p'. Algorithm: " + details + "."},
      {"69 profile without a name",
       [&] { return Make<HkSyncKeyErasedLog>([&](auto& e) { e.m_hostKey = key; e.m_profileErased = true; }); },
       "Host key has been erased from profile ''. Algorithm: " + details + "."},
      {"69 both",
       [&] {
         // The erased event follows the same order with "from" in place of "to", here together
         // with the jump prefix.
         return Make<HkSyncKeyErasedLog>([&](auto& e) {
           e.m_hostKey = key;
           e.m_globalDb = e.m_profileErased = true;
           e.m_profile = Name(u"p");
         }, true);
       },
       j + "Host key has been erased from the global database and from profile 'p'. Algorithm: " + details + "."},
      {"69 no flag", [&] { return Make<HkSyncKeyErasedLog>([&](auto& e) { e.m_hostKey = key; }, true); }, ""},
      {"61", [] { return Make<HkSyncStartedLog>([](auto&) {}, true); }, j + "Synchronizing with server's host keys."},
      {"71 reason 1", [] { return Make<HkSyncAbortedLog>([](auto& e) { e.m_reason = 1; }); },
       "Could not synchronize with server's host keys. Reason: The server rejected our host key verification request."},
      {"71 reason -1", [] { return Make<HkSyncAbortedLog>([](auto& e) { e.m_reason = -1; }); },
       "Could not synchronize with server's host keys. Reason: [Unrecognized abort reason]."},
  };
  CheckTable(cases);
  {
    // Narrow turns U+FFFD into "?", so the table cannot tell it from a real question mark. This
    // block looks at the wide text directly.
    RefPtr<HkProfileKeysListFailedLog> e(new HkProfileKeysListFailedLog);
    e->m_profile = prof;
    const basic_ncstring<WCHAR> t = e->Describe();
    // The match starts at the quote, so adding 3 skips the quote, "m" and "y" and lands on the
    // character that was the line feed.
    EXPECT_EQ(t[t.find(u"'my") + 3], u'\xFFFD');
  }
  // A required profile that is missing fails the ensure check.
  for (auto make : {std::function<RefPtr<Log>()>([] { return Make<HkProfileKeysListFailedLog>([](auto&) {}); }),
                    std::function<RefPtr<Log>()>([] { return Make<HkSyncProfileKeyEraseFailedLog>([](auto&) {}); })}) {
    // Both building and rendering the event are inside the try, so the check may fail at either
    // step. ADD_FAILURE is reached if neither throws.
    try {
      Render(make().GetRef());
      ADD_FAILURE() << "no ensure failure";
    } catch (const StrEnsureFailed& e) {
      // The failed condition is looked up in the description so that some other ensure failure
      // does not pass for the missing profile.
      EXPECT_NE(Narrow(e.GetDescription()).find("m_ptr != nullptr"), std::string::npos);
    }
  }
}

TEST(SshClientHostKeyLog, SynchronisationCounters) {
  // Counters: saved to global, saved to the profile, erased from global,
  // erased from the profile.
  struct Row {
    // The fields are in the order saved global, saved profile, erased global, erased profile, but
    // the sentence names the profile before global settings. Equal non-zero counts for both places
    // merge into one "both" phrase. If the saved pair and the erased pair both merge, they share
    // it: 2, 2, 1, 1 gives "2 keys saved and one key erased from both". Otherwise saving and
    // erasing become two parts joined by "; and with", as for 2, 2, 0, 1. A count of 1 is spelled
    // "one key", and zero counts are left out.
    uint32_t sg, sp, eg, ep;
    std::string middle;
  } rows[] = {
      {0, 0, 0, 0, "without saving or erasing any keys."},
      {1, 1, 1, 1, "with one key saved and erased from both the profile and global settings."},
      {2, 2, 1, 1, "with 2 keys saved and one key erased from both the profile and global settings."},
      {2, 2, 2, 2, "with 2 keys saved and erased from both the profile and global settings."},
      {2, 2, 0, 1,
       "with 2 keys saved to both the profile and global settings; and with one key erased from the profile."},
      {1, 0, 0, 0, "with one key saved to global settings."},
      {0, 2, 0, 0, "with 2 keys saved to the profile."},
      {1, 2, 0, 0, "with 2 keys saved to the profile and one key saved to global settings."},
      {0, 0, 2, 1, "with one key erased from the profile and 2 keys erased from global settings."},
      {0, 0, 1, 1, "with one key erased from both the profile and global settings."},
      {2, 1, 1, 0,
       "with one key saved to the profile and 2 keys saved to global settings; and with one key erased from global "
       "settings."},
      {1, 1, 2, 0,
       "with one key saved to both the profile and global settings; and with 2 keys erased from global settings."},
  };
  for (const Row& r : rows) {
    RefPtr<HkSyncDoneLog> e(new HkSyncDoneLog);
    e->m_savedToGlobal = r.sg;
    e->m_savedToProfile = r.sp;
    e->m_erasedFromGlobal = r.eg;
    e->m_erasedFromProfile = r.ep;
    // The number received is independent of the four counters and closes the sentence in each row.
    // Counters not set here add nothing to the text.
    e->m_received = 5;
    EXPECT_EQ(Render(e.GetRef()), "Host key synchronization completed " + r.middle + " Number of keys received: 5.")
        << r.sg << r.sp << r.eg << r.ep;
  }
  // Every combination of counters 0 to 2 gives a sentence of its own that
  // names each non-zero counter once.
  std::set<std::string> texts;
  // There are 3 * 3 * 3 * 3 = 81 combinations, and v is read as a four-digit number in base 3,
  // lowest digit first. For example v = 50 gives 2, 1, 2, 1, since 2 + 1 * 3 + 2 * 9 + 1 * 27 =
  // 50.
  for (uint32_t v = 0; v < 81; ++v) {
    RefPtr<HkSyncDoneLog> e(new HkSyncDoneLog);
    e->m_savedToGlobal = v % 3;
    e->m_savedToProfile = v / 3 % 3;
    e->m_erasedFromGlobal = v / 9 % 3;
    e->m_erasedFromProfile = v / 27 % 3;
    const std::string t = Render(e.GetRef());
    // insert reports false in second if the text is already in the set, which means two different
    // combinations read the same.
    EXPECT_TRUE(texts.insert(t).second) << t;
    // A doubled full stop, or a space before one, would show that an empty part was joined into
    // the sentence.
    EXPECT_EQ(t.find(".."), std::string::npos) << t;
    EXPECT_EQ(t.find(" ."), std::string::npos) << t;
    EXPECT_EQ(t.back(), '.');
  }
  // The other counters and the access flags.
  RefPtr<HkSyncDoneLog> e(new HkSyncDoneLog);
  // The flag is set directly on the event here, and the texts below start with the jump prefix.
  // The four saved and erased counters stay untouched, hence "without saving or erasing any keys".
  e->m_jump = true;
  // The four numbers differ from each other, so two counters swapped in the text would be noticed.
  e->m_received = 7;
  e->m_rejected = 2;
  e->m_notDecoded = 1;
  e->m_notVerified = 3;
  // Each tail begins with its own space, because the sentence is left out entirely when neither
  // flag is set. With both set, one sentence covers the two and names the profile first.
  struct {
    bool global, profile;
    std::string tail;
  } access[] = {{false, false, ""},
                {true, false, " Failed to access global settings."},
                {false, true, " Failed to access the profile."},
                {true, true, " Failed to access the profile and global settings."}};
  for (auto& a : access) {
    // The event is reused, so both flags are written on every pass and nothing carries over from
    // the one before.
    e->m_globalNotAccessible = a.global;
    e->m_profileNotAccessible = a.profile;
    EXPECT_EQ(Render(e.GetRef()),
              "Jump proxy: Host key synchronization completed without saving or erasing any keys. Number of keys "
              "received: 7, rejected: 2. Number of keys that could not be decoded: 1, verified: 3." + a.tail);
  }
  // The access sentence is switched off again so that only the decoding and verification counts
  // vary from here on.
  e->m_globalNotAccessible = e->m_profileNotAccessible = false;
  e->m_notDecoded = 0;
  // With nothing undecoded, the shared sentence "could not be decoded: 1, verified: 3." must
  // reword itself around the count that is left. The full stop in the search text shows that
  // nothing follows the number.
  EXPECT_NE(Render(e.GetRef()).find("could not be verified: 3."), std::string::npos);
  e->m_notDecoded = 4;
  e->m_notVerified = 0;
  // The opposite case: a zero verification count has to vanish together with its comma, so the
  // full stop comes right after the 4.
  EXPECT_NE(Render(e.GetRef()).find("could not be decoded: 4."), std::string::npos);
}
