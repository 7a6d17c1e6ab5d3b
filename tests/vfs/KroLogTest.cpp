// The operation log record: head, fixed texts, request descriptions, field
// setters, settings text, result groups, transfer-end and listing-end
// records, and the encoding that travels in QtKroLog.
#include <gtest/gtest.h>

#include "fsproto/QtKroClose.h"
#include "fsproto/QtKroEvAuxError.h"
#include "fsproto/QtKroEvAuxNr.h"
#include "fsproto/QtKroRead.h"
#include "fsproto/QtKroRename.h"
#include "fsproto/QtKroStat.h"
#include "fsproto/QtKroWrite.h"
#include "platform/Time.h"
#include "sftp/messages/QtSftpStatus.h"
#include "tests/vfs/VfsTestUtil.h"
#include "link/KroLogEvents.h"
#include "vfs/KroLog.h"
#include "vfs/KroLogPort.h"
#include "vfs/KroStatus.h"
#include "vfs/StrellKro.h"

using namespace vfstest;

namespace {

// A component with fixed names, as a provider or the root would have.
class NamedKro : public StrellKro {
 public:
  // Either path may be null. The record's head then leaves that item out, while an empty text
  // still gives an item with nothing after the "=".
  NamedKro(RefPtrConst<QtStr> module, RefPtrConst<QtStr> mount, RefPtrConst<QtStr> root)
      : m_module(std::move(module)), m_mount(std::move(mount)), m_root(std::move(root)) {}
  RefPtrConst<QtStr> GetModuleName() const override { return m_module; }
  RefPtrConst<QtStr> GetMountPath() const override { return m_mount; }
  RefPtrConst<QtStr> GetRootPath() const override { return m_root; }

