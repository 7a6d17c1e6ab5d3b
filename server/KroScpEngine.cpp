// The SCP engine: command line, records and replies, receiving and sending.
#include "server/KroScpEngine.h"

#include "platform/CodePage.h"

#include <algorithm>

#include "base/TextConv.h"
#include "fsproto/FsEnumNames.h"
#include "platform/LastError.h"

namespace {

using W = SeqPtr<WCHAR>;

bool IsBlank(WCHAR c) { return c == u' ' || c == u'\t'; }
// "/" is the only separator of the paths the engine builds and takes
// apart: "\\" is a character of a name, as it is to every Linux program.
bool IsSeparator(WCHAR c) { return c == u'/'; }

// Reads an unsigned number of the radix from the front of s. Reading stops
// at the first non-digit, and at max: a digit that would carry the value
// beyond max is left unread, so that the separator check that follows
// fails and a number above the field's range is refused. False when there
// is no digit at all.
bool TakeNumber(SeqPtr<char>& s, unsigned radix, uint64_t max, uint64_t& value) {
  value = 0;
  uint64_t digits = 0;
  while (!s.empty()) {
    const char c = s[0];
    if (c < '0' || c >= static_cast<char>('0' + radix)) break;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (max - d) / radix) break;
    value = value * radix + d;
    ++digits;
    s.Skip(1);
    if (value == max) break;
  }
  return digits != 0;
}

bool TakeChar(SeqPtr<char>& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.Skip(1);
  return true;
}

// The line's bytes without its record letter's line feed.
SeqPtr<char> WithoutLineFeed(const ncstring& line) {
  SeqPtr<char> s = line.AsSeq();
  if (!s.empty() && s[s.size() - 1] == '\n') s = SeqPtr<char>(s.data(), s.size() - 1);
  return s;
}

// Octal with at least four digits, as the permission fields are written.
ncwstring Octal4(uint32_t v) { return ncwstring::FromNumber(v, 8, 4); }

}  // namespace

// --- words and the command line ------------------------------------------------

bool AbstrScpServer::ScpNextToken(W& rest, ncwstring& word, bool& rawHyphen) {
  word.clear();
  rawHyphen = false;
  while (!rest.empty() && IsBlank(rest[0])) rest.Skip(1);
  if (rest.empty()) return false;
  rawHyphen = rest[0] == u'-';

  if (rest[0] == u'\'') {
    uint64_t j = 1;
    while (j < rest.size() && rest[j] != u'\'' && rest[j] != u'"') ++j;
    if (j < rest.size() && rest[j] == u'\'' && (j + 1 == rest.size() || IsBlank(rest[j + 1]))) {
      word.assign(rest.data() + 1, j - 1);
      rest.Skip(j + 1);
      return true;
    }
    // Otherwise the apostrophe is an ordinary character of the word.
  }

  for (;;) {
    uint64_t i = 0;
    while (i < rest.size() && !IsBlank(rest[i]) && rest[i] != u'"') ++i;
    word.append(rest.data(), i);
    rest.Skip(i);
    if (rest.empty() || rest[0] == u'\t') return true;
    if (rest[0] == u' ') {
      if (!word.empty() && word.back() == u'\\') {
        word.back() = u' ';
        rest.Skip(1);
        continue;
      }
      return true;
    }
    // A quote: everything up to the next quote (or the end) is literal.
    rest.Skip(1);
    uint64_t k = 0;
    while (k < rest.size() && rest[k] != u'"') ++k;
    word.append(rest.data(), k);
    rest.Skip(k);
    if (!rest.empty()) rest.Skip(1);
    if (rest.empty() || IsBlank(rest[0])) return true;
  }
}

