// A scripted SFTP client for the tests of the blocking client interface: a
// thread that drains a session's exchange the way the connection thread's
// SFTP client does (waits on the exchange event, takes every queued
// operation under the exchange lock, resets the event once the queue is
// empty, leaves when the stop flag is set, marks the exchange closed and
// completes whatever is left with status 7), and answers the operations it
// holds from a small in-memory server when the test lets it.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/WaitForManyObjects.h"
#include "platform/Event.h"
#include "sftp/messages/QtSftpNames.h"
#include "sftp/messages/QtSftpRealPath.h"
#include "ssh/client/SftpClientSession.h"

namespace sftptest {

using namespace SshClient::Sftp;

inline RefPtr<QtSftpStatus> StatusOf(uint32_t code, const char16_t* text = u"") {
  RefPtr<QtSftpStatus> s(new QtSftpStatus);
  s->m_statusCode = static_cast<decltype(s->m_statusCode)>(code);
  s->m_errMsgUnsanitized = RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(text)));
  s->m_langTagUnsanitized = RefPtr<QtStr>(new QtStr(u"en"));
  return s;
}

inline RefPtr<QtBytes> BytesOf(const std::string& s) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().assign(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return b;
}

inline std::string StringOf(const QtBytes* b) {
  if (!b) return std::string();
  const SeqPtr<unsigned char> d = b->GetData();
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Marks the session started, as the VERSION packet does.
inline void MarkStarted(Session& s, const char16_t* serverVersion = u"SSH-2.0-OpenSSH_9.2p1 Debian-2") {
  CsLock lock(s.GetExchange()->m_lock);
  s.GetExchange()->m_serverVersionText = RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(serverVersion)));
  s.GetExchange()->m_started = true;
}

class ScriptedSftpClient {
 public:
  // The answer to one operation: reply type and message.
  using Answer = std::function<void(Op& op, uint32_t& type, RefPtr<QuantumS>& reply)>;

  explicit ScriptedSftpClient(const RefPtr<Session::Exchange>& exchange) : m_exchange(exchange) {
    m_thread = std::thread([this] { Run(); });
  }
  ~ScriptedSftpClient() { Stop(); }

