/*
 * Turns the library's negative result codes into thrown exceptions and builds the message text for
 * any code. CheckResultCode hands back non-negative codes, and every code while the owner is
 * loading; any other code is thrown. It first binary-searches a table of code-to-thrower rows that
 * is sorted at compile time. Codes missing from the table that lie between ecHardwareFailure and
 * ecFileNotFound become EOutOfMemory or EInOutError, and the rest a plain EAPDException. A code's
 * text comes from the string resource first, then the TLS layer's own error text, then the C
 * library's description of the number.
 */
#include "dispatch/AdExcept.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "dispatch/AdSrMgr.h"
#include "platform/Tls.h"

namespace {

// Limit passed to Utf8Prefix for every message text taken from the resource or the C library.
constexpr std::size_t kMaxErrorText = 255;

// Every table row stores an instantiation of this, so one plain function-pointer type can throw
// any of the exception classes.
template <typename T>
[[noreturn]] void Raise(int code) {
  throw T(code);
}

struct TExceptionRow {
  int Code;
  // Throws the exception class for Code and never returns.
  void (*RaiseFor)(int);
};

// Every code with a class of its own, sorted by code (most negative first).
constexpr auto kExceptionTable = [] {
  // APD_TAPI_ERRORS expands to one row per TAPI error name, pairing ecTapiX with ETapiX. Several
  // codes share EInternal or EProtocol.
  std::array rows{
      TExceptionRow{ecRasLoadFail, Raise<ERasLoadFail>},
#define APD_TAPI_ROW(name, number) TExceptionRow{ecTapi##name, Raise<ETapi##name>},
      APD_TAPI_ERRORS(APD_TAPI_ROW)
#undef APD_TAPI_ROW
          TExceptionRow{ecFaxPageError, Raise<EFaxPageError>},
      TExceptionRow{ecFaxSessionError, Raise<EFaxSessionError>},
      TExceptionRow{ecFaxNoCarrier, Raise<EFaxNoCarrier>},
      TExceptionRow{ecFaxNoDialTone, Raise<EFaxNoDialTone>},
      TExceptionRow{ecFaxDataCall, Raise<EFaxDataCall>},
      TExceptionRow{ecFaxVoiceCall, Raise<EFaxVoiceCall>},
      TExceptionRow{ecFaxBusy, Raise<EFaxBusy>},
      TExceptionRow{ecFaxInitError, Raise<EFaxInitError>},
      TExceptionRow{ecFaxTrainError, Raise<EFaxTrainError>},
      TExceptionRow{ecFaxBadModemResult, Raise<EFaxBadModemResult>},
      TExceptionRow{ecFaxBadMachine, Raise<EFaxBadMachine>},
      TExceptionRow{ecInvalidPageNumber, Raise<EInvalidPageNumber>},
      TExceptionRow{ecCantMakeBitmap, Raise<ECantMakeBitmap>},
      TExceptionRow{ecUnpackAbort, Raise<EUnpackAbort>},
      TExceptionRow{ecConvertAbort, Raise<EConvertAbort>},
      TExceptionRow{ecBadGraphicsFormat, Raise<EBadGraphicsFormat>},
      TExceptionRow{ecFaxBadFormat, Raise<EFaxBadFormat>},
      TExceptionRow{ecBadFieldForIndex, Raise<EBadFieldForIndex>},
      TExceptionRow{ecBadFieldList, Raise<EBadFieldList>},
      TExceptionRow{ecDatabaseNotPrepared, Raise<EInternal>},
      TExceptionRow{ecDatabaseEmpty, Raise<EDatabaseEmpty>},
      TExceptionRow{ecDatabaseFull, Raise<EDatabaseFull>},
      TExceptionRow{ecRecordNotFound, Raise<ERecordNotFound>},
      TExceptionRow{ecRecordExists, Raise<ERecordExists>},
      TExceptionRow{ecNoIndexKey, Raise<EInternal>},
      TExceptionRow{ecIniRead, Raise<EIniRead>},
      TExceptionRow{ecIniWrite, Raise<EIniWrite>},
      TExceptionRow{ecNoFieldsDefined, Raise<EInternal>},
      TExceptionRow{ecDataTooLarge, Raise<EDataTooLarge>},
      TExceptionRow{ecKeyTooLong, Raise<EKeyTooLong>},
      TExceptionRow{ecSequenceError, Raise<EProtocol>},
      TExceptionRow{ecTooManyErrors, Raise<EProtocol>},
      TExceptionRow{ecTimeout, Raise<EProtocol>},
      TExceptionRow{ecBadTriggerHandle, Raise<EBadTriggerHandle>},
      TExceptionRow{ecTriggerTooLong, Raise<ETriggerTooLong>},
      TExceptionRow{ecModemStatusMismatch, Raise<EModemStatusMismatch>},
      TExceptionRow{ecModemRejectedCommand, Raise<EModemRejectedCommand>},
      TExceptionRow{ecModemNotResponding, Raise<EModemNotResponding>},
      TExceptionRow{ecAlreadyDialing, Raise<EAlreadyDialing>},
      TExceptionRow{ecNotDialing, Raise<ENotDialing>},
      TExceptionRow{ecModemNotDialing, Raise<EModemNotDialing>},
      TExceptionRow{ecModemBusy, Raise<EModemBusy>},
      TExceptionRow{ecModemNotStarted, Raise<EModemNotStarted>},
      TExceptionRow{ecBaseAddressNotSet, Raise<EBaseAddressNotSet>},
      TExceptionRow{ecLoggingNotEnabled, Raise<ELoggingNotEnabled>},
      TExceptionRow{ecTracingNotEnabled, Raise<ETracingNotEnabled>},
      TExceptionRow{ecBufferIsEmpty, Raise<EBufferIsEmpty>},
      TExceptionRow{ecOutputBufferTooSmall, Raise<EOutputBufferTooSmall>},
      TExceptionRow{ecGetBlockFail, Raise<EGetBlockFail>},
      TExceptionRow{ecPutBlockFail, Raise<EPutBlockFail>},
      TExceptionRow{ecRegisterHandlerFailed, Raise<ERegisterHandlerFailed>},
      TExceptionRow{ecNullApi, Raise<ENullApi>},
      TExceptionRow{ecNotOpenedByTapi, Raise<ENotOpenedByTapi>},
      TExceptionRow{ecNoPortSelected, Raise<ENoPortSelected>},
      TExceptionRow{ecNoTimers, Raise<ENoTimers>},
      TExceptionRow{ecNoHandles, Raise<ENoHandles>},
      TExceptionRow{ecAlreadyOpen, Raise<EAlreadyOpen>},
      TExceptionRow{ecCommNotOpen, Raise<ECommNotOpen>},
      TExceptionRow{ecMemory, Raise<EMemory>},
      TExceptionRow{ecHardware, Raise<EHardware>},
      TExceptionRow{ecDefault, Raise<EDefault>},
      TExceptionRow{ecByteSize, Raise<EByteSize>},
      TExceptionRow{ecBaudRate, Raise<EBaudRate>},
      TExceptionRow{ecBadId, Raise<EBadId>},
      TExceptionRow{ecCannotUseWithWinSock, Raise<ECannotUseWithWinSock>},
      TExceptionRow{ecPhonebookNotAssigned, Raise<EPhonebookNotAssigned>},
      TExceptionRow{ecModemNotAssigned, Raise<EModemNotAssigned>},
      TExceptionRow{ecInternal, Raise<EInternal>},
      TExceptionRow{ecPortNotAssigned, Raise<EPortNotAssigned>},
      TExceptionRow{ecBufferTooBig, Raise<EBufferTooBig>},
      TExceptionRow{ecGotQuitMsg, Raise<EGotQuitMsg>},
      TExceptionRow{ecBadArgument, Raise<EBadArgument>},
  };
  // Sorting inside the constexpr lambda keeps the table ordered for the lower_bound in
  // CheckResultCode, however the rows and the macro rows are listed.
  std::sort(rows.begin(), rows.end(),
            [](const TExceptionRow& a, const TExceptionRow& b) { return a.Code < b.Code; });
  return rows;
}();

}  // namespace

