/*
 * Builds the SSH side of tracing: it finds the controller's SSH trace, remembers which events it
 * wants, filters sent packets and formats entries. PacketOut withholds bytes by passing an empty
 * view beside the true size, and AppendSshPacketTrace recognises withheld bytes by that mismatch.
 */
#include "ssh/transport/StrellSshDebugger.h"

#include "base/IpAddressText.h"
#include "framework/Quantum.h"
#include "framework/StrellController.h"
#include "ssh/messages/SshEnums.h"

void StrellSshDebugger::PacketOut(uint32_t seqNr, uint8_t type, SeqPtr<unsigned char> payload) {
  // The size is taken from the full payload: a 60-byte packet of type 50 is passed on as an empty
  // view with size 60.
  PacketSent(seqNr, type, SentPayloadShown(type) ? payload : SeqPtr<unsigned char>(), payload.size());
}

RefPtr<StrellSshDebugger> SshDebuggerFor(StrellController* controller, uint32_t flag) {
  if (!controller) return RefPtr<StrellSshDebugger>();
  RefPtr<StrellDebugger> d = controller->GetDebugger();
  if (!d || !(d->GetLevel() & flag)) return RefPtr<StrellSshDebugger>();
  // The cast gives null for a trace that handles only the framework's events. It has to be dynamic
  // because StrellDebugger is a virtual base.
  return RefPtr<StrellSshDebugger>(dynamic_cast<StrellSshDebugger*>(d.Get()));
}

void SshTraceHooks::Attach(StrellController* controller) {
  constexpr uint32_t all = StrellSshDebugger::kVersionStringIn | StrellSshDebugger::kVersionStringOut |
                           StrellSshDebugger::kPacketIn | StrellSshDebugger::kPacketOut;
  debugger = SshDebuggerFor(controller, all);
  // The level is copied here once, so a level changed later has no effect until Attach runs again.
  level = debugger ? debugger->GetLevel() & all : 0;
}

namespace {

void AppendDirection(basic_ncstring<WCHAR>& text, bool in) { text.append(in ? u"IN" : u"OUT"); }

void AppendDump(basic_ncstring<WCHAR>& text, uint64_t indent, SeqPtr<unsigned char> bytes) {
  text.push_back(u'\n');
  text += HexDump(bytes, static_cast<uint32_t>(indent));
  text.push_back(u'\n');
}

}  // namespace

void AppendSshVersionTrace(basic_ncstring<WCHAR>& text, uint64_t indent, bool in, SeqPtr<unsigned char> bytes) {
  text.append(u"Version string ");
  AppendDirection(text, in);
  text.append(u" - bytes: ");
  AppendDecimal(text, bytes.size());
  AppendDump(text, indent, bytes);
}

void AppendSshPacketTrace(basic_ncstring<WCHAR>& text, uint64_t indent, bool in, uint32_t seqNr, uint8_t type,
                          SeqPtr<unsigned char> shown, uint64_t size) {
  text.append(u"SSH packet ");
  AppendDirection(text, in);
  text.append(u" - seqNr: ");
  AppendDecimal(text, seqNr);
  text.append(u", type: ");
  text += EnumTextOf(SshMsg{}).Text(type);
  text.append(u", bytes: ");
  AppendDecimal(text, size);
  // An empty payload has size 0 on both sides and takes the dump branch, not the note.
  if (shown.size() == size) {
    AppendDump(text, indent, shown);
  } else {
    text.push_back(u'\n');
    text.append(indent, u' ');
    text.append(u"(contents withheld: the message may hold a password or answers to prompts)\n");
  }
}