bool AbstrScpServer::ParseCommand(W command) {
  m_sourceMode = m_recursive = m_targetIsDir = m_preserveTimesAndModes = false;
  m_files.clear();
  m_startedReads.clear();
  m_inputEnded = false;
  m_depth = 0;

  for (uint64_t i = 0; i < command.size(); ++i)
    if (command[i] == 0) {
      command = W(command.data(), i);
      break;
    }
  for (uint64_t i = 0; i < command.size(); ++i) {
    if (command[i] < 0x20 || command[i] == 0x7F) {
      LogCommandError(kControlCharacters, command);
      SendScpErrorLine("command error: Control characters detected.");
      SetExitCode(1, true);
      return false;
    }
  }

  W rest = command;
  ncwstring word;
  bool hyphen = false;
  ScpNextToken(rest, word, hyphen);  // the program's name
  bool options = true;
  while (!rest.empty()) {
    if (!ScpNextToken(rest, word, hyphen)) break;
    if (word.empty()) {
      options = false;
      continue;
    }
    if (options && hyphen) {
      // "--" ends the options, as the common clients send it before a
      // target that begins with "-".
      if (word.AsSeq().Equals(W(u"--"))) {
        options = false;
        continue;
      }
      for (uint64_t i = 1; i < word.size(); ++i) {
        switch (word[i]) {
          case u'f': m_sourceMode = true; break;
          case u'r': m_recursive = true; break;
          case u'd': m_targetIsDir = true; break;
          case u'p': m_preserveTimesAndModes = true; break;
          default: break;  // "t" and every other letter change nothing
        }
      }
      continue;
    }
    options = false;
    m_files.push_back(RefPtrConst<QtStr>(new QtStr(word)));
  }

  if (m_files.empty()) {
    LogCommandError(kFileMissing, command);
    SendScpErrorLine("command error: File parameter missing.");
    SetExitCode(1, true);
    return false;
  }
  if (!m_sourceMode && m_files.size() > 1) {
    LogCommandError(kAmbiguousTarget, command);
    SendScpErrorLine("command error: Ambiguous target file.");
    SetExitCode(1, true);
    return false;
  }
  LogCommand(command);
  return true;
}

// --- the run ---------------------------------------------------------------------

void AbstrScpServer::Run() {
  try {
    if (m_sourceMode) {
      ReadReply();  // the client's start signal; a warning changes nothing
      for (const RefPtrConst<QtStr>& f : m_files) {
        m_depth = 0;
        Source(ncwstring(f->AsSeq()));
      }
    } else {
      m_depth = 0;
      Sink(ncwstring(m_files.front()->AsSeq()));
    }
    SetExitCode(0, false);
  } catch (const RunCommandExit& e) {
    SetExitCode(1, e.force);
  }
}

// --- file data in flight (one at a time unless overridden) -----------------------

void AbstrScpServer::StartRead(uint64_t offset, uint32_t length, bool) {
  m_startedReads.emplace_back(offset, length);
}

AbstrScpServer::KroReadResult AbstrScpServer::FinishRead(bool internal) {
  const std::pair<uint64_t, uint32_t> r = m_startedReads.front();
  m_startedReads.pop_front();
  return Read(r.first, r.second, internal);
}

void AbstrScpServer::DropReads(bool) { m_startedReads.clear(); }

AbstrScpServer::KroResult AbstrScpServer::StartWrite(uint64_t offset, const RefPtr<QtBytes>& data, bool internal) {
  return Write(offset, data, internal);
}

AbstrScpServer::KroResult AbstrScpServer::FinishWrites(bool) { return KroResult(); }

// --- wire helpers ------------------------------------------------------------------

bool AbstrScpServer::FillInput(uint64_t n) {
  while (m_input.Size() < n) {
    if (m_inputEnded) return false;
    RefPtr<QtBytes> block = ReadInput();
    if (!block) {
      m_inputEnded = true;
      return false;
    }
    m_input.Append(block);
  }
  return true;
}

ncstring AbstrScpServer::ReadLine(uint64_t limit) {
  static const unsigned char kLf[] = {'\n'};
  uint64_t searched = 0;
  for (;;) {
    const uint64_t pos = m_input.Find(false, SeqPtr<unsigned char>(kLf, 1), searched);
    if (pos != BytesQueue::npos) {
      if (pos > limit) ProtocolError(kLineTooLong, "protocol error: SCP line is too long.");
      SeqPtr<unsigned char> v = m_input.Get(pos + 1);
      return ncstring(reinterpret_cast<const char*>(v.data()), v.size());
    }
    if (m_input.Size() > limit) ProtocolError(kLineTooLong, "protocol error: SCP line is too long.");
    searched = m_input.Size();
    if (!FillInput(m_input.Size() + 1)) {
      SeqPtr<unsigned char> v = m_input.Get(m_input.Size());
      return ncstring(reinterpret_cast<const char*>(v.data()), v.size());
    }
  }
}

bool AbstrScpServer::ReadReply() {
  if (!FillInput(1)) throw RunCommandExit{1, false};
  const unsigned char c = m_input.Get(1)[0];
  if (c == 0) return true;
  if (c == 1) {
    ReadLine(kLongLine);  // the warning's text is dropped
    return false;
  }
  ProtocolError(kInvalidReply, "protocol error: Invalid SCP reply.");
}

void AbstrScpServer::ProtocolError(uint32_t kind, SeqPtr<char> text) {
  LogProtocolError(kind);
  SendScpErrorLine(text);
  throw RunCommandExit{1, true};
}

