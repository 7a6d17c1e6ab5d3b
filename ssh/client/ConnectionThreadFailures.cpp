/*
 * Runs the phases of a connection thread under try blocks and turns what they throw into log
 * events, which all pass through ThreadFailurePoster::Post. The two guards that return a bool tell
 * the thread whether its phase succeeded, with or without a logger. RunConnectionGuarded is the
 * outermost layer and also takes what the inner guards let through.
 */
#include "ssh/client/ConnectionThreadFailures.h"

#include <exception>

#include "base/TextConv.h"
#include "ssh/client/logs/SshClientCoreLogs.h"

namespace SshClient {

void ThreadFailurePoster::Post(const RefPtr<Log>& event) const {
  if (!m_logger || !event) return;
  event->m_jump = m_jump;
  // An empty std::function tests false; calling one would throw std::bad_function_call.
  if (m_fillConnect)
    if (auto* c = dynamic_cast<ConnectLog*>(event.Get())) m_fillConnect(*c);
  m_logger->Log(event);
}

void CreateJumpPipesGuarded(const std::function<void()>& create) {
  try {
    // JumpSetupError is itself a WException, so its handler has to stand first; otherwise an error
    // already worded for the jump set-up would get the pipe text in front.
    create();
  } catch (const JumpSetupError&) {
    throw;
  } catch (const WException& e) {
    basic_ncstring<WCHAR> text(u"Could not create internal named pipe connection. ");
    text.append(e.GetDescription());
    throw JumpSetupError(static_cast<basic_ncstring<WCHAR>&&>(text));
  }
}

bool RunJumpSetupGuarded(const ThreadFailurePoster& poster, const std::function<void()>& setup) {
  try {
    setup();
    return true;
  } catch (const ConnectAborted&) {
    if (poster.HasLogger()) {
      RefPtr<ConnectAbortedLog> e(new ConnectAbortedLog);
      e->m_reason = 0;
      poster.Post(RefPtr<Log>(e.Get()));
    }
  } catch (const ConnectFailed& f) {
    if (poster.HasLogger()) {
      RefPtr<ConnectFailedLog> e(new ConnectFailedLog);
      e->m_error.Assign(f.m_error);
      poster.Post(RefPtr<Log>(e.Get()));
    }
  } catch (const JumpSetupError& x) {
    if (poster.HasLogger()) {
      RefPtr<ConnectFailedLog> e(new ConnectFailedLog);
      e->m_error.SetException(x);
      poster.Post(RefPtr<Log>(e.Get()));
    }
  }
  // Reached only after one of the three handlers ran; an exception of another type leaves the
  // function instead.
  return false;
}

bool OpenTraceFileGuarded(const ThreadFailurePoster& poster, const std::function<void()>& open) {
  try {
    open();
    return true;
  } catch (const ::SystemError& x) {
    if (poster.HasLogger()) {
      RefPtr<DebugFileOpenFailedLog> e(new DebugFileOpenFailedLog);
      e->m_error.SetSystemError(x);
      poster.Post(RefPtr<Log>(e.Get()));
    }
  }
  return false;
}

namespace {

void PostStopped(const ThreadFailurePoster& poster, const WException& x) {
  RefPtr<ConnectionStoppedLog> e(new ConnectionStoppedLog);
  e->m_withError = true;
  e->m_error.SetException(x);
  poster.Post(RefPtr<Log>(e.Get()));
}

}  // namespace

void RunConnectionGuarded(const ThreadFailurePoster& poster, const std::function<void()>& body) {
  try {
    // Two levels are needed because a handler does not catch what its sibling handlers throw: an
    // exception raised while the event is built or posted reaches the outer catch.
    try {
      body();
    } catch (const WException& x) {
      if (poster.HasLogger()) PostStopped(poster, x);
    } catch (const std::exception& x) {
      if (poster.HasLogger()) {
        basic_ncstring<WCHAR> text;
        if (!NarrowToWideCp(SeqPtr<char>(x.what()), CP_ACP, text))
          text.assign(u"[Error converting std::exception message to Unicode]");
        PostStopped(poster, WStrException(static_cast<basic_ncstring<WCHAR>&&>(text)));
      }
    }
  } catch (...) {
    // Nothing leaves the thread function, not even a failure to post.
  }
}

}  // namespace SshClient
