// The SFTP side of StrellKroServer: the component's SFTP entry points run
// KroSftpProtocol, whose sends, logs and requests come back through the
// component's ports and request bookkeeping.
#include "framework/quanta/QtBytes.h"
#include "link/QtSubsysStdErr.h"
#include "server/KroSftpAttrs.h"
#include "server/KroSftpProtocol.h"
#include "server/StrellKroServer.h"

#include "base/TextConv.h"

// Joins the protocol to the component: it owns the protocol and is also the host that the protocol
// calls back. The server is only referred to, and holds this object in m_sftpSide, so this object
// must not outlive it.
class KroSftpFrontEnd final : public KroSftpHost {
 public:
  explicit KroSftpFrontEnd(StrellKroServer& server) : m_server(server), m_protocol(*this) {}

  void SendSubsysLog(const SubsysLog& log) override { m_server.SendSubsysLog(log); }
  void PutClientBytes(const RefPtr<QtBytes>& bytes) override {
    m_server.PutAndOffer(m_server.m_outStdOutBytes, RefPtr<Quantum>(bytes.Get()));
  }
  void PutClientStdErr(SeqPtr<char> text) override {
    RefPtr<QtBytes> bytes(new QtBytes);
    bytes->GetWritable().assign(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    m_server.PutAndOffer(m_server.m_outStdErr,
                         RefPtr<Quantum>(new QtSubsysStdErr(static_cast<RefPtr<QtBytes>&&>(bytes))));
  }
  void SubmitRequest(const RefPtr<QtKroRequest>& request) override { m_server.SubmitRequest(request); }

  StrellKroServer& m_server;
  KroSftpProtocol m_protocol;
};

// Defined here because KroSftpFrontEnd is a complete type only in this file, and delete needs the
// complete type to run its destructor.
void StrellKroServer::SftpSideDeleter::operator()(KroSftpFrontEnd* side) const { delete side; }

// Builds the protocol on first use. The settings are read at that moment only: a later change to
// the members does not reach a protocol that already exists.
KroSftpProtocol& StrellKroServer::SftpSide() {
  if (!m_sftpSide) {
    // The session's settings are fixed by the protocol selection, which
    // comes before the first packet.
    if (!m_makerDomain.empty()) SetSftpVendorDomain(NarrowToWide(m_makerDomain.AsSeq()).AsSeq());
    m_sftpSide.reset(new KroSftpFrontEnd(*this));
    m_sftpSide->m_protocol.Configure(m_limitToSftp3, static_cast<uint32_t>(m_displayTime), m_decoderOptions,
                                     m_encoderOptions);
  }
  return m_sftpSide->m_protocol;
}

// Mirrors the protocol's version state into the component's own members. It uses m_sftpSide
// unchecked, so SftpSide() must have run before.
void StrellKroServer::SyncSftpState() {
  const KroSftpProtocol& p = m_sftpSide->m_protocol;
  m_sftpVersion = p.Version();
  m_versionNegotiated = p.VersionNegotiated();
  m_versionSelectAllowed = p.VersionSelectAllowed();
}

bool StrellKroServer::ProcessSftpStdInData(BytesQueue& queue) {
  const bool goOn = SftpSide().ProcessStdInData(queue);
  // Copied even when goOn is false, since packets handled before the one that ended the loop may
  // have changed the version.
  SyncSftpState();
  return goOn;
}

bool StrellKroServer::ProcessSftpResponse(const RefPtr<QtKroResponse>& response) {
  return SftpSide().ProcessKroResponse(response.GetRef());
}

bool StrellKroServer::SendSftpPacket(QtSftpPacket& packet, uint32_t replyOptions) {
  return SftpSide().SendSftpPacket(packet, replyOptions);
}

bool StrellKroServer::SendSftpStatus(uint32_t id, uint32_t statusCode, SeqPtr<WCHAR> text) {
  return SftpSide().SendSftpStatus(id, statusCode, text);
}

void StrellKroServer::AddExtensionPair(QtVectS<QtSftpExtensionPair>& pairs, SeqPtr<char> name,
                                       SeqPtr<unsigned char> value) {
  // The value is put into a new QtBytes, because the pair holds a counted object and the caller
  // has only a view.
  RefPtr<QtBytes> data(new QtBytes);
  data->GetWritable().assign(value.data(), value.size());
  AddSftpExtensionPair(pairs, RefPtr<QtStr>(new QtStr(NarrowToWide(name))), data);
}