 private:
  RefPtrConst<QtStr> m_module, m_mount, m_root;
};

// One shared component for the tests that don't care about its names. It is made on first use and
// never deleted, so records may refer to it until the process ends. Its root path is empty rather
// than null, so full heads made from it show "rootPath=".
NamedKro& Provider() {
  static NamedKro* p = new NamedKro(Str(u"StrellKroWin"), Str(u"/data"), SharedEmptyText());
  return *p;
}

// Takes over the raw content pointer at once, so callers pass a fresh `new` object and must not
// delete it or wrap it a second time.
RefPtr<QtKroRequest> Req(KroRequestType t, QuantumS* content) {
  return RefPtr<QtKroRequest>(new QtKroRequest(9, t, RefPtr<QuantumS>(content), nullptr, nullptr, false));
}

TEST(KroLog, FixedTexts) {
  struct Case {
    uint32_t code;
    const char16_t* text;
  } cases[] = {
      {20614, u"Opening file in progress."},
      {20200, u"File could not be opened."},
      {46000, u"Unrecognized operation completed."},
      {25650, u"Setting file status in progress"},
      {24601, u"Retriving file status in progress."},
      {10200, u"Unrecognized operation could not be completed."},
      {11000, u"Module initialized."},
      {90000, u"File transfer ended."},
      {92600, u"SSH connection details. May attempt to reconnect."},
  };
  // The comparison is exact, punctuation included, and the code is printed on failure because all
  // the cases share this one line.
  for (const Case& c : cases) EXPECT_EQ(U(KroLogFixedText(c.code)), c.text) << c.code;

  // A request type maps to a base code, and the outcome is added to it. A success keeps the base,
  // as Close does with 21000 below, and a failure adds 200, as Rename does with 32200.
  EXPECT_EQ(KroLogCodeOfRequest(static_cast<uint32_t>(KroRequestType::FStatvfs)), 45000u);
  EXPECT_EQ(KroLogCodeOfRequest(static_cast<uint32_t>(KroRequestType::HomeDir)), 10000u);
  EXPECT_EQ(U(KroOperationText(2002)), u"Hashing file");
  // A number without an operation text of its own gets the general text instead of null or an
  // exception.
  EXPECT_EQ(U(KroOperationText(2004)), u"Unrecognized operation");
}

TEST(KroLog, HeadOfRootAndProvider) {
  NamedKro root(Str(u"StrellKroRoot"), nullptr, nullptr);
  // The root was built with null mount and root paths, so its head goes straight from moduleName
  // to the code.
  EXPECT_EQ(Render(KroLog(root, 21000)), "[kro]/0x08; moduleName=StrellKroRoot; code#21000; desc=File closed.");
  // A text given by the caller replaces the fixed one. The flag belongs to the desc item alone,
  // which is why "/0x04" follows the text and not the code.
  EXPECT_EQ(Render(KroLog(Provider(), 20201, u"Line one\nline two", KroLog::kMultiLine)),
            "[kro]/0x08; moduleName=StrellKroWin; mountPath=/data; rootPath=; code#20201; "
            "desc=Line one\nline two/0x04");
  // 256 is the first value that needs a ninth bit. The constructor refuses such flags instead of
  // cutting them down to 0.
  EXPECT_THROW(KroLog(Provider(), 1, u"x", 256), std::exception);

  // The root's record gets the serving provider's names under "handler".
  KroLog log(root, 20200);
  // A group is only a heading item: what is added after it belongs to it until the next heading.
  // AddHandler() must therefore come before the names, or they would read as part of the group
  // before.
  log.AddHandler().AddModuleName(u"StrellKroWin").AddMountPath(u"/data");
  EXPECT_EQ(RenderBody(log), "[handler]; moduleName=StrellKroWin; mountPath=/data");
}

TEST(KroLog, RequestRecords) {
  RefPtr<QtKroRequest> rename = Req(KroRequestType::Rename, new QtKroRename(Str(u"/a"), Str(u"/b"), 1, {}));
  // The paths are extracted first and passed in beside the request. The failure's status ends the
  // parameters group, and 2 is written by name as NoSuchFile.
  OwnPtr<KroLog> f = KroLog::ForRequestFailure(Provider(), ExtractRequestPaths(rename.GetRef()), rename.GetRef(), 2);
  EXPECT_EQ(f->Code(), 32200u);
  EXPECT_EQ(RenderBody(*f), "[parameters]; oldPath=/a; newPath=/b; renFlags=Overwrite; statusCode=NoSuchFile");

  RefPtr<QtKroRequest> close = Req(KroRequestType::Close, new QtKroClose(new QtBytes));
  // Starts as true so that the check after the call proves that it was cleared. The read below
  // then reuses the cleared variable to prove the opposite.
  bool params = true;
  OwnPtr<KroLog> s =
      KroLog::ForRequestSuccess(Provider(), ExtractRequestPaths(close.GetRef()), close.GetRef(), 0, &params);
  EXPECT_FALSE(params);
  EXPECT_EQ(s->Code(), 21000u);
  // A close has no path, offset or length to show, so not even an empty parameters heading is
  // written.
  EXPECT_EQ(RenderBody(*s), "");

  RefPtr<QtKroRequest> read = Req(KroRequestType::Read, new QtKroRead(new QtBytes, ~uint64_t(0), 4096));
  OwnPtr<KroLog> r = KroLog::ForRequestSuccess(Provider(), {}, read.GetRef(), 0, &params);
  EXPECT_TRUE(params);
  // The all-ones offset gets the hex flag 0x10 on its item, while the ordinary offset 5 of the
  // write below stays without it. Render() prints the number in decimal either way and shows the
  // flag after the slash.
  EXPECT_EQ(RenderBody(*r), "[parameters]; offset#18446744073709551615/0x10; length#4096");

  RefPtr<QtBytes> data(new QtBytes);
  data->GetWritable().resize(10);
  RefPtr<QtKroRequest> write = Req(KroRequestType::Write, new QtKroWrite(new QtBytes, 5, data));
  // The two items are offset and length. The parameters heading and the status code in the record
  // below are not part of this count.
  EXPECT_EQ(KroLog::CountRequestItems(write.GetRef()), 2u);
  // The record gives the size of the data, 10, and not its bytes. Status 99 has no name, so it
  // appears as a number, with "#" in place of "=".
  EXPECT_EQ(RenderBody(*KroLog::ForRequestFailure(Provider(), {}, write.GetRef(), 99)),
            "[parameters]; offset#5; length#10; statusCode#99");
}

TEST(KroLog, FieldSetters) {
  KroLog log(Provider(), 25000);
  // Skips the head, whose number of items depends on the component's names, so that the expected
  // text holds only what is added below.
  const uint64_t start = log.Count();
  // The same setter is called several times on purpose, since each call appends another item and
  // none replaces an earlier one. In the flag setters, bits without a name are kept as one hex
  // rest: 0x4001 is Size (0x1) plus 0x4000. The value 0 still makes an item, with an empty value.
  log.AddParameters()
      .AddPath(u"/p")
      .AddOldPath(u"/o")
      .AddNewPath(u"/n")
      .AddDirectoryType(u"Junction")
      .AddOverwrite(true)
      .AddAttrs(0)
      .AddAttrs(0x4001)
      .AddAttrs(0x80000000u)
      .AddAttrsReturned(0x25)
      .AddDesiredAccess(0x1 | 0x8 | 0x80 | 0x20000 | 0x100000)
      .AddOpenFlags(0x2)
      .AddOpenFlags(0x808)
      .AddOpenFlags(0x1A)
      .AddOpenFlags(0x20003)
      .AddOpenFlags(0x45)
      .AddRenFlags(0x9)
      .AddRenFlags(0x8)
      .AddResultText(SeqPtr<WCHAR>());
  // The low three bits of the open flags are one number and not separate flags: 0 is CreateNew, 2
  // OpenExisting, 3 OpenOrCreate. So 0x1A is 2 + 0x8 + 0x10, which reads OpenExisting, Append,
  // AppendAtomic. In 0x45 the low part is 5, which has no name and is written as 0x5, followed by
  // BlockRead for 0x40. A null result text leaves out the message item but still opens the result
  // group.
  EXPECT_EQ(Render(log, start),
            "[parameters]; path=/p; oldPath=/o; newPath=/n; directoryType=Junction; overwrite?1; attrs=; "
            "attrs=Size,0x4000; attrs=Extended; attrsReturned=Size,Permissions,ModifyTime; "
            "desiredAccess=Read,ReadNamedAttrs,ReadAttrs,ReadAcl,Synchronize; openFlags=OpenExisting; "
            "openFlags=CreateNew,Append,DeleteOnClose; openFlags=OpenExisting,Append,AppendAtomic; "
            "openFlags=OpenOrCreate,0x20000; openFlags=0x5,BlockRead; renFlags=Overwrite,0x8; renFlags=0x8; [result]; "
            "type=Exception");

  KroLog named(Provider(), 1);
  const uint64_t n0 = named.Count();
  // Known values are written as names and unknown ones as numbers. Only the unknown file type also
  // carries the hex flag; the unknown control byte 9 does not.
  named.AddFileType(2).AddFileType(77).AddControlByte(3).AddControlByte(9).AddStatusCode(23).AddRequestType(20);
  EXPECT_EQ(Render(named, n0),
            "fileType=Directory; fileType#77/0x10; controlByte=StatAlways; controlByte#9; statusCode=InvalidParameter; "
            "requestType#20");
}

TEST(KroLog, LackedPermissions) {
  // Each argument tells whether a permission is held, in the order list, read existing, write
  // existing, delete existing, new. The text names those passed as false.
  EXPECT_EQ(U(DescribeLackedPermissions(true, true, true, true, true).AsSeq()), u"none permissions");
  EXPECT_EQ(U(DescribeLackedPermissions(true, false, true, true, true).AsSeq()), u"read existing permission");
  // Two names are joined by "and" alone, while three or more take commas with one before the
  // "and". The noun is singular only for a single permission.
  EXPECT_EQ(U(DescribeLackedPermissions(true, false, true, false, true).AsSeq()),
            u"read existing and delete existing permissions");
  EXPECT_EQ(U(DescribeLackedPermissions(true, false, true, false, false).AsSeq()),
            u"read existing, delete existing, and read/write/delete new permissions");
  EXPECT_EQ(U(DescribeLackedPermissions(false, false, false, false, false).AsSeq()),
            u"list, read existing, write existing, delete existing, and read/write/delete new permissions");
}

// A null value and an empty one differ in the settings text: "Ssh" below has null and gets no "=",
// while "RootPath" has an empty text and gets "RootPath=".
RefPtr<QtNameValueTree> Node(const char16_t* name, const char16_t* value,
                             std::initializer_list<RefPtr<QtNameValueTree>> children = {}) {
  // Stays null for a leaf, so a node without children has no list at all instead of an empty one.
  RefPtr<QtVectS<QtNameValueTree>> nested;
  if (children.size()) {
    nested = new QtVectS<QtNameValueTree>;
    for (const RefPtr<QtNameValueTree>& c : children) nested->Add(RefPtrConst<QtNameValueTree>(c));
  }
  return RefPtr<QtNameValueTree>(new QtNameValueTree(Str(name), value ? Str(value) : nullptr, nested));
}

TEST(KroLog, SettingsTextHidesSecrets) {
  RefPtr<QtNameValueTree> tree =
      Node(u"Provider", u"StrellKroWin",
           {Node(u"MountPath", u"/data"), Node(u"RootPath", u""),
            Node(u"Ssh", nullptr,
                 {Node(u"Password", u"hunter22"), Node(u"KeyBlob", u"QUJDRA=="), Node(u"ProxyPassword", u"pw"),
                  Node(u"HostKeyBlob", u"AAAA"), Node(u"Passphrase", u"")})});
  KroLog log(Provider(), 11200);
  log.AddSettings(tree.Get());
  // The whole tree becomes one item, the last in the record. It needs the multi-line flag because
  // its text has a line for each node, indented by two spaces per level.
  const ServiceLog::Item& it = log.At(log.Count() - 1);
  EXPECT_EQ(it.flags, KroLog::kMultiLine);
  // A secret is replaced by its length, so "pw" becomes <2 characters>. The empty passphrase has
  // nothing to hide and stays empty.
  EXPECT_EQ(U(it.Text()),
            u"Provider=StrellKroWin\n"
            u"  MountPath=/data\n"
            u"  RootPath=\n"
            u"  Ssh\n"
            u"    Password=<8 characters>\n"
            u"    KeyBlob=<8 characters>\n"
            u"    ProxyPassword=<2 characters>\n"
            // right after a secret's: its line may continue the secret
            u"    HostKeyBlob=<4 characters>\n"
            u"    Passphrase=");
}

TEST(KroLog, PluginRecord) {
  // The first number of an item is its type: 0 a heading, 3 a number, 5 a yes/no value, 6 a text
  // whose address is carried in the 64-bit value. The record leaves out the item of the unknown
  // type 9 and goes on with the rest. For type 5, 0x100 has a low byte of 0 and so gives "ok?0".
  const KroPluginLogItem items[] = {
      {0, 0, u"parameters", 0}, {6, 0, u"path", reinterpret_cast<uint64_t>(u"/x")},
      {5, 0, u"ok", 0x100},  // only the low byte counts
      {3, 0x10, u"n", 7},       {9, 0, u"skipped", 0},
  };
  const KroPluginLog plugin{5, nullptr, 5, items};
  OwnPtr<KroLog> log = KroLog::FromPluginLog(Str(u"store.dll"), Str(u"/p"), nullptr, plugin, 23000);
  // The plugin's small code 5 is added to the base of the operation: 23000 + 5. With no text from
  // the plugin, the description is the fixed one for that code.
  EXPECT_EQ(log->Code(), 23005u);
  // Flag 0x01 is added to each item that came from the plugin and to none of the head. It is
  // combined with the plugin's own flags, so 0x10 becomes 0x11.
  EXPECT_EQ(Render(*log),
            "[kro]/0x08; moduleName=store.dll; mountPath=/p; code#23005; desc=File written.; "
            "[parameters]/0x01; path=/x/0x01; ok?0/0x01; n#7/0x11");
  // Here the code 31000 is taken as it is and not added to the base 11000, and the plugin's own
  // text is used. The null names leave their items out of the head.
  const KroPluginLog big{31000, u"Own text.", 0, nullptr};
  EXPECT_EQ(Render(*KroLog::FromPluginLog(nullptr, nullptr, nullptr, big, 11000)),
            "[kro]/0x08; code#31000; desc=Own text.");
}

TEST(KroLog, ResultGroups) {
  KroLog log(Provider(), 24200);
  const uint64_t start = log.Count();
  // Both add an exception group with a message. A status without a message of its own, such as 77,
  // gets the general one.
  log.AddResult(2).AddResult(77);
  log.AddKroStatus(KroStatusWithText(11, SeqPtr<WCHAR>()).GetRef());
  // The line break, "\r\n", becomes a single space in the record, so the message stays on one
  // line.
  log.AddKroStatus(KroStatusWithText(3, u"no\r\nway").GetRef());
  QtSftpStatus s4, s2;
  s4.m_statusCode = 4;
  s4.m_errMsgUnsanitized = Str(u"failed");
  // The error message stays unset here, and so the second SFTP group has no message item.
  s2.m_statusCode = 2;
  log.AddSftpStatus(s4).AddSftpStatus(s2);
  QtKroEvAuxInfo afs, unknownAfs, win, other;
  afs.m_type = KroEvAuxInfo::AfsError;
  RefPtr<QtKroEvAuxNr> nr(new QtKroEvAuxNr);
  nr->m_nr = 201300;
  afs.m_content = nr;
  // A warning type gives the same "Afs" group as the error type. Its number 201350 has no name, so
  // it is written as a number with the hex flag.
  unknownAfs.m_type = KroEvAuxInfo::FailedAfsSetStatWarning;
  RefPtr<QtKroEvAuxNr> nr2(new QtKroEvAuxNr);
  nr2->m_nr = 201350;
  unknownAfs.m_content = nr2;
  win.m_type = KroEvAuxInfo::WinApiError;
  RefPtr<QtKroEvAuxError> err(new QtKroEvAuxError);
  err->m_operation = Str(u"CreateFileW");
  err->m_code = 5;
  win.m_content = err;
  // This type describes no error, so adding it leaves the record as it was: no group for it
  // appears in the expected text.
  other.m_type = KroEvAuxInfo::FileSize;
  log.AddEvAuxInfo(afs).AddEvAuxInfo(unknownAfs).AddEvAuxInfo(other);
  EXPECT_EQ(Render(log, start),
            "[result]; type=Exception; message=The file does not exist.; "
            "[result]; type=Exception; message=The requested operation could not be completed successfully.; "
            "[result]; type=Kro; code=FileAlreadyExists; "
            "[result]; type=Kro; code=PermissionDenied; message=no way; "
            "[result]; type=Sftp; code=OpUnsuccessful; message=failed; "
            "[result]; type=Sftp; code=NoSuchFile; "
            "[result]; type=Afs; code=NameExists; "
            "[result]; type=Afs; code#201350/0x10");
  const uint64_t before = log.Count();
  log.AddEvAuxInfo(win);
  // Item `before` is the result heading, so the type is one after it and the operation two after
  // it.
  EXPECT_EQ(N(log.At(before + 1).Text()), "WinApi");
  EXPECT_EQ(N(log.At(before + 2).Text()), "CreateFileW");

  QtKroEvAuxInfo broken;
  broken.m_type = KroEvAuxInfo::WinApiError;
  broken.m_content = RefPtr<QtKroEvAuxError>(new QtKroEvAuxError);
  // The error content was built without an operation. The call throws instead of writing a group
  // that lacks it.
  EXPECT_THROW(log.AddEvAuxInfo(broken), std::exception);
}

// The value of the first item with the name, rendered.
std::string Item(const KroLog& log, const char16_t* name) {
  // Render() starts at the item and runs to the end of the record, so the text is cut at the first
  // ";". For the last item there is no ";" and the whole rest is taken. A value that holds a ";"
  // itself would come back shortened.
  const uint64_t i = log.FindItem(name);
  return i == ServiceLog::kNotFound ? "<none>" : Render(log, i).substr(0, Render(log, i).find(';'));
}

uint64_t NowMinusMs(uint64_t ms) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // FILETIME counts units of 100 ns, 10000 to the millisecond, so 2000 ms takes off 20,000,000.
  return FileTimeToU64(ft) - ms * 10000;
}

