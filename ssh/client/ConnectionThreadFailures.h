// How the connection thread's main function deals with failures: which it
// catches in each phase, which client event it posts for each, and whether
// the thread goes on. The thread function runs its phases through these
// guards, so that no exception ever leaves it and the posted event is the
// one carrier of the reason.
//
// "Post" means: only when a logger was handed to the thread, build the
// event, mark it with the thread's jump flag (a thread that carries a
// jump-proxy connection for another thread), fill the connect fields where
// the event has them, and hand it to the logger. Without a logger nothing
// is posted.
#pragma once

#include <functional>

#include "base/WException.h"
#include "ssh/client/SshClientErrorInfo.h"
#include "ssh/client/logs/SshClientLog.h"

namespace SshClient {

// A stop event fired while the thread waited during the jump-proxy set-up.
struct ConnectAborted {};

// The jump-proxy tunnel could not be opened; carries the open's failure.
struct ConnectFailed {
  ErrorInfo m_error;
};

// The jump-proxy set-up failed otherwise ("Could not establish SSH jump
// proxy connection.", or the pipe failure below).
class JumpSetupError : public WStrException {
 public:
  using WStrException::WStrException;
};

class ThreadFailurePoster {
 public:
  ThreadFailurePoster(const RefPtr<Logger>& logger, bool jump,
                      std::function<void(ConnectLog&)> fillConnect = std::function<void(ConnectLog&)>())
      : m_logger(logger), m_jump(jump), m_fillConnect(static_cast<std::function<void(ConnectLog&)>&&>(fillConnect)) {}

  // Marks, fills and posts the event; nothing without a logger.
  void Post(const RefPtr<Log>& event) const;
  bool HasLogger() const { return static_cast<bool>(m_logger); }

 private:
  RefPtr<Logger> m_logger;
  bool m_jump;
  std::function<void(ConnectLog&)> m_fillConnect;
};

// Creates the internal pipe pair of the jump-proxy tunnel: any WException
// becomes a JumpSetupError "Could not create internal named pipe
// connection. " followed by its description.
void CreateJumpPipesGuarded(const std::function<void()>& create);

// The jump-proxy set-up (starting the jump thread, waiting for its tunnel
// manager, opening the tunnel). False when it failed: ConnectAborted posts
// the connect-aborted event (user request), ConnectFailed and
// JumpSetupError the connect-failed event with their error; the thread
// function then returns. Other exceptions pass on.
bool RunJumpSetupGuarded(const ThreadFailurePoster& poster, const std::function<void()>& setup);

// Opening the debug trace file: a SystemError posts the debug-file event
// and the connection goes on without a trace (false).
bool OpenTraceFileGuarded(const ThreadFailurePoster& poster, const std::function<void()>& open);

// The whole thread body: any WException, or any other exception of the
// standard hierarchy, posts the connection-stopped event with its error;
// nothing escapes, not even a failure while posting.
void RunConnectionGuarded(const ThreadFailurePoster& poster, const std::function<void()>& body);

}  // namespace SshClient