void AbstrScpServer::SendAck() {
  RefPtr<QtBytes> b(new QtBytes);
  b->GetWritable().push_back(0);
  WriteOutput(b);
}

void AbstrScpServer::SendLine(SeqPtr<char> text) {
  RefPtr<QtBytes> b(new QtBytes);
  datavect<unsigned char>& out = b->GetWritable();
  out.assign(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  if (text.empty() || text[text.size() - 1] != '\n') out.push_back('\n');
  WriteOutput(b);
}

void AbstrScpServer::SendScpErrorLine(SeqPtr<char> text) {
  ncstring line("\x01scp: ");
  line.append(text);
  SendLine(line.AsSeq());
}

void AbstrScpServer::SendText(W text) {
  ncstring narrow;
  if (!WideToNarrowCp(text, GetSendCodePage(), narrow)) {
    LogResult(WinApiError(u"WideCharToMultiByte()", GetLastError()));
    SendScpErrorLine("internal error: See server logs for more info.");
    throw RunCommandExit{1, true};
  }
  SendLine(narrow.AsSeq());
}

void AbstrScpServer::SendError(W text) {
  // A newline ends the record: one inside the text (a name from a remote
  // server, say) is written as the two characters \n instead.
  ncwstring line(u"\x01scp: ");
  for (uint64_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\n')
      line.append(u"\\n");
    else
      line.push_back(text[i]);
  }
  SendText(line.AsSeq());
}

bool AbstrScpServer::SendTimes(uint64_t modifyTime, uint64_t accessTime) {
  ncwstring line(u"T");
  line += ncwstring::FromNumber(modifyTime, 10);
  line += u" 0 ";
  line += ncwstring::FromNumber(accessTime, 10);
  line += u" 0\n";
  SendText(line.AsSeq());
  return ReadReply();
}

// --- texts and paths ---------------------------------------------------------------

ncwstring AbstrScpServer::StatusText(const KroResult& r) {
  ncwstring text;
  if (r.status == 2 || r.status == 10) {
    text = u"No such file or directory.";
  } else if (r.status == 3) {
    text = u"Permission denied.";
  } else {
    text = u"Status code: ";
    text += KroStatusCodeName(r.status);
    text += u".";
  }
  if (r.message && !r.message->empty()) {
    text += u" Message: ";
    text += r.message->AsSeq();
    if (r.message->back() != u'.') text += u".";
  }
  return text;
}

ncwstring AbstrScpServer::JoinPath(W dir, W name) {
  ncwstring out(dir);
  JoinInto(out, name);
  return out;
}

void AbstrScpServer::JoinInto(ncwstring& path, W name) {
  if (path.empty() || path.AsSeq().Equals(u".")) {
    path.assign(name);
    return;
  }
  if (!IsSeparator(path.back())) path.push_back(u'/');
  path.append(name);
}

ncwstring AbstrScpServer::LastComponent(W path) {
  uint64_t end = path.size();
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  uint64_t start = end;
  while (start > 0 && !IsSeparator(path[start - 1])) --start;
  return ncwstring(path.data() + start, end - start);
}

bool AbstrScpServer::IsSafeEntryName(W name) {
  // "." and ".." would name the target itself or leave it, a "/" would
  // reach below or outside it, and U+0000 would end the name early where
  // it is handed on. Everything else, a run of three dots included, is a
  // name of its own.
  if (name.empty() || name.Equals(u".") || name.Equals(u"..")) return false;
  for (uint64_t i = 0; i < name.size(); ++i)
    if (name[i] == 0 || IsSeparator(name[i])) return false;
  return true;
}

// --- receiving ---------------------------------------------------------------------

void AbstrScpServer::Sink(const ncwstring& target) {
  if (m_depth > GetMaxDirDepth()) {
    LogPath(target.AsSeq());
    SendError((target + u": Maximum directory depth reached.").AsSeq());
    SetExitCode(1, false);
    return;
  }

  bool exists = false;
  bool isDir = false;
  if (target.AsSeq().Equals(u"/")) {
    exists = isDir = true;
  } else {
    const KroStatResult st = Stat(target.AsSeq(), 0, true);
    exists = st.Ok();
    isDir = exists && st.type == kTypeDirectory;
  }
  const bool endsWithSlash = !target.empty() && target.back() == u'/';
  if ((m_targetIsDir && m_depth == 0 && !isDir) ||
      (exists && !isDir && (m_targetIsDir || m_depth > 0 || endsWithSlash))) {
    SendError((target + u": Not a directory.").AsSeq());
    throw RunCommandExit{1, false};
  }

  SendAck();
  // The times of the latest T record of this level.
  KroSetAttrs times;

  for (;;) {
    if (!FillInput(1)) return;
    const unsigned char kind = m_input.Get(1)[0];
    if (kind == 'E') {
      ReadLine(kShortLine);
      return;
    }
    if (kind == 'T') {
      const ncstring line = ReadLine(kShortLine);
      if (line.empty() || line.back() != '\n') throw RunCommandExit{1, false};
      SeqPtr<char> s = WithoutLineFeed(line);
      uint64_t mt = 0, mus = 0, at = 0, aus = 0;
      const bool ok = TakeNumber(s, 10, ~uint64_t(0), mt) && TakeChar(s, ' ') &&
                      TakeNumber(s, 10, ~uint64_t(0), mus) && TakeChar(s, ' ') &&
                      TakeNumber(s, 10, ~uint64_t(0), at) && TakeChar(s, ' ') &&
                      TakeNumber(s, 10, ~uint64_t(0), aus) && s.empty();
      if (!ok) ProtocolError(kBadTimes, "protocol error: Error processing file time.");
      times.modifyTime = mt;
      times.accessTime = at;
      times.haveTimes = true;
      SendAck();
      continue;
    }
    if (kind != 'C' && kind != 'D') continue;  // anything else is dropped

    const ncstring line = ReadLine(kLongLine);
    if (line.empty() || line.back() != '\n') throw RunCommandExit{1, false};
    SeqPtr<char> s = WithoutLineFeed(line);
    uint64_t perm = 0;
    if (!TakeNumber(s, 8, 0xFFFFFFFFu, perm) || !TakeChar(s, ' '))
      ProtocolError(kBadPermissions, "protocol error: Error processing file permissions.");
    uint64_t size = 0;
    if (!TakeNumber(s, 10, ~uint64_t(0), size) || !TakeChar(s, ' '))
      ProtocolError(kBadSize, "protocol error: Error processing file length.");

    // A name whose bytes are not UTF-8 is refused rather than having them
    // replaced, which would make two names one.
    bool notUtf8 = false;
    if (GetRecvCodePage() == CP_UTF8) plat::Utf8ToUtf16Units(s.data(), s.size(), nullptr, &notUtf8);
    if (notUtf8) ProtocolError(kBadName, "protocol error: Invalid file name.");
    ncwstring name;
    if (!NarrowToWideCp(s, GetRecvCodePage(), name)) {
      LogResult(WinApiError(u"MultiByteToWideChar()", GetLastError()));
      SendScpErrorLine("internal error: See server logs for more info.");
      throw RunCommandExit{1, true};
    }
    if (!IsSafeEntryName(name.AsSeq())) ProtocolError(kBadName, "protocol error: Invalid file name.");
    ncwstring child(target);
    if (!endsWithSlash) child.push_back(u'/');
    child.append(name);

    const uint32_t recordMode = static_cast<uint32_t>(perm) & 07777;
    KroSetAttrs attrs = times;
    if (m_preserveTimesAndModes) {
      attrs.haveMode = true;
      attrs.mode = recordMode;
    }
    if (kind == 'D')
      SinkDirectory(target, exists, isDir, child, recordMode, attrs);
    else
      SinkFile(target, exists, isDir, child, size, recordMode, attrs);
  }
}

void AbstrScpServer::SendSetAttrsError(const ncwstring& path, const KroSetAttrs& attrs, const KroResult& r) {
  const WCHAR* what = !attrs.haveMode ? u": Error setting file time: "
                      : attrs.haveTimes ? u": Error setting file mode and time: "
                                        : u": Error setting file mode: ";
  SendError((path + what + StatusText(r)).AsSeq());
}

void AbstrScpServer::SinkDirectory(const ncwstring& target, bool exists, bool isDir, const ncwstring& child,
                                   uint32_t recordMode, const KroSetAttrs& given) {
  if (exists && !isDir) {
    SendError((target + u": Not a directory.").AsSeq());
    SetExitCode(1, false);
    return;
  }
  const ncwstring& dir = (isDir || m_depth > 0) ? child : target;
  // The limit is checked before the directory is made, and the record is
  // answered by the error line alone: the client then skips the directory
  // and the replies stay in step.
  if (m_depth + 1 > GetMaxDirDepth()) {
    LogPath(dir.AsSeq());
    SendError((dir + u": Maximum directory depth reached.").AsSeq());
    SetExitCode(1, false);
    return;
  }
  bool present = false;
  if (isDir) {
    const KroStatResult st = Stat(dir.AsSeq(), 0, true);
    present = st.Ok() && st.type == kTypeDirectory;
  }
  KroSetAttrs attrs = given;
  if (!present) {
    // The new folder is made with its owner's bits whole, so that its
    // content goes in whatever the record says; owner's bits the record
    // lacks are taken away once the content is in.
    const KroResult r = MkDir(dir.AsSeq(), (recordMode & 0777) | 0700, false);
    if (!r.Ok() && r.status != kStatusFileExists) {
      SendError((dir + u": Error making directory: " + StatusText(r)).AsSeq());
      SetExitCode(1, false);
      return;
    }
    if (r.Ok() && !attrs.haveMode && (recordMode & 0700) != 0700) {
      // What the umask left, less the owner's bits that were only lent.
      const KroStatResult st = Stat(dir.AsSeq(), kAttrPermissions, true);
      if (st.Ok() && (st.validAttrFlags & kAttrPermissions)) {
        attrs.haveMode = true;
        attrs.mode = st.permissions & recordMode & 0777;
      }
    }
  }
  ++m_depth;
  Sink(dir);
  --m_depth;
  // The mode goes on after the content is in: a folder without its
  // owner's write bit still takes its entries.
  if (attrs.Any()) {
    const KroResult r = SetStat(dir.AsSeq(), attrs, false);
    if (!r.Ok()) {
      SendSetAttrsError(dir, attrs, r);
      SetExitCode(1, false);
      return;
    }
  }
  SendAck();
}

void AbstrScpServer::SinkFile(const ncwstring& target, bool exists, bool isDir, const ncwstring& child,
                              uint64_t size, uint32_t recordMode, const KroSetAttrs& attrs) {
  const ncwstring* candidates[2] = {nullptr, nullptr};
  if (exists && !isDir) {
    candidates[0] = &target;
  } else if (isDir || (!target.empty() && target.back() == u'/')) {
    candidates[0] = &child;
  } else {
    candidates[0] = &target;
    candidates[1] = &child;
  }
  const ncwstring* opened = nullptr;
  KroResult firstFailure;
  for (const ncwstring* c : candidates) {
    if (!c) break;
    // A new file gets the record's permission bits less the umask from
    // the start; the handle writes it whatever they say.
    const KroResult r = Open(c->AsSeq(), kAccessWrite, kOpenCreateOrOpen, recordMode & 0777, false);
    if (r.Ok()) {
      opened = c;
      break;
    }
    if (c == candidates[0]) firstFailure = r;
  }
  if (!opened) {
    // The error line takes the place of the acknowledgement: the client
    // sends no data.
    SendError((*candidates[0] + u": Error opening file: " + StatusText(firstFailure)).AsSeq());
    SetExitCode(1, false);
    return;
  }

  SendAck();
  uint64_t done = 0;
  bool writeFailed = false;
  KroResult writeResult;
  while (done < size) {
    const uint64_t left = size - done;
    const uint64_t want = left < kBlock ? left : kBlock;
    if (!FillInput(want) && m_input.Size() == 0) {
      // The client went away in the middle of the data. What arrived is
      // written; the file stays open: the file system's clean-up removes
      // the part where its settings say so, and logs it.
      FinishWrites(false);
      LogIncompleteFile(opened->AsSeq(), done, size);
      throw RunCommandExit{1, false};
    }
    RefPtr<QtBytes> block = m_input.GetQtBytes(want);
    if (!block) continue;
    const uint64_t n = block->GetData().size();
    if (!writeFailed) {
      writeResult = StartWrite(done, block, false);
      writeFailed = !writeResult.Ok();
    }
    done += n;
  }
  {
    const KroResult last = FinishWrites(false);
    if (!writeFailed && !last.Ok()) {
      writeFailed = true;
      writeResult = last;
    }
  }
  if (!writeFailed) {
    // An existing file may have been longer than the data received.
    const KroResult r = FSetSize(size, false);
    if (!r.Ok()) {
      writeFailed = true;
      writeResult = r;
    }
  }

  if (writeFailed) {
    SendError((*opened + u": Error writing file: " + StatusText(writeResult)).AsSeq());
    SetExitCode(1, true);
    Close(false);
    ReadReply();
    return;
  }
  if (ReadReply() && attrs.Any()) {
    const KroResult r = FSetStat(attrs, false);
    if (!r.Ok()) {
      SendSetAttrsError(*opened, attrs, r);
      SetExitCode(1, true);
      Close(false);
      return;
    }
  }
  Close(false);
  SendAck();
}

// --- sending -----------------------------------------------------------------------

void AbstrScpServer::Source(const ncwstring& param) {
  // A client quotes a "*" or "?" of a name with "\" ("star\*"), as for the
  // shell of any SCP server: such a pair is the character itself, in the
  // pattern and in the folders before it. An unquoted one in the last
  // component makes that component a pattern.
  auto quoted = [&](uint64_t i) { return TextPattern::EscapeAt(param.AsSeq(), i); };
  auto unquoted = [&](uint64_t from, uint64_t to) {
    ncwstring out;
    for (uint64_t i = from; i < to; ++i) out.push_back(param[quoted(i) ? ++i : i]);
    return out;
  };
  uint64_t sep = ncwstring::npos;
  bool wildcard = false;
  for (uint64_t i = 0; i < param.size(); ++i) {
    if (quoted(i)) {
      ++i;
    } else if (param[i] == u'/') {
      sep = i;
      wildcard = false;
    } else if (param[i] == u'*' || param[i] == u'?') {
      wildcard = true;
    }
  }
  ncwstring path;
  m_pattern.Set(W());
  if (!wildcard) {
    path = unquoted(0, param.size());
  } else if (sep == ncwstring::npos) {
    m_pattern.Set(param.AsSeq(), true);
    path = u".";
  } else {
    m_pattern.Set(W(param.data() + sep + 1, param.size() - sep - 1), true);
    path = unquoted(0, sep == 0 ? 1 : sep);
  }
  SourcePath(path, param, m_pattern.HasPattern(), KroSeen());
}

void AbstrScpServer::SourceEntry(ncwstring& path, const KroSeen& seen) {
  if (m_depth > GetMaxDirDepth()) {
    LogPath(path.AsSeq());
    SendError((path + u": Maximum directory depth reached.").AsSeq());
    SetExitCode(1, false);
    return;
  }
  // A path no local file system takes is not followed: a remote mount may
  // list folders within folders without end.
  if (path.size() > kMaxPathBytes || plat::Utf16ToUtf8Bytes(path.data(), path.size(), nullptr) > kMaxPathBytes) {
    LogPath(path.AsSeq());
    // The client reads a message line into a buffer of its own: the line
    // names the entry by the end of its path.
    uint64_t from = path.size() - 200;
    if (path[from] >= 0xDC00 && path[from] <= 0xDFFF) ++from;  // never half a pair
    ncwstring shown(u"...");
    shown.append(W(path.data() + from, path.size() - from));
    SendError((shown + u": File name too long.").AsSeq());
    SetExitCode(1, false);
    return;
  }
  SourcePath(path, path, false, seen);
}

void AbstrScpServer::SourcePath(ncwstring& path, const ncwstring& param, bool withPattern, KroSeen seen) {
  if (!withPattern && LastComponent(path.AsSeq()).find(u'\n') != ncwstring::npos) {
    // The name goes into a C or D record, which a newline would end early
    // (the rest of the name read as records of their own).
    SendError((path + u": Invalid file name.").AsSeq());
    SetExitCode(1, false);
    return;
  }

  bool isDir = false;
  if (path.AsSeq().Equals(u"/")) {
    isDir = true;
  } else if (seen.type == kTypeRegular || seen.type == kTypeDirectory) {
    // The listing has just looked at this entry: a file or folder that is
    // no link (which would need following) is sent without asking again;
    // the open finds out if it has changed meanwhile.
    isDir = seen.type == kTypeDirectory;
  } else {
    const KroStatResult st = Stat(path.AsSeq(), kAttrSize | kAttrPermissions, true);
    isDir = st.Ok() && st.type == kTypeDirectory;
    seen.size = st.Ok() && (st.validAttrFlags & kAttrSize) ? st.size : kNoSize;
    seen.mode = st.Ok() && (st.validAttrFlags & kAttrPermissions) ? st.permissions : kNoMode;
  }
  if (withPattern && !isDir) {
    SendError((path + u": Not a directory.").AsSeq());
    SetExitCode(1, false);
    return;
  }
  if (isDir)
    SourceDirectory(path, param, withPattern, seen.mode);
  else
    SourceFile(path, seen);
}

ncwstring AbstrScpServer::ModeField(uint32_t mode, uint16_t fallback) {
  return Octal4(mode == kNoMode ? fallback : mode & kSentModeBits);
}

void AbstrScpServer::SourceFile(const ncwstring& path, const KroSeen& seen) {
  KroResult r = Open(path.AsSeq(), kAccessRead, kOpenExisting, kNoMode, false);
  if (!r.Ok()) {
    SendError((path + u": Error opening file: " + StatusText(r)).AsSeq());
    SetExitCode(1, false);
    return;
  }
  // When a listing or a look by name has just seen the file, its first
  // read goes out at once: a byte more than a file smaller than a block
  // was seen to hold, else a block. Without the times wanted, and with
  // the mode seen, a small file's read that reaches the end of the file
  // tells the file's size after the open as a status query would, and
  // brings the data along. Otherwise the status is asked for while that
  // read is in flight, and the bytes it brings are the first the client
  // gets.
  RefPtrConst<QtBytes> first;  // the file's first bytes, read before its size was known
  bool firstInFlight = false;
  uint32_t ask = 0;
  if (seen.size != kNoSize) {
    ask = seen.size < kBlock ? static_cast<uint32_t>(seen.size + 1) : kBlock;
    StartRead(0, ask, false);
    firstInFlight = true;
  }
  // Collects the first read; true when it reached the end of the file.
  auto takeFirst = [&] {
    firstInFlight = false;
    const KroReadResult rr = FinishRead(false);
    if (rr.Ok() && rr.data && rr.data->GetData().size() <= ask) {
      first = rr.data;
      return rr.endOfFile;
    }
    if (rr.status == kStatusEof) {
      first = RefPtrConst<QtBytes>(new QtBytes);
      return true;
    }
    return false;
  };
  const bool sized =
      firstInFlight && !m_preserveTimesAndModes && seen.mode != kNoMode && seen.size < kBlock && takeFirst();
  KroStatResult st;
  if (sized) {
    st.validAttrFlags = kAttrSize;
    st.size = first->GetData().size();
  } else {
    st = FStat(kAttrSize | kAttrPermissions | (m_preserveTimesAndModes ? kAttrTimes : 0), false);
  }
  if (!st.Ok() || !(st.validAttrFlags & kAttrSize)) {
    if (!st.Ok())
      SendError((path + u": Error getting file size: " + StatusText(st)).AsSeq());
    else
      SendError((path + u": Error getting file size.").AsSeq());
    SetExitCode(1, false);
    DropReads(false);
    Close(false);
    return;
  }
  if (m_preserveTimesAndModes && (st.validAttrFlags & kAttrTimes) == kAttrTimes &&
      !SendTimes(st.modifyTime, st.accessTime)) {
    DropReads(false);
    Close(false);
    return;
  }
  if (firstInFlight) takeFirst();
  const uint64_t size = st.size;
  // What the announced size holds of the bytes read ahead.
  const uint64_t ahead = first ? std::min<uint64_t>(first->GetData().size(), size) : 0;
  uint64_t offset = 0;
  uint64_t next = ahead;        // where the next read starts
  std::deque<uint32_t> asked;   // lengths of the reads in flight, oldest first
  auto startReads = [&] {
    while (next < size && asked.size() < kWindow) {
      const uint64_t left = size - next;
      const uint32_t length = static_cast<uint32_t>(left < kBlock ? left : kBlock);
      StartRead(next, length, false);
      asked.push_back(length);
      next += length;
    }
  };
  // The first reads go out before the header, so that the file system
  // works while the client answers it.
  startReads();
  // The file's own mode as the status after the open reports it, else as
  // it was seen, else the default.
  ncwstring header(u"C");
  header += ModeField(st.validAttrFlags & kAttrPermissions ? st.permissions : seen.mode, m_posixPermFile);
  header += u" ";
  header += ncwstring::FromNumber(size, 10);
  header += u" ";
  header += LastComponent(path.AsSeq());
  header += u"\n";
  SendText(header.AsSeq());
  if (!ReadReply()) {
    DropReads(false);
    Close(false);
    return;
  }

  if (ahead) {
    RefPtr<QtBytes> block(const_cast<QtBytes*>(first.Get()));
    if (first->GetData().size() > ahead) {
      RefPtr<QtBytes> cut(new QtBytes);
      cut->GetWritable().assign(first->GetData().data(), ahead);
      block = cut;
    }
    WriteOutput(block);
    offset = ahead;
  }
  KroResult failure;
  bool failed = false;
  while (offset < size) {
    startReads();
    const uint32_t want = asked.front();
    asked.pop_front();
    KroReadResult rr = FinishRead(false);
    const uint64_t got = rr.data ? rr.data->GetData().size() : 0;
    if (!rr.Ok() || got == 0) {
      // A read that brings nothing would never advance: it counts as the
      // end of the file.
      failure = rr;
      if (rr.Ok()) failure.status = kStatusEof;
      failed = true;
      DropReads(false);
      break;
    }
    RefPtr<QtBytes> block(const_cast<QtBytes*>(rr.data.Get()));
    if (got > want) {
      // More than asked for: only what the announced size still holds.
      RefPtr<QtBytes> cut(new QtBytes);
      cut->GetWritable().assign(rr.data->GetData().data(), want);
      block = cut;
    }
    WriteOutput(block);
    offset += block->GetData().size();
    if (block->GetData().size() < want) {
      // A short read: the reads in flight start behind the data sent.
      DropReads(false);
      asked.clear();
      next = offset;
    }
  }

  if (failed) {
    // The client expects the announced size: the rest is zero bytes,
    // followed by the error line in place of the acknowledgement.
    while (offset < size) {
      const uint64_t left = size - offset;
      const uint64_t n = left < kBlock ? left : kBlock;
      RefPtr<QtBytes> zeros(new QtBytes);
      zeros->GetWritable().resize(n, 0);
      WriteOutput(zeros);
      offset += n;
    }
    SendError((path + u": Error reading file: " + StatusText(failure)).AsSeq());
    SetExitCode(1, false);
    Close(false);
    ReadReply();
    return;
  }
  SendAck();
  ReadReply();
  Close(false);
}

void AbstrScpServer::SourceDirectory(ncwstring& path, const ncwstring& param, bool withPattern, uint32_t seenMode) {
  KroResult r = OpenDir(path.AsSeq(), false);
  if (!r.Ok()) {
    SendError((path + u": Error opening directory: " + StatusText(r)).AsSeq());
    SetExitCode(1, false);
    return;
  }
  // The listing is read and the directory closed before anything is sent:
  // there is only ever one open handle. Only the names are kept: an
  // entry's path is built when it is sent.
  struct Entry {
    RefPtrConst<QtStr> name;
    KroSeen seen;
  };
  std::vector<Entry> entries;
  for (;;) {
    KroReadDirResult rd = ReadDir(false);
    if (rd.status == kStatusEof) break;
    if (!rd.Ok()) {
      SendError((path + u": Error listing directory: " + StatusText(rd)).AsSeq());
      SetExitCode(1, false);
      Close(false);
      return;
    }
    for (size_t i = 0; i < rd.names.size(); ++i) {
      const RefPtrConst<QtStr>& n = rd.names[i];
      if (!n) continue;
      const W name = n->AsSeq();
      if (name.Equals(u".") || name.Equals(u"..")) continue;
      // Names match the wildcard with their letter case, as the file system
      // here tells names apart by case; the common clients also check every
      // name they receive against their own pattern and end the whole
      // transfer on one that differs in case.
      if (withPattern && m_pattern.Apply(name, SeqCmpBinary).empty()) continue;
      entries.push_back(Entry{n, KroSeen{i < rd.types.size() ? rd.types[i] : uint8_t(0),
                                         i < rd.sizes.size() ? rd.sizes[i] : kNoSize,
                                         i < rd.modes.size() ? rd.modes[i] : kNoMode}});
    }
    // An empty batch without the end flag would never end the listing.
    if (rd.endOfList || rd.names.empty()) break;
  }
  Close(false);

  if (withPattern && entries.empty()) {
    SendError((param + u": No such file or directory.").AsSeq());
    SetExitCode(1, false);
    return;
  }
  if (!withPattern) {
    // The folder's times are asked for when they are to be sent, its mode
    // when nothing has seen it yet; where the file system reports no mode
    // the default goes.
    uint32_t mode = seenMode;
    if (m_preserveTimesAndModes || mode == kNoMode) {
      const KroStatResult st =
          Stat(path.AsSeq(), kAttrPermissions | (m_preserveTimesAndModes ? kAttrTimes : 0), false);
      if (st.Ok() && (st.validAttrFlags & kAttrPermissions)) mode = st.permissions;
      if (m_preserveTimesAndModes && st.Ok() && (st.validAttrFlags & kAttrTimes) == kAttrTimes &&
          !SendTimes(st.modifyTime, st.accessTime))
        return;
    }
    ncwstring header(u"D");
    header += ModeField(mode, m_posixPermDir);
    header += u" 0 ";
    header += LastComponent(path.AsSeq());
    header += u"\n";
    SendText(header.AsSeq());
    if (!ReadReply()) return;
  }
  // Each entry's path is joined onto this folder's path in place and cut
  // back afterwards ("." and "" give way to the name and come back).
  const bool nameAlone = path.empty() || path.AsSeq().Equals(u".");
  const uint64_t keep = path.size();
  ++m_depth;
  for (const Entry& e : entries) {
    JoinInto(path, e.name->AsSeq());
    SourceEntry(path, e.seen);
    if (nameAlone)
      path.assign(keep ? W(u".") : W());
    else
      path.resize(keep);
  }
  --m_depth;
  if (!withPattern) {
    SendText(u"E\n");
    ReadReply();
  }
}
