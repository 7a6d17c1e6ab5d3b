// The Diffie-Hellman key-exchange handler against a server played here with
// the cryptography module: a full exchange for every name (fixed groups and
// group exchange), the group-size range, the bounds of p, g and f, messages
// out of place, a refused host key and a bad signature.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/WException.h"
#include "ssh/transport/StrellSshKexDhClient.h"
#include "tests/ssh/KexHandlerDriver.h"

using namespace transporttest;
using kexdriver::Packet;

namespace {

// Takes the length from s.size(), not from a terminator, because primes, keys and hashes here
// contain zero bytes. The pointer is into s, so s has to stay alive and unchanged while the view
// is in use.
SeqPtr<unsigned char> View(const std::string& s) {
  return SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
std::string FromVect(const datavect<unsigned char>& v) { return std::string(reinterpret_cast<const char*>(v.p_), v.size()); }

// The index is a position in the table of fixed groups, not a group number: 0 has 1024 bits, 1 has
// 2048 and 3 has 4096. The bytes start with a zero byte in front of the top bit, so the 2048-bit
// prime is 257 bytes long.
std::string FixedPrime(unsigned index) { return FromVect(FixedDhGroup(index).m_prime); }

// Odd moduli of 2047 and 4097 bits, for the range (the handler does not
// test primality; the module computes with any odd modulus).
std::string Prime2047() {
  std::string p = FixedPrime(1).substr(1);  // 2048 bits, top bit set
  // Shifts the whole big-endian number right by one bit. The low bit of each byte becomes the top
  // bit of the next: FF 03 turns into 7F 81. The top bit was set, so exactly 2047 significant bits
  // remain.
  unsigned carry = 0;
  for (char& c : p) {
    const unsigned b = static_cast<unsigned char>(c);
    c = static_cast<char>((b >> 1) | carry);
    carry = (b & 1) << 7;
  }
  // The shift drops the lowest bit, so the result could be even. Setting the bit keeps the modulus
  // odd, which the computation needs.
  p.back() = static_cast<char>(p.back() | 1);
  return p;
}
// Replaces the leading zero byte with 01: 512 bytes of 8 bits plus one more bit make 4097. The low
// byte is untouched, so the number stays odd.
std::string Prime4097() { return std::string(1, '\x01') + FixedPrime(3).substr(1); }

// The server's side: its DH key pair for the group and its host key.
struct Server {
  // Makes a fresh ed25519 key and keeps its public blob, the form in which Reply() sends it and
  // the exchange hash covers it. The DH members stay empty until UseGroup() is called.
  Server() {
    Xe& xe = Xe::InstanceRef();
    XeHandle raw = nullptr;
    Xe::CheckResult(xe.XePkPrivGenerate(&raw, u"ssh-ed25519", 0));
    key = new Xe::PkPriv(xe, raw);
    datavect<unsigned char> blob;
    xe.CreatePkPubFromPriv(key.GetRef())->Store(blob);
    hostKey = FromVect(blob);
  }
  // Starts a new DH key pair for the group, replacing the previous one and its public value f. It
  // must run before the client's e is answered. p and g are stored first, so if CreateDh throws,
  // they already hold the new group while dh and f still belong to the old one.
  void UseGroup(const std::string& prime, const std::string& gen = "\x02") {
    p = prime;
    g = gen;
    dh = Xe::InstanceRef().CreateDh(View(p), View(g));
    datavect<unsigned char> v;
    dh->GetPublic(v);
    f = FromVect(v);
  }
  // K, H and the signature for the client's e.
  void Answer(const QtSshKexInfo& info, const std::string& hashName, const std::string& e, const GexParams* gex) {
    // The order is fixed: K goes into the hash H, and H is what gets signed. If the agreement
    // fails, ASSERT_TRUE leaves only this function, so k, h and sig are not set and the caller
    // carries on.
    datavect<unsigned char> kk;
    basic_ncstring<WCHAR> addInfo;
    ASSERT_TRUE(dh->Agree(View(e), kk, addInfo));
    k = FromVect(kk);
    SshExchangeHashParts parts;
    parts.m_info = &info;
    parts.m_hostKey = View(hostKey);
    // Only a group exchange hashes the requested sizes and the group itself. With a fixed group
    // both sides know p and g from the name, so gex is null and these parts stay unset.
    if (gex) {
      parts.m_gex = gex;
      parts.m_p = View(p);
      parts.m_g = View(g);
    }
    parts.m_client = View(e);
    parts.m_server = View(f);
    parts.m_k = View(k);
    RefPtr<Xe::Hash> hash = Xe::InstanceRef().CreateHashUnkeyed(Wide(hashName).AsSeq());
    datavect<unsigned char> hh;
    ComputeExchangeHash(hash.GetRef(), parts, hh);
    h = FromVect(hh);
    datavect<unsigned char> s;
    key->SignRaw(u"ssh-ed25519", View(h), s);
    sig = FromVect(s);
  }
  // The order on the wire is host key, f, signature. The sig here is whatever the last Answer()
  // left, so that has to run first for an honest reply.
  std::string Reply() const { return Str(hostKey) + Str(f) + Str(sig); }

  RefPtr<Xe::Dh> dh;
  RefPtr<Xe::PkPriv> key;
  std::string p, g, f, hostKey, k, h, sig;
};

// Drops the four length bytes in front of e and leaves its raw value. The length is not compared
// with what follows, and a payload under four bytes gives an empty string.
std::string Body(const Packet& p) { return p.payload.size() >= 4 ? p.payload.substr(4) : std::string(); }

// Splits an SSH string off the front of s.
bool ReadStr(std::string& s, std::string& out) {
  // The length is big-endian, and the uint8_t casts keep bytes from 0x80 up from being
  // sign-extended. For 00 00 00 02 AB CD EF, out becomes AB CD and s becomes EF. When false is
  // returned, s and out are unchanged.
  if (s.size() < 4) return false;
  const uint32_t n = (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
                     uint32_t(uint8_t(s[3]));
  // Compares by subtraction, since 4 + n could wrap for a huge n where size_t has 32 bits. The
  // check above guarantees that size() - 4 does not go below zero.
  if (s.size() - 4 < n) return false;
  out = s.substr(4, n);
  s = s.substr(4 + n);
  return true;
}

using Reply = std::function<std::string(Server&, const std::string& e)>;

// The defaults describe an honest group 14 exchange that succeeds, so a test sets only what
// departs from that. An empty error means the exchange is expected to finish.
struct Case {
  const char* name;
  std::string kex = "diffie-hellman-group14-sha256";
  GexParams gex;
  // What a group exchange answers the request with (p, g); empty: group 14.
  std::string group;
  // Type of the message that answers a group request. It has no effect with a fixed group, where
  // no request is sent.
  int groupType = 31;
  // The reply to e; null: an honest one.
  Reply reply;
  int replyType = 0;  // 0: the right one for the exchange
  bool refuse = false;
  std::string negotiated = "ssh-ed25519";
  // expected
  bool asked = true;
  std::string error;
};

// Keeps the server beside the outcome so that a test can compare K and H as computed by the two
// sides.
struct Result {
  kexdriver::Outcome out;
  Server server;
  std::vector<int> sentTypes;
};

// Plays one case: prepares the server, runs the handler through the driver and answers each
// message it sends. The lambdas refer to locals of this function and to r.server, so those must
// outlive the run.
void RunCase(const Case& c, Result& r) {
  const bool gexName = c.kex.find("exchange") != std::string::npos;
  const std::string hash = Narrow(DhKexHashName(Wide(c.kex).AsSeq()));
  Server& s = r.server;
  // Group 14 is the starting point for every name. It remains in use for a group exchange without
  // a group of its own and for a name missing from the table; a fixed-group name switches to its
  // own prime below.
  s.UseGroup(FixedPrime(1));
  for (const SshDhKexName& n : DhKexNames())
    if (Narrow(n.m_name) == c.kex && n.m_group != SshDhKexName::kGroupExchange) s.UseGroup(FixedPrime(n.m_group));
  kexdriver::Setup setup;
  setup.kex = c.kex;
  setup.refuseHostKey = c.refuse;
  setup.negotiatedHostKey = c.negotiated;
  const GexParams gex = c.gex;
  r.out = kexdriver::Run(
      setup,
      [&](RefPtr<QtOutPort<QtSshHostKey>> port) {
        // The factory is destroyed when this lambda returns, so the handler has to work without
        // it.
        Factory_StrellSshKexDhClient f(Wide(c.kex).AsSeq(), gex, port);
        return f.CreateHandler(Wide(c.kex).AsSeq());
      },
      [&](const Packet& got, const QtSshKexInfo& info) -> std::vector<Packet> {
        // 34 is the client's request for a group. Whatever else arrives is taken to be e, sent as
        // 30 with a fixed group or as 32 in a group exchange.
        if (got.type == 34) {
          if (c.group.empty()) return {{c.groupType, Str(s.p) + Str(s.g)}};
          // Parses a copy, so the client receives c.group byte for byte even when it is malformed
          // or the module throws on it. When the group is usable, the server must switch to it
          // now, because the client's e will be computed with it.
          std::string rest = c.group, p, g;
          // The server computes with the group when the module takes it.
          try {
            if (ReadStr(rest, p) && ReadStr(rest, g)) s.UseGroup(p, g);
          } catch (...) {
          }
          return {{c.groupType, c.group}};
        }
        const std::string e = Body(got);
        // The number 31 has two meanings: the reply in a fixed-group exchange, but the group
        // message in a group exchange, where the reply is 33.
        const int type = c.replyType ? c.replyType : (gexName ? 33 : 31);
        // A custom reply bypasses Answer(), so k, h and sig stay empty unless the reply calls it
        // itself.
        if (c.reply) return {{type, c.reply(s, e)}};
        s.Answer(info, hash, e, gexName ? &gex : nullptr);
        return {{type, s.Reply()}};
      });
  for (const Packet& p : r.out.sent) r.sentTypes.push_back(p.type);
}

std::string GroupOf(const std::string& p, const std::string& g = "\x02") { return Str(p) + Str(g); }

}  // namespace

// Runs an honest exchange for each name. Equal K shows that both sides agreed on the secret, and
// equal H that they hashed the same fields in the same order.
TEST(StrellSshKexDhClient, ExchangeOfEachName) {
  struct Row {
    const char* kex;
    const char* groupName;
    uint32_t bits;
    size_t hashSize;
  };
  for (const Row& row : {Row{"diffie-hellman-group-exchange-sha256", "", 2048, 32},
                         Row{"diffie-hellman-group-exchange-sha1", "", 2048, 20},
                         Row{"diffie-hellman-group16-sha512", "group 16", 4096, 64},
                         Row{"diffie-hellman-group15-sha512", "group 15", 3072, 64},
                         Row{"diffie-hellman-group14-sha256", "group 14", 2048, 32},
                         Row{"diffie-hellman-group14-sha1", "group 14", 2048, 20},
                         Row{"diffie-hellman-group1-sha1", "group 1", 1024, 20}}) {
    SCOPED_TRACE(row.kex);
    Case c;
    c.name = row.kex;
    c.kex = row.kex;
    Result r;
    RunCase(c, r);
    ASSERT_EQ(r.out.error, "");
    ASSERT_TRUE(r.out.result);
    EXPECT_TRUE(r.out.asked);
    EXPECT_FALSE(r.out.trust);
    EXPECT_EQ(r.out.hostKeyAlg, "ssh-ed25519");
    const bool gex = std::string(row.kex).find("exchange") != std::string::npos;
    // A group exchange asks for the default sizes, then sends e as 32.
    if (gex) {
      EXPECT_EQ(r.sentTypes, (std::vector<int>{34, 32}));
      // The request holds three 32-bit numbers: the minimum, preferred and maximum size in bits.
      EXPECT_EQ(r.out.sent[0].payload, U32(2047) + U32(3072) + U32(4096));
    } else {
      EXPECT_EQ(r.sentTypes, std::vector<int>{30});
    }
    EXPECT_EQ(r.out.k, r.server.k);
    EXPECT_EQ(r.out.h, r.server.h);
    EXPECT_EQ(r.out.h.size(), row.hashSize);
    // Counts what the handler receives: the group and the reply in a group exchange, the reply
    // alone otherwise.
    EXPECT_EQ(r.out.packets, gex ? 2u : 1u);
    ASSERT_TRUE(r.out.groupInfo);
    // A group exchange reports an empty name even though the server sends the very prime of group
    // 14; only the size is known there.
    EXPECT_EQ(Narrow(r.out.groupInfo->m_name), row.groupName);
    EXPECT_EQ(r.out.groupInfo->m_bits, row.bits);
  }
}

// Each case moves one value to a limit or just past it. The asked flag shows how far the handler
// got: decoding errors come before the session is asked about the host key, while agreement and
// signature failures come after.
TEST(StrellSshKexDhClient, GroupRangeAndFieldBounds) {
  const std::string gexSha256 = "diffie-hellman-group-exchange-sha256";
  const std::string who = "7/2 StrellSshKexDhClient: ";
  const std::string mod = who + "error decoding 'mod' in SshMsg.KexDhGexGroup";
  auto range = [&](uint32_t lo, uint32_t hi, uint32_t bits) {
    return who + "a Diffie-Hellman group between " + std::to_string(lo) + " and " + std::to_string(hi) +
           " bits was requested, but the server sent a group of " + std::to_string(bits) + " bits";
  };
  // Builds a reply whose f is n bytes of 01, with no leading zeros, so its value really has that
  // length. The signature is a dummy, since these cases end before it is verified.
  auto fBytes = [](size_t n) {
    return [n](Server& s, const std::string&) { return Str(s.hostKey) + Str(std::string(n, '\x01')) + Str("sig"); };
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, std::string kex, GexParams gex, std::string group, Reply reply, bool asked,
                 std::string error) {
    Case c;
    c.name = name;
    c.kex = std::move(kex);
    c.gex = gex;
    c.group = std::move(group);
    c.reply = std::move(reply);
    c.asked = asked;
    c.error = std::move(error);
    cases.push_back(c);
  };
  const GexParams def;
  // The range, at both ends.
  add("2047 bits accepted", gexSha256, def, GroupOf(Prime2047()), nullptr, true, "");
  add("4097 bits refused", gexSha256, def, GroupOf(Prime4097()), nullptr, false, range(2047, 4096, 4097));
  add("1024 bits refused", gexSha256, def, GroupOf(FixedPrime(0)), nullptr, false, range(2047, 4096, 1024));
  // Both limits are inclusive: with 1024 to 4096 requested, this 4096-bit prime passes, and so
  // does the 1024-bit one in the next case.
  add("exactly the maximum", gexSha256, GexParams{1024, 2048, 4096}, GroupOf(FixedPrime(3)), nullptr, true, "");
  add("exactly the minimum", gexSha256, GexParams{1024, 2048, 4096}, GroupOf(FixedPrime(0)), nullptr, true, "");
  // The bound of p follows the requested maximum: 820 bytes at 4096 bits,
  // 1639 at 8192, 615 below 3072. A p at the bound decodes (and then fails
  // the range); one byte more does not decode.
  const std::string big(1640, '\x7f');
  // The first byte, 7F, has seven significant bits, so the size reported is 819 * 8 + 7 = 6559.
  // The final 01 makes the number odd.
  add("p of 820 bytes, maximum 4096", gexSha256, def, GroupOf(big.substr(0, 819) + "\x01"), nullptr, false,
      range(2047, 4096, 6559));
  add("p of 821 bytes, maximum 4096", gexSha256, def, GroupOf(big.substr(0, 820) + "\x01"), nullptr, false, mod);
  // (Zero bytes in front keep the value within what the module computes
  // with; the group is used as sent.)
  add("p of 1639 bytes, maximum 8192", gexSha256, GexParams{2048, 4096, 8192},
      GroupOf(std::string(1639 - 257, '\0') + FixedPrime(1)), nullptr, true, "");
  add("p of 1640 bytes, maximum 8192", gexSha256, GexParams{2048, 4096, 8192}, GroupOf(big.substr(0, 1639) + "\x01"),
      nullptr, false, mod);
  // Here the size is 614 * 8 + 7 = 4919 bits, which is over the maximum of 3071, so p decodes and
  // the range check refuses it.
  add("p of 615 bytes, maximum 3071", gexSha256, GexParams{1024, 2048, 3071}, GroupOf(big.substr(0, 614) + "\x01"),
      nullptr, false, range(1024, 3071, 4919));
  add("p of 616 bytes, maximum 3071", gexSha256, GexParams{1024, 2048, 3071}, GroupOf(big.substr(0, 615) + "\x01"),
      nullptr, false, mod);
  // g is the 257 bytes of p plus one more, so at 258 bytes it fails while being decoded, before
  // its value matters.
  add("g longer than p", gexSha256, def, Str(FixedPrime(1)) + Str(FixedPrime(1) + "\x02"), nullptr, false,
      who + "error decoding 'gen' in SshMsg.KexDhGexGroup");
  // f may be one byte longer than p (257 bytes for group 14): 258 bytes
  // decode and the module refuses the value; 259 do not decode.
  add("f of len(p) + 1 bytes", "diffie-hellman-group14-sha256", def, "", fBytes(258), true,
      "7/3 StrellSshKexDhClient: DH key agreement failed");
  add("f of len(p) + 2 bytes", "diffie-hellman-group14-sha256", def, "", fBytes(259), false,
      who + "error decoding 'f' in SshMsg.KexDhGexReply/KexDhReply");
  // With f = 1 the shared secret would be 1 whatever the client's private value is. The field
  // decodes and the host key is asked about, and only then does the agreement fail.
  add("f of 1 (a small-subgroup value)", "diffie-hellman-group14-sha1", def, "",
      [](Server& s, const std::string&) { return Str(s.hostKey) + Str("\x01") + Str("sig"); }, true,
      "7/3 StrellSshKexDhClient: DH key agreement failed");
  // One byte over the limit. The reply needs no f or signature, because decoding stops at this
  // first field.
  add("host key over 0x20000 bytes", "diffie-hellman-group14-sha256", def, "",
      [](Server&, const std::string&) { return Str(std::string(0x20001, 'k')); }, false,
      who + "error decoding host key in SshMsg.KexDhGexReply/KexDhReply");
  add("signature missing", gexSha256, def, "", [](Server& s, const std::string&) { return Str(s.hostKey) + Str(s.f); },
      false, who + "error decoding signature in SshMsg.KexDhGexReply/KexDhReply");
  add("signature over another hash", "diffie-hellman-group16-sha512", def, "",
      [](Server& s, const std::string& e) {
        // Differs from the real exchange in its version strings and names, so the server signs a
        // different H. K still agrees, which leaves the signature check as the only step that can
        // fail.
        QtSshKexInfo other(1, Text("SSH-2.0-other"), Text("SSH-2.0-server"), RefPtrConst<QtSshOutPacket>(),
                           RefPtrConst<QtSshInPacket>(), Text("x"), Text("ssh-ed25519"), RefPtr<SshSigner>());
        s.Answer(other, "sha512", e, nullptr);
        return s.Reply();
      },
      true, "7/9 StrellSshKexDhClient: verification of server's signature failed");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r;
    RunCase(c, r);
    EXPECT_EQ(r.out.error, c.error);
    EXPECT_EQ(r.out.asked, c.asked);
    EXPECT_EQ(r.out.result, c.error.empty());
    // After a refused group the handler sends no e.
    const bool groupRefused = c.error.find("KexDhGexGroup") != std::string::npos ||
                              c.error.find("was requested") != std::string::npos;
    if (groupRefused) {
      EXPECT_EQ(r.sentTypes, std::vector<int>{34});
    }
    if (c.error.empty()) {
      // The cases that succeed here are all group exchanges, hence the empty group name below.
      EXPECT_EQ(r.out.k, r.server.k);
      EXPECT_EQ(Narrow(r.out.groupInfo->m_name), "");
    }
  }
}

TEST(StrellSshKexDhClient, MessagesOutOfPlaceAndRefusals) {
  struct Row {
    const char* name;
    std::string kex;
    int groupType, replyType;
    std::string negotiated;
    bool refuse;
    bool asked;
    std::string error;
  };
  const std::string who = "7/2 StrellSshKexDhClient: ";
  // A replyType of 0 lets RunCase choose the right type. The groupType matters only in the
  // group-exchange rows. In the row with rsa-sha2-256 the server still presents its ed25519 key,
  // so the mismatch is found before the session is asked.
  const Row rows[] = {
      {"33 in a fixed-group exchange", "diffie-hellman-group14-sha256", 31, 33, "ssh-ed25519", false, false,
       who + "unexpected message SshMsg.Kex33, expecting SshMsg.KexDhReply"},
      {"a reply before the group", "diffie-hellman-group-exchange-sha1", 33, 0, "ssh-ed25519", false, false,
       who + "unexpected message SshMsg.Kex33, expecting SshMsg.KexDhGexGroup"},
      {"a second group instead of the reply", "diffie-hellman-group-exchange-sha256", 31, 31, "ssh-ed25519", false,
       false, who + "unexpected message SshMsg.Kex31, expecting SshMsg.KexDhGexReply"},
      {"host key without the negotiated algorithm", "diffie-hellman-group14-sha256", 31, 0, "rsa-sha2-256", false,
       false, who + "host key does not support the negotiated signature algorithm in SshMsg.KexDhGexReply/KexDhReply"},
      // A refused key never leads to an agreement: the session's error ends
      // the handler unchanged.
      {"host key refused by the session", "diffie-hellman-group14-sha256", 31, 0, "ssh-ed25519", true, true,
       "7/9 Session: host key refused"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Case c;
    c.name = row.name;
    c.kex = row.kex;
    c.groupType = row.groupType;
    c.replyType = row.replyType;
    c.negotiated = row.negotiated;
    c.refuse = row.refuse;
    Result r;
    RunCase(c, r);
    EXPECT_EQ(r.out.error, row.error);
    EXPECT_EQ(r.out.asked, row.asked);
    EXPECT_FALSE(r.out.result);
  }
}

TEST(StrellSshKexDhClient, FactoryAndNames) {
  RefPtr<QtOutPort<QtSshHostKey>> port(new QtOutPort<QtSshHostKey>());
  // The factory takes a comma-separated list and returns it unchanged from KexName(), whereas
  // CreateHandler() is given the single name that was negotiated.
  Factory_StrellSshKexDhClient f(u"diffie-hellman-group16-sha512,diffie-hellman-group-exchange-sha256", GexParams{},
                                 port);
  EXPECT_EQ(Narrow(f.KexName()), "diffie-hellman-group16-sha512,diffie-hellman-group-exchange-sha256");
  EXPECT_EQ(f.ProtocolSide(), 1);
  EXPECT_TRUE(f.IsUsable());
  EXPECT_FALSE(f.AllowsNullHostKey());
  OwnPtr<StrellSshKexHandler> h = f.CreateHandler(u"diffie-hellman-group16-sha512");
  // The cast is unchecked and relies on this factory creating StrellSshKexDhClient objects.
  EXPECT_EQ(Narrow(static_cast<StrellSshKexDhClient*>(h.Get())->m_hashAlg.AsSeq()), "sha512");
  EXPECT_EQ(h->CreateHash()->DigestSize(), 64u);
  try {
    // Group 14 exists, but not with this hash, so the factory throws before there is a handler.
    // ADD_FAILURE catches the case where nothing is thrown, since the check in the catch block
    // would then be skipped.
    f.CreateHandler(u"diffie-hellman-group14-sha384");
    ADD_FAILURE() << "no exception";
  } catch (const WException& e) {
    EXPECT_EQ(Narrow(e.GetDescription()), "Factory_StrellSshKexDh: unexpected key exchange algorithm");
  }
  // A name with a hash part but no group of this system reaches the
  // handler, which ends without sending anything.
  Case c;
  c.name = "unknown group";
  // RunCase finds no table entry for this name, so the server keeps group 14, which is never used
  // because the handler stops before sending e.
  c.kex = "diffie-hellman-group18-sha512";
  Result r;
  RunCase(c, r);
  EXPECT_EQ(r.out.error, "1/0 StrellSshKexDh: unsupported key exchange algorithm");
  EXPECT_TRUE(r.sentTypes.empty());
}
