/*
 * Turns calls on the client's manager interface into submitted requests, and each request into one
 * Channel. Both OpenChannel overloads end in PostRequest, which submits the settings, the logger
 * and a fresh Result, then returns that same Result; Run supplies the callback that puts all three
 * into a new Channel. Caller and channel thus share one Result, through which the outcome travels
 * back.
 */
#include "ssh/client/managers/term/StrellTermClientManager.h"

#include "ssh/client/managers/ChannelPerRequest.h"

using namespace SshClient::Terminal;

// --- the client's interface -----------------------------------------------------------------

RefPtr<SshClient::Terminal::Result> StrellTermClientManager::Manager::PostRequest(
    const RefPtr<Settings>& settings, const RefPtr<SharedLogger>& logger) {
  RefPtr<StrellTermClientManager::Result> result(new StrellTermClientManager::Result);
  TermRequestPayload payload;
  payload.m_settings = settings;
  payload.m_logger = RefPtr<RefCountable>(logger.Get());
  Submit(static_cast<TermRequestPayload&&>(payload), RefPtr<Frame::Result>(result.Get()));
  return RefPtr<SshClient::Terminal::Result>(result.Get());
}

RefPtr<SshClient::Terminal::Result> StrellTermClientManager::Manager::OpenChannel(const RefPtr<Settings>& settings,
                                                                                  const RefPtr<Logger>& logger) {
  // The caller's logger is wrapped in a SharedLogger made for this request, which then carries it
  // in place of the manager's Log().
  RefPtr<SharedLogger> own(new SharedLogger);
  own->SetLogger(logger);
  return PostRequest(settings, own);
}

RefPtr<SshClient::Terminal::Result> StrellTermClientManager::Manager::OpenChannel(const RefPtr<Settings>& settings) {
  return PostRequest(settings, RefPtr<SharedLogger>(&Log()));
}

// --- the component ----------------------------------------------------------------------------

StrellTermClientManager::StrellTermClientManager(const RefPtr<SshClient::ActivityTracker>& tracker)
    : m_trigger(this), m_channelOpenOut(this), m_activityTracker(tracker) {
  m_core.SetManager(new Manager(&m_core));
}

StrellTermClientManager::~StrellTermClientManager() = default;

void StrellTermClientManager::Run() {
  ClientManager::RunChannelPerRequest(*this, m_core, m_trigger, m_channelOpenOut, u"StrellTermClientManager",
                                      [this](Frame::Request& request) {
                                        Channel* channel = new Channel(m_activityTracker);
                                        channel->m_settings = request.m_payload.m_settings;
                                        // The static_cast is unchecked: it holds because
                                        // PostRequest stored a SharedLogger behind the
                                        // RefCountable base. The same goes for the Result below,
                                        // so a type changed there must be changed here too.
                                        channel->m_logger = RefPtr<SharedLogger>(
                                            static_cast<SharedLogger*>(request.m_payload.m_logger.Get()));
                                        channel->m_result =
                                            RefPtr<Result>(static_cast<Result*>(request.m_result.Get()));
                                        return static_cast<StrellComponent*>(channel);
                                      });
}
