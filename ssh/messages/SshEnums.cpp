/*
 * Turns numeric values of the SSH enumerations into text. Except for the disconnect reasons, each
 * function passes an empty value of its enumeration to EnumTextOf; only the type of that argument
 * matters, as it selects the name table, and v is what gets looked up. Function names and table
 * methods do not match word for word: the Name functions call Lookup, the ShortName functions call
 * Name, and the Describe functions call ShortText, apart from DescribeSshMsg, which calls Text.
 */
#include "ssh/messages/SshEnums.h"

namespace {

// The numbers repeat those of SshDisconnectReason in the header by hand, so a reason added or
// renumbered there has to be changed here too.
constexpr EnumName kDisconnectReasons[] = {
    {1, u"HostNotAllowedToConnect"},
    {2, u"ProtocolError"},
    {3, u"KeyExchangeFailed"},
    {4, u"Reserved"},
    {5, u"MacError"},
    {6, u"CompressionError"},
    {7, u"ServiceNotAvailable"},
    {8, u"ProtocolVersionNotSupported"},
    {9, u"HostKeyNotVerifiable"},
    {10, u"ConnectionLost"},
    {11, u"ByApplication"},
    {12, u"TooManyConnections"},
    {13, u"AuthCancelledByUser"},
    {14, u"NoMoreAuthMethodsAvailable"},
    {15, u"IllegalUserName"},
};
constexpr EnumText kDisconnectReason(u"", kDisconnectReasons);

}  // namespace

SeqPtr<WCHAR> SshMsgName(uint32_t v) { return EnumTextOf(SshMsg{}).Lookup(v); }
// Goes through Text, so the enumeration's name is part of the result: 20 gives "SshMsg.KexInit"
// and the unnamed 9 gives "SshMsg.9".
ncwstring DescribeSshMsg(uint32_t v) { return EnumTextOf(SshMsg{}).Text(v); }

// 2 gives "ProtocolError"; 16 has no row and gives an empty view, so a caller that must show
// something has to print the number itself.
SeqPtr<WCHAR> SshDisconnectReasonName(uint32_t v) { return kDisconnectReason.Lookup(v); }

SeqPtr<WCHAR> SshChannelOpenName(uint32_t v) { return EnumTextOf(SshChannelOpen{}).Lookup(v); }
ncwstring SshChannelOpenText(uint32_t v) { return EnumTextOf(SshChannelOpen{}).Text(v); }
SeqPtr<WCHAR> SshChannelOpenShortName(uint32_t v) { return EnumTextOf(SshChannelOpen{}).Name(v); }
// 2 gives "ConnectFailed" and 5 gives "5", so a code without a name can still be printed where the
// short name would be empty.
ncwstring DescribeSshChannelOpenReason(uint32_t v) { return EnumTextOf(SshChannelOpen{}).ShortText(v); }

SeqPtr<WCHAR> SshDataTypeName(uint32_t v) { return EnumTextOf(SshDataType{}).Lookup(v); }
ncwstring SshDataTypeText(uint32_t v) { return EnumTextOf(SshDataType{}).Text(v); }

SeqPtr<WCHAR> SshKexTriggerTypeName(uint32_t v) { return EnumTextOf(SshKexTriggerType{}).Lookup(v); }
ncwstring SshKexTriggerTypeText(uint32_t v) { return EnumTextOf(SshKexTriggerType{}).Text(v); }
SeqPtr<WCHAR> SshKexTriggerTypeShortName(uint32_t v) { return EnumTextOf(SshKexTriggerType{}).Name(v); }
ncwstring DescribeSshKexTriggerType(uint32_t v) { return EnumTextOf(SshKexTriggerType{}).ShortText(v); }

SeqPtr<WCHAR> SshObfsStatusName(uint32_t v) { return EnumTextOf(SshObfsStatus{}).Lookup(v); }
ncwstring SshObfsStatusText(uint32_t v) { return EnumTextOf(SshObfsStatus{}).Text(v); }

SeqPtr<WCHAR> SshAlgKindName(uint32_t v) { return EnumTextOf(SshAlgKind{}).Lookup(v); }
ncwstring SshAlgKindText(uint32_t v) { return EnumTextOf(SshAlgKind{}).Text(v); }

// The named values have gaps (0, 100, 110, 121), so 1 is unnamed: empty here, "SshSendExtInfo.1"
// from the next function.
SeqPtr<WCHAR> SshSendExtInfoName(uint32_t v) { return EnumTextOf(SshSendExtInfo{}).Lookup(v); }
ncwstring SshSendExtInfoText(uint32_t v) { return EnumTextOf(SshSendExtInfo{}).Text(v); }

SeqPtr<WCHAR> SshElevationName(uint32_t v) { return EnumTextOf(SshElevation{}).Lookup(v); }
ncwstring SshElevationText(uint32_t v) { return EnumTextOf(SshElevation{}).Text(v); }
SeqPtr<WCHAR> SshElevationShortName(uint32_t v) { return EnumTextOf(SshElevation{}).Name(v); }
ncwstring DescribeSshElevation(uint32_t v) { return EnumTextOf(SshElevation{}).ShortText(v); }

SeqPtr<WCHAR> SshNoFlowControlName(uint32_t v) { return EnumTextOf(SshNoFlowControl{}).Lookup(v); }
ncwstring SshNoFlowControlText(uint32_t v) { return EnumTextOf(SshNoFlowControl{}).Text(v); }

SeqPtr<WCHAR> SshGlobalRequestsName(uint32_t v) { return EnumTextOf(SshGlobalRequests{}).Lookup(v); }
ncwstring SshGlobalRequestsText(uint32_t v) { return EnumTextOf(SshGlobalRequests{}).Text(v); }

SeqPtr<WCHAR> XeAddInfoStepName(uint32_t v) { return EnumTextOf(XeAddInfoStep{}).Lookup(v); }
ncwstring XeAddInfoStepText(uint32_t v) { return EnumTextOf(XeAddInfoStep{}).Text(v); }
SeqPtr<WCHAR> XeAddInfoStepShortName(uint32_t v) { return EnumTextOf(XeAddInfoStep{}).Name(v); }
ncwstring DescribeXeAddInfoStep(uint32_t v) { return EnumTextOf(XeAddInfoStep{}).ShortText(v); }
