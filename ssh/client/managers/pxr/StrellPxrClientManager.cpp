/*
 * Turns each OpenChannel call into a request and each request into a channel. Both overloads end
 * in PostRequest, which submits the settings and a logger together with a new result and returns
 * that result to the caller. Run supplies the factory that unpacks a request into a Channel, so
 * the channel completes the very object the caller holds.
 */
#include "ssh/client/managers/pxr/StrellPxrClientManager.h"

#include "ssh/client/managers/ChannelPerRequest.h"

using namespace SshClient::Pxr;

RefPtr<SshClient::Pxr::Result> StrellPxrClientManager::Manager::PostRequest(const RefPtr<Settings>& settings,
                                                                            const RefPtr<SharedLogger>& logger) {
  RefPtr<StrellPxrClientManager::Result> result(new StrellPxrClientManager::Result);
  PxrRequestPayload payload;
  payload.m_settings = settings;
  payload.m_logger = RefPtr<RefCountable>(logger.Get());
  Submit(static_cast<PxrRequestPayload&&>(payload), RefPtr<Frame::Result>(result.Get()));
  return RefPtr<SshClient::Pxr::Result>(result.Get());
}

RefPtr<SshClient::Pxr::Result> StrellPxrClientManager::Manager::OpenChannel(const RefPtr<Settings>& settings,
                                                                            const RefPtr<Logger>& logger) {
  // A logger given with the call gets a wrapper of its own, so it serves this request only.
  RefPtr<SharedLogger> own(new SharedLogger);
  own->SetLogger(logger);
  return PostRequest(settings, own);
}

RefPtr<SshClient::Pxr::Result> StrellPxrClientManager::Manager::OpenChannel(const RefPtr<Settings>& settings) {
  // Without one, the request refers to the manager's own logger object, not a copy.
  return PostRequest(settings, RefPtr<SharedLogger>(&Log()));
}

StrellPxrClientManager::StrellPxrClientManager(const RefPtr<SshClient::ActivityTracker>& tracker)
    : m_trigger(this), m_channelOpenOut(this), m_activityTracker(tracker) {
  m_core.SetManager(new Manager(&m_core));
}

StrellPxrClientManager::~StrellPxrClientManager() = default;

void StrellPxrClientManager::Run() {
  ClientManager::RunChannelPerRequest(*this, m_core, m_trigger, m_channelOpenOut, u"StrellPxrClientManager",
                                      [this](Frame::Request& request) {
                                        Channel* channel = new Channel(m_activityTracker);
                                        // The request stores logger and result as base types; the
                                        // downcasts hold because PostRequest puts in exactly these
                                        // classes.
                                        channel->m_logger = RefPtr<SharedLogger>(
                                            static_cast<SharedLogger*>(request.m_payload.m_logger.Get()));
                                        channel->m_settings = request.m_payload.m_settings;
                                        channel->m_result =
                                            RefPtr<Result>(static_cast<Result*>(request.m_result.Get()));
                                        return static_cast<StrellComponent*>(channel);
                                      });
}
