// The client side of the finite-field Diffie-Hellman key exchanges: the
// fixed groups of RFC 4253 and RFC 8268 and the group exchange of RFC 4419.
// The handler selects or requests the group, sends e, reads the server's
// host key, f and signature, has the session verify the host key, computes
// K and H, checks the signature over H and puts the result. The private
// value and the validation of f are the cryptography module's.
#pragma once

#include <cstdint>
#include <span>

#include "base/datavect.h"
#include "ssh/transport/DhGroup.h"
#include "ssh/transport/StrellSshKexHandler.h"
#include "ssh/transport/StrellSshKexReplyClient.h"

// One row of a family's table of names: the name and the fixed group it
// selects (kGroupExchange for a group exchange).
struct SshDhKexName {
  static constexpr unsigned kGroupExchange = ~0u;
  SeqPtr<WCHAR> m_name;
  unsigned m_group;
};

// The Diffie-Hellman state shared by the plain and the GSS exchanges: the
// group in use, the module's DH object with the client's key pair, e and f,
// and the hash of the exchange.
class StrellSshKexDh : public StrellSshKexGex {
 public:
  StrellSshKexDh(const GexParams& gex, SeqPtr<WCHAR> kexName) : StrellSshKexGex(gex, kexName) {}
  ~StrellSshKexDh() override;

  virtual int32_t ProtocolSide() const = 0;
  RefPtr<Xe::Hash> CreateHash() override { return m_xe->CreateHashUnkeyed(m_hashAlg.AsSeq()); }
  // Sets the hash of the exchange (and creates the hash object for H).
  void SetHashAlg(SeqPtr<WCHAR> hashAlg);

  // The group in use: a copy of a fixed group, or the group a group
  // exchange received (with an empty name).
  ncwstring m_groupName;
  uint32_t m_groupBits = 0;
  datavect<unsigned char> m_p, m_g;
  RefPtr<Xe::Dh> m_dh;
  bool m_groupSet = false;
  RefPtrConst<QtSshDhGroupInfo> m_groupInfo;
  datavect<unsigned char> m_e, m_f;
  basic_ncstring<WCHAR> m_hashAlg;
  RefPtr<Xe::Hash> m_hash;

 protected:
  // Looks the negotiated name up in names: a group exchange sets the
  // group-exchange flag and answers false (no group yet); a fixed group is
  // set and answers true; an unknown name ends with Strell/0 and
  // unsupportedText.
  bool SelectGroup(SeqPtr<WCHAR> negKexAlg, std::span<const SshDhKexName> names, SeqPtr<WCHAR> unsupportedText);
  void SetGroup(SeqPtr<WCHAR> name, uint32_t bits, SeqPtr<unsigned char> p, SeqPtr<unsigned char> g);
  // The largest p that a group exchange accepts, in bytes: 615 below a
  // requested maximum of 3072 bits, else maximum / 5 + 1.
  uint32_t MaxGroupBytes() const;
  // Starts the exchange for the negotiated name (SelectGroup over names):
  // a fixed group sends e at once (SendInit); a group exchange sends its
  // request as requestType, u32 minimum, preferred and maximum of the
  // requested group size (an encoding failure ends with Strell/0 and
  // requestEncodeText).
  void StartExchange(SeqPtr<WCHAR> negKexAlg, std::span<const SshDhKexName> names, SeqPtr<WCHAR> unsupportedText,
                     SshMsg requestType, SeqPtr<WCHAR> requestEncodeText);
  // The next kex packet, counted as it is taken; null when none is left.
  // While a group exchange waits for its group the packet must be the
  // group message groupType (else the unexpected-message end of who,
  // expecting groupName); its group is taken (TakeGroup) and e sent before
  // the next packet is looked at.
  RefPtr<QtSshInPacket> TakeExchangePacket(uint32_t groupType, SeqPtr<WCHAR> who, SeqPtr<WCHAR> groupName);
  // Reads p and g of a received group and sets it; ends with who's protocol
  // error "error decoding 'mod' (or 'gen') in " + groupName when one does
  // not decode, and with the group-size text of who when the module's size
  // of p lies outside the requested range.
  void TakeGroup(SeqPtr<unsigned char> payload, SeqPtr<WCHAR> who, SeqPtr<WCHAR> groupName);
  // Sends the family's packet that carries e.
  virtual void SendInit() = 0;
  // Fetches e from the DH object.
  void FetchPublic();
  // K from f, with the module's additional information reported; a failed
  // agreement ends with KeyExchangeFailed and failedText.
  void Agree(datavect<unsigned char>& k, SeqPtr<WCHAR> failedText);
  // H over the exchange, with the group-exchange items when there was one.
  void ExchangeHash(SeqPtr<unsigned char> hostKey, SeqPtr<unsigned char> k, datavect<unsigned char>& h);
};

class StrellSshKexDhClient : public StrellSshKexReplyClient<StrellSshKexDh> {
 public:
  StrellSshKexDhClient(const GexParams& gex, SeqPtr<WCHAR> kexName, RefPtr<QtOutPort<QtSshHostKey>> hostKeyReplyPort);

  int32_t ProtocolSide() const override { return 1; }

 private:
  bool Begin() override;
  void SendInit() override { SendDhInit(); }
  void SendDhInit();
  // Reads the group (group exchange) and the reply; false while the reply
  // has not arrived.
  bool TakeReply() override;
  void Finish() override;
};

// The Diffie-Hellman names of this system, in the order they are compared.
std::span<const SshDhKexName> DhKexNames();

class Factory_StrellSshKexDh : public SshKexHandlerFactory {
 public:
  int32_t ProtocolSide() const override { return 1; }
  bool IsUsable() const override { return true; }
  bool AllowsNullHostKey() const override { return false; }
};

class Factory_StrellSshKexDhClient : public Factory_StrellSshKexDh {
 public:
  Factory_StrellSshKexDhClient(SeqPtr<WCHAR> kexNames, const GexParams& gex,
                               RefPtr<QtOutPort<QtSshHostKey>> hostKeyReplyPort);

  SeqPtr<WCHAR> KexName() const override { return m_kexNames.AsSeq(); }
  // Throws WLitException for a name without a hash part.
  OwnPtr<StrellSshKexHandler> CreateHandler(SeqPtr<WCHAR> kexName) override;

 private:
  basic_ncstring<WCHAR> m_kexNames;
  GexParams m_gexParams;
  RefPtr<QtOutPort<QtSshHostKey>> m_hostKeyReplyPort;
};
