// StrellMultiplexer: frames the quanta arriving on its typed data in-ports
// into one byte stream, carried in QtBytes quanta on its frame out-port.
//
// A frame: a 32-bit big-endian size that counts its own four bytes, the
// registered type name as an EncodeString, and the quantum's encoding. A
// subclass declares one AutoInPort<T> per message type it sends.
//
// A large QtBytes is not copied into its frame: the frame head leaves as a
// QtBytes of its own and the payload follows from its own memory, so the
// byte stream is the same.
//
// With grouping on, quanta that are already queued when one is taken are
// framed into the same QtBytes (up to an estimate of 16 KiB), so that many
// small messages leave in one write; grouping never waits for more. The data
// in-ports take quanta while fewer than 3 or less than those 16 KiB (by
// footprint) are queued, so a group can fill while memory stays bounded.
#pragma once

#include <cstdint>

#include "base/datavect.h"
#include "framework/RefPtrVect.h"
#include "framework/StrellComponent.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/QtError.h"

class StrellMultiplexer : public StrellComponent {
 public:
  // A group is closed once its estimate reaches this many bytes.
  static constexpr uint64_t kGroupLimit = 0x4000;
  // A merge is closed once its payloads exceed this many bytes.
  static constexpr uint64_t kMergeLimit = 0x3FFF;
  // A grouped QtBytes of at least this many bytes (and a QtBytesPieces of
  // any size) is not copied into its frame: the frame head goes out as a
  // QtBytes of its own, followed by the payload's own memory.
  static constexpr uint64_t kByReference = 0x2000;

  StrellMultiplexer(int32_t groupQuanta, int32_t mergeBytes);
  ~StrellMultiplexer() override;

  // Subclasses that add children call this too.
  void SetUpChildren() override;
  void Run() override;

  // Frames one quantum into a new QtBytes and puts it on the frame out-port.
  virtual void SendQuantum(RefPtr<Quantum> q);

  // Replace out's content by the frame(s); throw StrellComponent::Exit.
  static void EncodeQuantumT(const RefPtr<Quantum>& q, datavect<unsigned char>& out);
  static bool EncodeQuantum(const RefPtr<Quantum>& q, datavect<unsigned char>& out);
  // One "QtBytes" frame whose payload is the concatenation of the list's.
  static void EncodeBytesT(const RefPtrConstVect<QtBytes>& list, uint64_t total,
                           datavect<unsigned char>& out);

  AutoInPort<QtError> m_errorIn;
  AutoInPort<QtEof> m_eofIn;
  AutoOutPort<QtBytes> m_framesOut;
  AutoOutPort<QtEof> m_eofOut;

 protected:
  void GroupEncodeQuanta(RefPtr<Quantum> first, const datavect<InPort*>& ports);
  // Ends cur (made if null) with b's frame head, moves cur and b's payload
  // to m_frameParts and leaves cur null, or holding a pieces' tail.
  void AppendFrameByReference(const QtBytes& b, RefPtr<QtBytes>& cur);
  void MergeEncodeBytes(RefPtr<Quantum> first, InPort* bytesPort);
  void GiveDataInPortsByteRoom();

  int32_t m_groupQuanta;
  int32_t m_mergeBytes;
  uint64_t m_firstDataInPort;
  RefPtrConstVect<QuantumS> m_groupList;
  // Per grouped quantum: its payload when it is framed by reference.
  datavect<const QtBytes*> m_groupLarge;
  RefPtrConstVect<QtBytes> m_mergeList;
  RefPtrVect<QtBytes> m_frameParts;
};

// Waits on the error in-port for a QtError (other quanta are dropped) and
// ends the component with it; used by both framing components after they
// have passed their end of stream on.
[[noreturn]] void StrellRelayNextError(StrellComponent& self, InPort* errorIn);

// Ends the component with error class Strell, the given code and text
// followed by the context's messages ("- " each, one per line).
[[noreturn]] void StrellExitWithMessages(SeqPtr<WCHAR> text, OpCx* ctx, uint64_t code = 0);