  // Ends the thread as a session's end does (stop flag and event) and
  // waits for it.
  void Stop() {
    {
      CsLock lock(m_exchange->m_lock);
      m_exchange->m_stop = true;
      SetEvent(m_exchange->m_event->Get());
    }
    Join();
  }

  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }

  // Answers held operations in this order: 0 as taken, 1 reversed, 2
  // shuffled. Set before operations are sent.
  void SetOrder(int order) { m_order = order; }
  void SetAnswer(Answer a) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_answer = std::move(a);
  }
  const RefPtr<Session::Exchange>& GetExchange() const { return m_exchange; }
  // Operations are held until this many are in hand (0: answer at once).
  void HoldUntil(size_t n) { m_holdUntil = n; }

  // Whether REALPATH goes to the answer too (else it resolves every path
  // to "/").
  bool m_realPathByAnswer = false;
  // A file the default answer serves: READ gives its bytes, WRITE stores.
  std::string m_file;
  // Offsets at which a READ gets a short answer of this many bytes (once).
  std::vector<std::pair<uint64_t, uint32_t>> m_shortReads;
  // Offsets at which a READ or WRITE is refused with status 4 (permission).
  std::vector<uint64_t> m_failAt;
  std::atomic<size_t> m_taken{0};
  std::atomic<size_t> m_wakeups{0};

  // The requests taken so far (type and message), in the order taken. The
  // operations themselves are not kept, so that the last reference to one
  // goes as it would with the real client.
  struct TakenRequest {
    uint32_t type;
    RefPtr<QuantumS> request;
  };
  std::vector<TakenRequest> Taken() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_takenOps;
  }

 private:
  void Run() {
    Session::Exchange& x = m_exchange.GetRef();
    std::vector<RefPtr<Op>> held;
    for (;;) {
      WaitUntilSignaledT(x.m_event->Get());
      ++m_wakeups;
      bool stop;
      {
        CsLock lock(x.m_lock);
        while (!x.m_queue.empty()) {
          held.push_back(x.m_queue.front());
          {
            std::lock_guard<std::mutex> g(m_mutex);
            m_takenOps.push_back(TakenRequest{x.m_queue.front()->GetRequestType(), x.m_queue.front()->GetRequest()});
          }
          x.m_queue.pop_front();
          ++m_taken;
        }
        ResetEvent(x.m_event->Get());
        stop = x.m_stop;
      }
      if (stop) break;
      if (held.size() >= m_holdUntil) {
        if (m_order == 1) std::reverse(held.begin(), held.end());
        if (m_order == 2) std::shuffle(held.begin(), held.end(), m_random);
        for (auto& op : held) Answer1(op.GetRef());
        held.clear();
      }
    }
    // The client's end: closed, and everything left fails with status 7.
    {
      CsLock lock(x.m_lock);
      x.m_closed = true;
      while (!x.m_queue.empty()) {
        held.push_back(x.m_queue.front());
        x.m_queue.pop_front();
      }
    }
    for (auto& op : held) {
      op->SetStatusReply(StatusOf(7, u"StrellSftpClient: SFTP channel has closed"));
      op->Signal();
    }
  }

  void Answer1(Op& op) {
    uint32_t type = 101;
    RefPtr<QuantumS> reply;
    Answer answer;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      answer = m_answer;
    }
    if (!m_realPathByAnswer && dynamic_cast<QtSftpRealPath*>(op.GetRequest().Get())) {
      // Every path resolves to the top of the server: a server with
      // nothing outside a mount's root.
      RefPtr<QtVectS<QtSftpName>> names(new QtVectS<QtSftpName>);
      names->Add(RefPtrConst<QtSftpName>(
          new QtSftpName(RefPtr<QtStr>(new QtStr(u"/")), RefPtr<QtSftpAttrs>(new QtSftpAttrs))));
      type = 104;
      reply = RefPtr<QuantumS>(new QtSftpNames(names, false));
    } else if (answer) {
      answer(op, type, reply);
    } else {
      Serve(op, type, reply);
    }
    op.SetReply(type, reply);
    op.Signal();
  }

  bool Fails(uint64_t offset) {
    return std::find(m_failAt.begin(), m_failAt.end(), offset) != m_failAt.end();
  }

  void Serve(Op& op, uint32_t& type, RefPtr<QuantumS>& reply) {
    if (auto* r = dynamic_cast<QtSftpRead*>(op.GetRequest().Get())) {
      if (Fails(r->m_offset)) {
        reply = RefPtr<QuantumS>(StatusOf(3, u"denied").Get());
        return;
      }
      if (r->m_offset >= m_file.size()) {
        reply = RefPtr<QuantumS>(StatusOf(1).Get());
        return;
      }
      uint64_t n = std::min<uint64_t>(r->m_length, m_file.size() - r->m_offset);
      for (auto it = m_shortReads.begin(); it != m_shortReads.end(); ++it) {
        if (it->first == r->m_offset) {
          n = std::min<uint64_t>(n, it->second);
          m_shortReads.erase(it);
          break;
        }
      }
      type = 103;
      reply = RefPtr<QuantumS>(new QtSftpData(BytesOf(m_file.substr(r->m_offset, n)), false));
      return;
    }
    if (auto* w = dynamic_cast<QtSftpWrite*>(op.GetRequest().Get())) {
      if (Fails(w->m_offset)) {
        reply = RefPtr<QuantumS>(StatusOf(3, u"denied").Get());
        return;
      }
      const std::string d = StringOf(w->m_data.Get());
      std::lock_guard<std::mutex> g(m_mutex);
      if (m_file.size() < w->m_offset + d.size()) m_file.resize(w->m_offset + d.size());
      m_file.replace(w->m_offset, d.size(), d);
      reply = RefPtr<QuantumS>(StatusOf(0).Get());
      return;
    }
    if (auto* o = dynamic_cast<QtSftpOpen*>(op.GetRequest().Get())) {
      type = 102;
      reply = RefPtr<QuantumS>(new QtSftpHandle(BytesOf("h:" + std::string(o->m_fileName->size(), 'x'))));
      return;
    }
    reply = RefPtr<QuantumS>(StatusOf(0).Get());
  }

  RefPtr<Session::Exchange> m_exchange;
  std::thread m_thread;
  std::mutex m_mutex;
  Answer m_answer;
  std::vector<TakenRequest> m_takenOps;
  std::atomic<int> m_order{0};
  std::atomic<size_t> m_holdUntil{0};
  std::mt19937 m_random{12345};
};

}  // namespace sftptest
