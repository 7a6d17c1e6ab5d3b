// ServiceLog: the structured log record. A component describes one event as
// an ordered list of small named items (a group heading, a number, a time, a
// text, ...), encodes the record in the binary format below and sends the
// bytes to the SSH server, which owns the log files. AddLogs reads encoded
// records back.
//
// Binary format (all numbers big-endian): magic 05 E4 71 CE, the Word32 item
// count, then per item its flag byte, its type byte, its name (a Word32 byte
// count and UTF-16LE code units; absent for EndType) and its value by type.
// Format 1 has its own type numbers, no EndType and a name on every item;
// format 2 is the one this process writes.
//
// Item names given without OwnsName must outlive the record (literals);
// text and byte values are copied, except where a derived record hands
// over a text that outlives it (AddLastingStr) or a text block of its own
// (AddTakenStr). Every owned buffer is wiped before it is freed.
#pragma once

#include <cstdint>
#include <exception>

#include "base/NoCopy.h"
#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "base/datavect.h"

class EncodeContext;
class DecodeContext;
class WException;
class SystemError;
class QtError;
template <class T>
class RefPtr;

class ServiceLog : NoCopy {
 public:
  enum Type : uint8_t {
    GrpType = 0,
    EndType = 1,
    FlgType = 2,
    NumType = 3,
    UtcType = 4,
    BlnType = 5,
    StrType = 6,
    BinType = 7,
  };

  enum Flags : uint8_t {
    OwnsName = 0x01,
    MultiLine = 0x04,
    HexNumber = 0x10,
    OmitIfEmpty = 0x40,
  };

  struct Item {
    uint8_t flags;
    uint8_t type;
    bool ownsValue;  // the text or byte value is the record's own buffer
    const WCHAR* name;
    uint64_t nameLen;
    uint64_t value;  // number, time, boolean, or the owned buffer of a text or byte string
    uint64_t valueLen;

    SeqPtr<WCHAR> Name() const { return SeqPtr<WCHAR>(name, nameLen); }
    SeqPtr<WCHAR> Text() const {
      return SeqPtr<WCHAR>(reinterpret_cast<const WCHAR*>(static_cast<uintptr_t>(value)), valueLen);
    }
    SeqPtr<unsigned char> Bytes() const {
      return SeqPtr<unsigned char>(reinterpret_cast<const unsigned char*>(static_cast<uintptr_t>(value)),
                                   valueLen);
    }
  };

  static constexpr uint64_t kNotFound = ~uint64_t(0);
  static constexpr uint32_t kMagic = 0x05E471CE;

  explicit ServiceLog(uint64_t reserve = 0, uint8_t encodeFormatVersion = 2, uint8_t decodeFormatVersion = 2);
  virtual ~ServiceLog();

  ServiceLog& AddGroup(SeqPtr<WCHAR> name, uint8_t flags);
  ServiceLog& EndGroup();
  ServiceLog& AddFlagItem(SeqPtr<WCHAR> name, uint8_t flags);
  ServiceLog& AddNum(SeqPtr<WCHAR> name, uint64_t num, uint8_t flags);
  ServiceLog& AddUtc(SeqPtr<WCHAR> name, uint64_t time, uint8_t flags);
  ServiceLog& AddBln(SeqPtr<WCHAR> name, bool value, uint8_t flags);
  ServiceLog& AddStr(SeqPtr<WCHAR> name, SeqPtr<WCHAR> text, uint8_t flags);

  // Index of the first item with exactly this name, or kNotFound.
  uint64_t FindItem(SeqPtr<WCHAR> name) const;
  // Appends copies of every item of other (names and values owned).
  ServiceLog& AppendItems(const ServiceLog& other);

  // Appends the encoding to out; throws WStrException "Failed to encode
  // ServiceLog, call stack:\n..." on failure.
  void Encode(datavect<unsigned char>& out) const;
  void Encode(EncodeContext& ctx) const;
  void Encode_V1(EncodeContext& ctx) const;