TEST(KroLog, TransferEnd) {
  {
    // Written only, appended, within 100 ms: no read items, no speed.
    TransferStats s;
    // The all-ones offset stands for an append, whose place in the file is not known. The record
    // shows it as "Eof" and not as a number.
    TransferStats::AddRange(s.m_write, ~uint64_t(0), 1000);
    s.m_finalSize = 1000;
    s.m_intendedSize = 1000;
    OwnPtr<KroLog> log = KroLog::ForTransferEnd(Provider(), u"/f", s, 1);
    EXPECT_EQ(log->Code(), 90000u);
    EXPECT_EQ(Item(*log, u"readRangeOffset"), "<none>");
    EXPECT_EQ(Item(*log, u"writeSpeed"), "<none>");
    EXPECT_EQ(Item(*log, u"writeRangeOffset"), "writeRangeOffset=Eof");
    EXPECT_EQ(Item(*log, u"maxSizeWrites"), "<none>");
    // The size is replaced by the word because it equals the final size, 1000. The next block,
    // where it is 5, gets the number.
    EXPECT_EQ(Item(*log, u"intendedSize"), "intendedSize=Equal");
    EXPECT_EQ(Item(*log, u"startSize"), "<none>");
    EXPECT_EQ(Item(*log, u"endedBy"), "endedBy=Client");
  }
  {
    // 1000 reads: 853 of the largest size make 85.3 % of the bytes.
    TransferStats s;
    // Moves the start two seconds back, so that the transfer lasts long enough to have a speed
    // without the test having to wait.
    s.m_startTime = NowMinusMs(2000);
    // Each read starts where the last one ended, so they merge into one range from 0 with a length
    // of 853000.
    for (int i = 0; i < 853; ++i) TransferStats::AddRange(s.m_read, uint64_t(i) * 1000, 1000);
    // Leaves a gap after the first range, so it is counted apart from it. With the single byte
    // below, the total is 853000 + 146999 + 1 = 1000000.
    TransferStats::AddRange(s.m_read, 5000000, 147000 - 1);
    TransferStats::AddRange(s.m_read, 6000000, 1);
    // Adding the read of 146999 bytes would have made that the largest size. Set back by hand, the
    // share is 853 * 1000 / 1000000 = 85.3 %. These two lines must stay after the AddRange()
    // calls.
    s.m_read.maxLength = 1000;  // keep 1000 the largest size for the share
    s.m_read.maxLengthCount = 853;
    s.m_noBuffering = true;
    // Set together with m_noBuffering to show that the record then names only noBuffering and
    // leaves this one out.
    s.m_bufIoBridge = true;
    s.m_finErrorCode = 112;
    s.m_finErrorOperation = u"WriteFile";
    s.m_intendedSize = 5;
    OwnPtr<KroLog> log = KroLog::ForTransferEnd(Provider(), u"/f", s, 2);
    EXPECT_EQ(Item(*log, u"bytesRead"), "bytesRead#1000000");
    EXPECT_NE(Item(*log, u"readSpeed"), "<none>");
    EXPECT_EQ(Item(*log, u"readRangeOffset"), "readRangeOffset#0");
    EXPECT_EQ(Item(*log, u"readRangeLength"), "readRangeLength#853000");
    EXPECT_EQ(Item(*log, u"maxSizeReads"), "maxSizeReads=85.3%");
    EXPECT_EQ(Item(*log, u"noBuffering"), "noBuffering?1");
    EXPECT_EQ(Item(*log, u"bufIoBridge"), "<none>");
    EXPECT_NE(Item(*log, u"finError").find("WriteFile"), std::string::npos);
    EXPECT_EQ(Item(*log, u"intendedSize"), "intendedSize#5");
    EXPECT_EQ(Item(*log, u"endedBy"), "endedBy=Cleanup");
    EXPECT_EQ(Item(*log, u"writeRangeOffset"), "<none>");
  }
  {
    // All reads of the largest size: no share item.
    TransferStats s;
    // Four reads of 10 bytes, all of them of the largest size, would make a share of 100 %, which
    // tells nothing and is left out.
    for (int i = 0; i < 4; ++i) TransferStats::AddRange(s.m_read, uint64_t(i) * 10, 10);
    EXPECT_EQ(Item(*KroLog::ForTransferEnd(Provider(), u"/f", s, 1), u"maxSizeReads"), "<none>");
  }
  DirListStats d;
  d.AddEntries(12);
  EXPECT_EQ(Item(*KroLog::ForListingEnd(Provider(), u"/d", d), u"entriesCount"), "entriesCount#12");
}

