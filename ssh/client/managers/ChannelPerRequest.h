// The run loop of a client manager that opens one channel per request (the
// terminal and remote-desktop managers): after the start trigger it takes
// the queued requests one per pass, lets `make` build each request's
// channel component and hands it to the connection in a one-shot factory;
// with nothing queued it sleeps on the request event. It never returns
// normally: the controller ends it by unloading the component.
#pragma once

#include "framework/StrellCtlST.h"
#include "ssh/client/managers/ClientManagerFrame.h"
#include "ssh/messages/QtSshSendChannelOpen.h"

namespace ClientManager {

template <class Core, class Make>
[[noreturn]] void RunChannelPerRequest(StrellComponent& self, Core& core, InPort& trigger,
                                       OutPort& channelOpenOut, const char16_t* name, Make make) {
  StrellCtlST& ctl = *self.GetController();
  InPort* t = &trigger;
  ctl.WaitQuantum(&t, 1);
  // Requests made after this loop has left are refused at once.
  struct StopGuard {
    Core& core;
    ~StopGuard() { core.Stop(); }
  } stop{core};
  core.Start();
  for (;;) {
    if (auto request = core.Take()) {
      StrellComponent* channel = make(request.GetRef());
      // The channel answers the request from now on: a pending result
      // dropped with its request would complete as not accepted.
      request->m_result.Reset();
      RefPtr<Factory> factory(new Factory(OwnPtr<StrellComponent>(channel)));
      self.PutQuantum(channelOpenOut, RefPtr<QtSshSendChannelOpen>(
                                          new QtSshSendChannelOpen(RefPtr<SshLocalChannelFactory>(factory.Get()))));
      continue;
    }
    ctl.AddWaitObject(core.RequestEvent(), name, __LINE__);
    ctl.WaitInPort(nullptr, 0);
  }
}

}  // namespace ClientManager
