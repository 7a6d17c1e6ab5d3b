// The exception hierarchy's texts.
#include "base/WException.h"

#include <atomic>
#include <cstdlib>

#include "base/CrashDumpRequest.h"
#include "base/ErrorText.h"
#include "base/TextConv.h"

// Converts on the first call and keeps the result in m_ansi, which owns the returned text. A count
// of 1 or less is taken as not yet built.
const char* WException::what() const noexcept {
  try {
    if (m_ansi.count() <= 1) {
      SeqPtr<WCHAR> desc = GetDescription();
      if (!WideToNarrowCp(desc, CP_ACP, m_ansi)) {
        m_ansi.reset();
        m_ansi.assign("[WException: conversion of exception description to ANSI code page failed]");
      }
    }
  } catch (...) {
    // Building the text ran out of memory: what() never throws.
    return "[WException: conversion of exception description to ANSI code page failed]";
  }
  return m_ansi.c_str();
}

// The "::" reaches the free function, which this method's name hides.
basic_ncstring<WCHAR> SystemError::GetErrorMessage() const { return ::GetErrorMessage(FormatKind(), m_code); }

SeqPtr<WCHAR> SystemError::GetDescription() const {
  // Extended info must be set before the first call, because a text already kept here is not built
  // again.
  if (m_descCache.count() <= 1) {
    basic_ncstring<WCHAR> d = FormatOperationFailed(FormatKind(), m_operation.AsSeq(), m_code);
    if (m_extInfo.size()) {
      d.append(u" Extended info: ");
      d.append(m_extInfo);
    }
    m_descCache = static_cast<basic_ncstring<WCHAR>&&>(d);
  }
  return m_descCache.AsSeq();
}

// Example: the text "Load failed" with messages "a" and "b" gives "Load failed", "- a" and "- b"
// on three lines. Each call replaces m_desc, so a sequence from an earlier call must not be kept.
SeqPtr<WCHAR> OpEx::GetDescription() const {
  basic_ncstring<WCHAR> j = const_cast<OpEx*>(this)->Join(u"- ", u"\n");
  basic_ncstring<WCHAR> d(m_text);
  uint64_t len = m_text.size();
  if (len && m_text.c_str()[len - 1] != u'\n' && MessageCount()) d.append(u"\n");
  d.append(j);
  m_desc = static_cast<basic_ncstring<WCHAR>&&>(d);
  return m_desc.AsSeq();
}

// The frames are turned into text now, and no pointer to them is kept, so the exception can
// outlive the call stack it describes.
CodecErrMessages::CodecErrMessages(const OpCx& msgs, const CallStack* innermost) {
  m_msgs.AddAll(msgs);
  for (const CallStack* f = innermost; f; f = f->m_outer) {
    basic_ncstring<WCHAR> t = f->Describe();
    m_msgs.Add(t.AsSeq());
  }
}

SeqPtr<WCHAR> CodecErrMessages::Describe() const {
  if (m_descCache.count() <= 1) m_descCache = m_msgs.Join(u"- ", u"\n");
  return m_descCache.AsSeq();
}

void PureCallHandler() {
  RequestCrashDump(kDumpPureCall, nullptr, nullptr, 0);
  std::abort();
}

namespace {
std::atomic<PureCallHandlerFn> g_pureCallHandler{nullptr};
}  // namespace

PureCallHandlerFn SetPureCallHandler(PureCallHandlerFn handler) { return g_pureCallHandler.exchange(handler); }

// Replaces the C++ library's function that a pure virtual call reaches.
extern "C" void __cxa_pure_virtual() {
  // Loaded once, so the test and the call use the same pointer even if another thread changes the
  // handler. A handler that returns leads to std::terminate.
  PureCallHandlerFn h = g_pureCallHandler.load();
  if (h) h();
  std::terminate();
}

void TerminateHandler() {
  RequestCrashDump(kDumpTerminate, nullptr, nullptr, 0);
  std::abort();
}

// Nested guards must end in reverse order, as local variables do, or an outer handler is restored
// too early.
TerminateHandlerGuard::TerminateHandlerGuard() : m_saved(std::set_terminate(&TerminateHandler)) {}

TerminateHandlerGuard::~TerminateHandlerGuard() { std::set_terminate(m_saved); }