TEST(KroLog, QuantumCarriesTheEncoding) {
  KroLog log(Provider(), 20000);
  // The large number and the flag are there to show that values and flags survive the encoding,
  // along with texts and headings.
  log.AddParameters().AddPath(u"/a").AddOffset(~uint64_t(0), KroLog::kHexNumber);
  RefPtr<QtKroLog> q = log.MakeQuantum(true);
  EXPECT_EQ(static_cast<uint32_t>(q->m_code), 20000u);
  EXPECT_TRUE(q->m_internal);
  // Reading the encoded bytes back must give the same text as the record itself, head included.
  // This alone would not notice a change made to the writer and the reader alike; the fixed bytes
  // in the next test do.
  EXPECT_EQ(RenderEncoded(q->m_data->GetData()), Render(log));
}

// The bytes of the records every STAT makes, as the root and the provider
// build them: the root's paths record, the provider's success and failure.
TEST(KroLog, EncodingOfTheRecordsOfAStat) {
  NamedKro root(Str(u"StrellKroRoot"), nullptr, nullptr);
  // The root path holds a character outside ASCII, so the expected bytes also fix how such text is
  // encoded.
  NamedKro provider(Str(u"StrellKroWin"), Str(u"/"), Str(u"C:\\srv\\d\u00e9mo"));
  KroLog paths(root, 24904, u"Retrieving file status: paths processed.", 0, 6);
  paths.AddParameters();
  paths.AddStr(u"pathRaw", u"f0", 0);
  paths.AddPath(u"/f0");
  paths.AddHandler().AddModuleName(u"StrellKroWin").AddMountPath(u"/");
  KroLog done(provider, 24000, 12);
  done.AddParameters().AddPath(u"C:\\srv\\d\u00e9mo\\f0").AddHow(u"NoFollow").AddAttrs(0x8000000D);
  done.AddAttrsReturned(0x1E9).AddFileType(1);
  KroLog failed(provider, 24200, 10);
  failed.AddParameters().AddPath(u"C:\\srv\\x").AddAttrs(0).AddStatusCode(2);
  failed.AddResultError(WinApiError(u"CreateFileW()", 2));
  // The records are held by pointer, so they must outlive this table. A changed text, flag, name
  // or order of items changes the bytes, and the expected strings must then be changed with it.
  const std::pair<const KroLog*, const char*> cases[] = {
      {&paths,
       "05e471ce0000000a0800000000066b0072006f000006000000146d006f00640075006c0065004e0061006d0065000000001a53007400"
       "720065006c006c004b0072006f0052006f006f00740000030000000863006f0064006500000000000000614800060000000864006500"
       "7300630000000050520065007400720069006500760069006e0067002000660069006c00650020007300740061007400750073003a00"
       "2000700061007400680073002000700072006f006300650073007300650064002e0000000000001470006100720061006d0065007400"
       "65007200730000060000000e700061007400680052006100770000000004660030000006000000087000610074006800000000062f00"
       "6600300000000000000e680061006e0064006c00650072000006000000146d006f00640075006c0065004e0061006d00650000000018"
       "53007400720065006c006c004b0072006f00570069006e000006000000126d006f0075006e0074005000610074006800000000022f00"},
      {&done,
       "05e471ce0000000c0800000000066b0072006f000006000000146d006f00640075006c0065004e0061006d0065000000001853007400"
       "720065006c006c004b0072006f00570069006e000006000000126d006f0075006e0074005000610074006800000000022f0000060000"
       "001072006f006f00740050006100740068000000001643003a005c007300720076005c006400e9006d006f0000030000000863006f00"
       "640065000000000000005dc000060000000864006500730063000000002c460069006c00650020007300740061007400750073002000"
       "7200650074007200690065007600650064002e0000000000001470006100720061006d00650074006500720073000006000000087000"
       "6100740068000000001c43003a005c007300720076005c006400e9006d006f005c006600300000060000000668006f00770000000010"
       "4e006f0046006f006c006c006f00770000060000000a6100740074007200730000000048530069007a0065002c005000650072006d00"
       "69007300730069006f006e0073002c00410063006300650073007300540069006d0065002c0045007800740065006e00640065006400"
       "00060000001a61007400740072007300520065007400750072006e006500640000000068530069007a0065002c004100630063006500"
       "73007300540069006d0065002c004d006f006400690066007900540069006d0065002c00410063006c002c004f0077006e0065007200"
       "470072006f00750070002c005300750062007300650063006f006e0064007300000600000010660069006c0065005400790070006500"
       "0000000e52006500670075006c0061007200"},
      {&failed,
       "05e471ce0000000f0800000000066b0072006f000006000000146d006f00640075006c0065004e0061006d0065000000001853007400"
       "720065006c006c004b0072006f00570069006e000006000000126d006f0075006e0074005000610074006800000000022f0000060000"
       "001072006f006f00740050006100740068000000001643003a005c007300720076005c006400e9006d006f0000030000000863006f00"
       "640065000000000000005e88000600000008640065007300630000000046460069006c00650020007300740061007400750073002000"
       "63006f0075006c00640020006e006f00740020006200650020007200650074007200690065007600650064002e000000000000147000"
       "6100720061006d006500740065007200730000060000000870006100740068000000001043003a005c007300720076005c0078000006"
       "0000000a610074007400720073000000000000060000001473007400610074007500730043006f0064006500000000144e006f005300"
       "750063006800460069006c00650000000000000c72006500730075006c00740000060000000874007900700065000000000c57006900"
       "6e004100700069000006000000126f007000650072006100740069006f006e000000001a430072006500610074006500460069006c00"
       "650057002800290000030000000863006f0064006500000000000000000200060000000e6d0065007300730061006700650000000054"
       "5400680065002000730079007300740065006d002000630061006e006e006f0074002000660069006e00640020007400680065002000"
       "660069006c00650020007300700065006300690066006900650064002e00"},
  };
  for (const auto& c : cases) {
    datavect<unsigned char> v;
    c.first->Encode(v);
    EXPECT_EQ(Hex(SeqPtr<unsigned char>(v.data(), v.size())), c.second) << c.first->Code();
    // The record reaches its bytes by two ways, Encode() and MakeQuantum(), and both must give the
    // same ones.
    EXPECT_EQ(Hex(c.first->MakeQuantum(false)->m_data->GetData()), c.second) << c.first->Code();
  }
}

}  // namespace

