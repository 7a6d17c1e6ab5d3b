/*
 * Holds the list code that does not depend on the element type: callers pass an opaque self
 * pointer and callbacks that reach or create the elements, so the loops need not be templates.
 * Encoding collects the items in a context one level deeper and then frames them as one body.
 * Decoding reads the items in place and moves the outer context past the body only after the last
 * one succeeded.
 */
#include "framework/QtVect.h"

#include "framework/QuantumFrame.h"
#include "base/OpCxMove.h"

ncstring ComposeTypeId(SeqPtr<char> templateName, SeqPtr<char> argument) {
  ncstring id(templateName);
  id.push_back('[');
  id.append(argument);
  id.push_back(']');
  return id;
}

ncwstring QtVectDump(const ncwstring& typeName, const void* self, uint64_t count, QtVectItemAt at,
                     DumpIndent indent, bool brief) {
  ncwstring out = typeName;
  out.append(u", ", 2);
  AppendDecimal(out, count);
  out.append(u" objects", 8);
  if (!count) return out;
  ncwstring prefix(u"\n");
  prefix += IndentText(indent);
  prefix.push_back(u'[');
  for (uint64_t i = 0; i < count; ++i) {
    out += prefix;
    AppendDecimal(out, i);
    out.append(u"] ", 2);
    // Nested dumps get the deeper indentation, so their own lines stand under this element.
    out += at(self, i)->Dump(indent.Nested(), brief);
  }
  return out;
}

namespace {

template <class Items>
CodecResult EncodeItems(EncodeContext& ctx, const void* self, uint64_t count, QtVectItemAtS at) {
  // The total size precedes the items on the wire but is known only once they are encoded, so they
  // go to a context of their own first.
  Items items;
  items.SetDepth(ctx.Depth() + 1);
  for (uint64_t i = 0; i < count; ++i) {
    if (!at(self, i)->Encode(items).ok) {
      // The failure messages were collected in the inner context and would be lost with it; they
      // are moved out before the line that names the item.
      MoveAllMessages(ctx, items);
      AddCodecMsg(ctx, {u"Error encoding item ", i, u" of ", count, u" in QtVectS::Encode()"});
      return CodecResult::Failure();
    }
  }
  return QtFrame::FinishEncode(items, ctx, "QtVectS", QtFrame::Texts::Vector);
}

}  // namespace

CodecResult QtVectSEncode(EncodeContext& ctx, const void* self, uint64_t count, QtVectItemAtS at) {
  if (!QtFrame::CheckEncodeDepth(ctx, "QtVectS")) return CodecResult::Failure();
  // Where the output is only counted, so are the items: they are never kept.
  if (dynamic_cast<CountingEncodeContext*>(&ctx)) return EncodeItems<CountingEncodeContext>(ctx, self, count, at);
  return EncodeItems<QueueEncodeContext>(ctx, self, count, at);
}

CodecResult QtVectSDecode(DecodeContext& ctx, void* self, uint64_t count, QtVectDecodeOne decodeOne) {
  const unsigned char* body;
  uint64_t size;
  if (!QtFrame::BeginDecode(ctx, "QtVectS", &body, &size)) return CodecResult::Failure();
  StaticDecodeContext items(body, size);
  items.NestIn(ctx);
  while (items.AnyLeft()) {
    // Every element costs at least its four size bytes; the budget bounds
    // how many a run of small ones may become.
    if (!items.TakeObjects() || !decodeOne(self, items)) {
      MoveAllMessages(ctx, items);
      // count starts at the caller's number and grows with each element, so with 3 already held, a
      // failure in the second new one names item 4.
      AddCodecMsg(ctx, {u"Error decoding item ", count, u" in QtVectS::Decode()"});
      return CodecResult::Failure();
    }
    ++count;
  }
  // The items were read through their own context, so the outer one still stands at the start of
  // the body.
  if (size) ctx.CommitRead(size);
  // The result includes the four size bytes: a body of 20 bytes gives 24, an empty list 4.
  return CodecResult::Success(size + 4);
}

ncwstring DumpOutPortQuantum(SeqPtr<char> typeId, const void* address) {
  ncwstring out;
  AppendAscii(out, typeId);
  out.append(u": 0x", 4);
  out += ncwstring::FromNumber(reinterpret_cast<uintptr_t>(address), 16, 0, false);
  return out;
}