// Each control byte below 32 becomes a space, then each run of spaces collapses to one. For
// example, "No such\r\n file" gives three spaces after "such", which end as one: "No such file".
// Leading and trailing spaces are kept.
std::string CleanSystemText(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 32; }, ' ');
  text.erase(
      std::unique(text.begin(), text.end(), [](char a, char b) { return a == ' ' && b == ' '; }),
      text.end());
  return text;
}

// glibc's strerror says "Unknown error N" for a number it does not know;
// that is no text of the number, so strerrordesc_np, which gives nothing
// for such a number, is asked instead.
std::string SystemErrorText(int number) {
  const char* text = strerrordesc_np(number);
  // An unknown number yields an empty string, so ErrorText ends with no text.
  if (text == nullptr) return {};
  return CleanSystemText(Utf8Prefix(text, kMaxErrorText));
}

std::string ErrorText(int code) {
  // Only the low 16 bits count, read as signed, then made positive. For example, -5 gives 5, and
  // 0x1FFFB has low bits 0xFFFB, which is -5, so it also gives 5.
  const int id = std::abs(static_cast<int>(static_cast<std::int16_t>(code)));
  std::string text =
      Utf8Prefix(ErrorStringResource().GetString(static_cast<std::uint32_t>(id)), kMaxErrorText);
  // The secure connections' errors are this build's own, beyond the
  // resource.
  if (text.empty() && platform::tls::ErrorText(id) != nullptr) text = platform::tls::ErrorText(id);
  // Last fallback: the same number read as a system error number.
  if (text.empty()) text = SystemErrorText(id);
  return text;
}

// The message is built from the code through ErrorText, and the code is kept in errorCode_.
EAPDException::EAPDException(int code) : platform::Exception(ErrorText(code)), errorCode_(code) {}

// An exception built from text alone carries error code 0.
EAPDException::EAPDException(const std::string& message)
    : platform::Exception(message), errorCode_(0) {}

int CheckResultCode(bool ownerLoading, int code) {
  // Past this point the function never returns; every path throws.
  if (code >= 0 || ownerLoading) return code;
  // The table is sorted by code, so lower_bound finds the row in logarithmic time. An exact match
  // throws through RaiseFor, so the lines below run only for codes absent from the table.
  const auto row =
      std::lower_bound(kExceptionTable.begin(), kExceptionTable.end(), code,
                       [](const TExceptionRow& entry, int value) { return entry.Code < value; });
  if (row != kExceptionTable.end() && row->Code == code) row->RaiseFor(code);
  if (code >= ecHardwareFailure && code <= ecFileNotFound) {
    if (code == ecOutOfMemory) throw EOutOfMemory();
    // EInOutError receives the positive form of the code alongside its text.
    throw EInOutError(ErrorText(code), -code);
  }
  throw EAPDException("Vorn exception");
}
