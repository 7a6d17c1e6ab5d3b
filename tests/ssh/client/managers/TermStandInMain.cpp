// A stand-in for the terminal program of a terminal session: it speaks the
// program's side of the three pipes (framed quanta on standard input,
// output and error) and records what it saw, so that the tests can check
// the session end to end. Driven by the environment it inherits:
//   KRO_TERM_LOG       file that receives one line per argument ("arg ..."),
//                      then one line per frame from the session ("trigger",
//                      "eof", "config <n>|null", "data <n>")
//   KRO_TERM_OUT       file that receives the session's data
//   KRO_TERM_INPUT     text sent as session data at the start
//   KRO_TERM_SEND_EOF  "1": a QtEof frame after the input
//   KRO_TERM_REQUEST   a request sent to the server ("name")
//   KRO_TERM_MESSAGE   a QtTerminalLog (information) on standard error
//   KRO_TERM_CONFIG    "1": asks for its console settings at the start and
//                      stores "settings-<n>" when the answer arrives
//   KRO_TERM_STDOUT_LOG "1": a QtTerminalLog on standard output, which the
//                      session does not take there
//   KRO_TERM_SINK      "1": data is only counted (for the bench)
//   KRO_TERM_SEND_BYTES number of bytes to send as data, then a QtEof
// It ends when its standard input ends, as a terminal program stays after
// the session's end of file until its pipes go.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/CodecPrimitives.h"
#include "framework/DecodeContext.h"
#include "framework/QuantumRegistry.h"
#include "framework/StrellMultiplexer.h"
#include "framework/quanta/QtBytes.h"
#include "framework/quanta/QtEof.h"
#include "framework/quanta/RegisterGenericQuanta.h"
#include "ssh/messages/QtSshChannelData.h"
#include "ssh/messages/QtSshRequest.h"
#include "ssh/messages/QtTerminalConfig.h"
#include "ssh/messages/QtTerminalConfigRequest.h"
#include "ssh/messages/QtTerminalLog.h"
#include "ssh/messages/RegisterSshQuanta.h"