// A failed lookup whose status says the name is not there is known as one
// from the record's items, as built and as encoded, and is then kept only
// with every operation; any other failure, or a missing name reported by
// another operation, is not.
TEST(KroLog, LookupThatFindsNothingIsKnownByItsStatus) {
  RefPtr<QtKroRequest> stat = Req(KroRequestType::Stat, new QtKroStat(Str(u"/missing"), 0, true));
  // The control case: its status 2 says that a name is missing, as in the first stat case, but the
  // operation is not a lookup, so it does not count as a miss.
  RefPtr<QtKroRequest> rename = Req(KroRequestType::Rename, new QtKroRename(Str(u"/a"), Str(u"/b"), 0, {}));
  const struct {
    const QtKroRequest* request;
    uint32_t status;
    bool miss;
  } cases[] = {
      {stat.Get(), 2, true},  {stat.Get(), 10, true},    {stat.Get(), 3, false},
      {stat.Get(), 4, false}, {stat.Get(), 9999, false}, {rename.Get(), 2, false},
  };
  const RefPtr<KroLogPort> sessions(new KroLogPort(SubsysLogLevel::Sessions));
  const RefPtr<KroLogPort> operations(new KroLogPort(SubsysLogLevel::Operations));
  for (const auto& c : cases) {
    OwnPtr<KroLog> log = KroLog::ForRequestFailure(Provider(), ExtractRequestPaths(*c.request), *c.request, c.status);
    // The same question is asked in three ways: from the items alone, from the items with the code
    // given, and from the encoded bytes. They must agree, or a record would be kept or dropped
    // depending on where it was asked.
    EXPECT_EQ(KroLogItemsAreLookupMiss(*log), c.miss) << log->Code() << " " << c.status;
    EXPECT_EQ(KroLogItemsAreLookupMiss(*log, log->Code()), c.miss) << log->Code() << " " << c.status;
    EXPECT_EQ(KroLogRecordIsLookupMiss(log->MakeQuantum(false)->m_data->GetData()), c.miss) << c.status;
    // A miss is dropped at the Sessions level, while any other failure in the table is kept there.
    // For example, a stat with status 3 is kept and one with status 2 is not.
    EXPECT_EQ(KroLogWanted(sessions.Get(), false, log->Code(), c.miss), !c.miss) << c.status;
    EXPECT_TRUE(KroLogWanted(operations.Get(), false, log->Code(), c.miss)) << c.status;
  }
}