  // Decodes one record and appends its items; throws WStrException "Failed
  // to decode ServiceLog, call stack:\n..." and leaves the record unchanged
  // on failure.
  ServiceLog& AddLogs(SeqPtr<unsigned char> bytes);
  ServiceLog& AddLogs(DecodeContext& ctx);
  void AddLogs_V1(DecodeContext& ctx);

  // --- error items --------------------------------------------------------
  ServiceLog& AddSystemError(SeqPtr<WCHAR> heading, const SystemError& e);
  ServiceLog& AddException(SeqPtr<WCHAR> heading, const WException& e);
  ServiceLog& AddException(SeqPtr<WCHAR> heading, const std::exception& e);
  ServiceLog& AddException(SeqPtr<WCHAR> heading, SeqPtr<WCHAR> text);
  ServiceLog& AddHelp(SeqPtr<WCHAR> text, uint8_t flags);
  // A framework error under the heading "result".
  ServiceLog& AddQtError(const RefPtr<QtError>& error);

  // One item as the decoder reads it: name, text and bytes stay valid
  // until the next item is read. The name is empty for the end of a group;
  // the text is set for a text item only, the bytes for a byte item only.
  struct ItemView {
    uint8_t flags;
    uint8_t type;
    SeqPtr<WCHAR> name;
    uint64_t value;  // number, time or boolean
    SeqPtr<WCHAR> text;
    SeqPtr<unsigned char> bytes;
  };
  // Takes the items of a record as they are decoded.
  class ItemSink {
   public:
    // The number of items the input may still hold (bounded by its size).
    virtual void Expect(uint64_t) {}
    virtual void Take(const ItemView& item) = 0;

   protected:
    ~ItemSink() = default;
  };
  // Reads one record of format 2 item by item, with the same checks as
  // AddLogs, without building a record; false when the bytes are not one
  // (the sink may have taken some items by then).
  static bool ReadEach(SeqPtr<unsigned char> bytes, ItemSink& sink);

  uint64_t Count() const { return m_items.size(); }
  const Item& At(uint64_t i) const { return m_items.at(i); }
  uint8_t EncodeFormatVersion() const { return m_encodeFormatVersion; }
  uint8_t DecodeFormatVersion() const { return m_decodeFormatVersion; }

  // Reserves room for n more items (an explicit reservation takes exactly
  // what is asked, at least one item).
  void ReserveMore(uint64_t n);

 protected:
  friend struct ServiceLogCodec;

  void AddItem(uint8_t type, SeqPtr<WCHAR> name, uint8_t flags, uint64_t value, SeqPtr<WCHAR> text,
               SeqPtr<unsigned char> bytes, bool ownValue);
  // A text item whose text outlives the record (a fixed text, or one the
  // derived record holds a reference to): not copied.
  void AddLastingStr(SeqPtr<WCHAR> name, SeqPtr<WCHAR> text, uint8_t flags);
  // A text item that takes over the string's block (wiped and freed with
  // the record); the string is left empty.
  void AddTakenStr(SeqPtr<WCHAR> name, basic_ncstring<WCHAR>&& text, uint8_t flags);
  void Push(Item& item);
  void PushText(SeqPtr<WCHAR> name, uint8_t flags, const WCHAR* text, uint64_t len, bool owns);
  void FreeAll();
  static void FreeItem(Item& item);
  void Encode_V2(EncodeContext& ctx) const;
  void AddLogs_V2(DecodeContext& ctx);

  datavect<Item> m_items;
  uint8_t m_encodeFormatVersion;
  uint8_t m_decodeFormatVersion;
};

// The English one-line (flag 1) or multi-line text of a framework error;
// flag 2 leaves out the sentence that names the component.
basic_ncstring<WCHAR> QtErrorToText(const RefPtr<QtError>& error, uint32_t flags);