namespace {

FILE* g_log = nullptr;
FILE* g_out = nullptr;

bool WriteAll(int fd, const unsigned char* p, size_t n) {
  while (n) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool Send(int fd, const RefPtr<Quantum>& q) {
  datavect<unsigned char> frame;
  if (!StrellMultiplexer::EncodeQuantum(q, frame)) return false;
  return WriteAll(fd, frame.data(), frame.size());
}

bool ReadAll(unsigned char* p, size_t n) {
  while (n) {
    const ssize_t r = read(0, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

RefPtr<QtStr> Str(const char* s) {
  std::u16string w;
  for (const char* c = s; *c; ++c) w.push_back(static_cast<unsigned char>(*c));
  return RefPtr<QtStr>(new QtStr(SeqPtr<WCHAR>(w.data(), w.size())));
}

RefPtr<QtBytes> Bytes(const void* p, size_t n) {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().resize(n);
  if (n) memcpy(b->GetWritable().p_, p, n);
  return b;
}

void SendData(const void* p, size_t n) {
  RefPtr<QtSshChannelData> d(new QtSshChannelData(RefPtrConst<QtBytes>(Bytes(p, n).Get())));
  Send(1, d);
}

}  // namespace

int main(int argc, char** argv) {
  QuantumRegistry registry;
  RegisterGenericQuanta(registry);
  RegisterSshQuanta(registry);
  const char* logPath = getenv("KRO_TERM_LOG");
  const char* outPath = getenv("KRO_TERM_OUT");
  const bool sink = getenv("KRO_TERM_SINK") && !strcmp(getenv("KRO_TERM_SINK"), "1");
  if (logPath) g_log = fopen(logPath, "w");
  if (outPath) g_out = fopen(outPath, "w");
  if (g_log) {
    for (int i = 1; i < argc; ++i) fprintf(g_log, "arg %s\n", argv[i]);
    fflush(g_log);
  }
  if (const char* m = getenv("KRO_TERM_MESSAGE")) {
    RefPtr<QtTerminalLog> log(new QtTerminalLog);
    log->m_type = TerminalLogType::Info;
    log->m_msg = Str(m);
    Send(2, log);
  }
  if (getenv("KRO_TERM_STDOUT_LOG")) {
    RefPtr<QtTerminalLog> log(new QtTerminalLog);
    log->m_type = TerminalLogType::Warning;
    log->m_msg = Str("misplaced");
    Send(1, log);
  }
  if (getenv("KRO_TERM_CONFIG")) {
    RefPtr<QtTerminalConfigRequest> r(new QtTerminalConfigRequest);
    r->m_type = TerminalConfigType::ConsoleSettings;
    Send(1, r);
  }
  if (const char* name = getenv("KRO_TERM_REQUEST")) {
    RefPtr<QtSshRequest> r(new QtSshRequest);
    r->m_name = Str(name);
    r->m_wantReply = true;
    r->m_data = RefPtrConst<QtBytes>(new QtBytes);
    Send(1, r);
  }
  if (const char* input = getenv("KRO_TERM_INPUT")) SendData(input, strlen(input));
  if (const char* n = getenv("KRO_TERM_SEND_BYTES")) {
    uint64_t left = strtoull(n, nullptr, 10);
    static unsigned char block[65536];
    for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<unsigned char>('a' + i % 26);
    if (!fork()) {
      // The sender runs beside the reader, so neither direction waits for
      // the other.
      while (left) {
        const size_t k = left < sizeof block ? left : sizeof block;
        SendData(block, k);
        left -= k;
      }
      Send(1, RefPtr<QtEof>(new QtEof));
      _exit(0);
    }
  } else if (getenv("KRO_TERM_SEND_EOF")) {
    Send(1, RefPtr<QtEof>(new QtEof));
  }

  uint64_t total = 0;
  int configs = 0;
  std::vector<unsigned char> frame;
  for (;;) {
    unsigned char head[4];
    if (!ReadAll(head, 4)) break;
    const uint32_t size = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
    if (size < 8) break;
    frame.resize(size - 4);
    if (!ReadAll(frame.data(), frame.size())) break;
    StaticDecodeContext c(frame.data(), frame.size());
    ncstring name;
    if (!DecodeString(c, name).ok) break;
    RefPtr<QuantumS> q = registry.Create(name.AsSeq());
    if (!q || !q->Decode(c).ok) break;
    if (QtSshChannelData* d = q.DynCast<QtSshChannelData>()) {
      const SeqPtr<unsigned char> b = d->m_data ? d->m_data->GetData() : SeqPtr<unsigned char>();
      total += b.size();
      if (!sink) {
        if (g_out) {
          fwrite(b.data(), 1, b.size(), g_out);
          fflush(g_out);
        }
        if (g_log) fprintf(g_log, "data %d %zu\n", static_cast<int>(d->m_type), static_cast<size_t>(b.size()));
      }
    } else if (q.DynCast<QtEof>()) {
      if (g_log) fprintf(g_log, "eof\n");
    } else if (!strcmp(name.c_str(), "QtTrigger")) {
      if (g_log) fprintf(g_log, "trigger\n");
    } else if (QtTerminalConfig* cfg = q.DynCast<QtTerminalConfig>()) {
      const QtBytes* content = cfg->m_content ? dynamic_cast<const QtBytes*>(cfg->m_content.Get()) : nullptr;
      if (g_log) {
        if (content) fprintf(g_log, "config %.*s\n", static_cast<int>(content->GetData().size()), content->GetData().data());
        else fprintf(g_log, "config null\n");
      }
      RefPtr<QtTerminalConfig> store(new QtTerminalConfig);
      store->m_type = TerminalConfigType::ConsoleSettings;
      const std::string text = "settings-" + std::to_string(++configs);
      store->m_content = RefPtrConst<QuantumS>(Bytes(text.data(), text.size()).Get());
      Send(1, store);
    } else {
      if (g_log) fprintf(g_log, "frame %s\n", name.c_str());
    }
    if (g_log) fflush(g_log);
  }
  if (g_log) {
    fprintf(g_log, "total %llu\nend\n", static_cast<unsigned long long>(total));
    fclose(g_log);
  }
  if (g_out) fclose(g_out);
  return 0;
}