// A session's port answers for each code as its level does, asked in any
// order, for outside and internal requests alike, and for several ports of
// different levels in turn.
TEST(KroLog, WantedAsTheSessionLevelKeeps) {
  const SubsysLogLevel levels[] = {SubsysLogLevel::Errors, SubsysLogLevel::Sessions, SubsysLogLevel::Operations};
  const uint32_t codes[] = {20000, 20200, 21000, 21200, 22000, 22200, 24000, 24200, 31000, 31200,
                            90000, 91000, 92200, 11200, 12000, 46000, 46200, 10000, 10200};
  RefPtr<QtOutPort<QtKroLog>> ports[3];
  for (int i = 0; i < 3; ++i) ports[i] = RefPtr<QtOutPort<QtKroLog>>(new KroLogPort(levels[i]));
  // The second round repeats each question after the other ports have answered it too, so an
  // answer that changed with earlier calls or came from another port's level would fail here.
  for (int round = 0; round < 2; ++round)
    for (const uint32_t code : codes)
      for (int i = 0; i < 3; ++i)
        for (const bool internal : {false, true})
          EXPECT_EQ(KroLogWanted(ports[i].Get(), internal, code), KroLogMayBeKept(internal, code, levels[i]))
              << code << " level " << i << " internal " << internal;
  // Without a port nothing is wanted, not even the end of a transfer, and the null pointer is
  // accepted.
  EXPECT_FALSE(KroLogWanted(nullptr, false, 90000));
}
