// Result codes of every device operation, decoder and source method, their name texts
// for log lines and their mapping to the integers the exports return.
#pragma once
#include <cstdint>
#include <string_view>

#include "vq_version.h"

namespace vq {

enum TVQ_Result : uint8_t {
    VQ_No_Err = 0,
    VQ_No_Err_ASCII,
    VQ_No_Err_Recovered,
    VQ_System_Err,
    VQ_Err_BadFormat,
    VQ_Err_BadFormatIgnore,
    VQ_Err_ReceiveBufferCleared,
    VQ_Err_ReceiveBufferOverflow,
    VQ_Err_DataTransferInterrupted,
    VQ_DLL_internalError,
    VQ_CmdIgnored,
    VQ_WriteError,
    VQ_DeviceNotConnected,
    VQ_DeviceNotFound,
    VQ_TooManyUser,
    VQ_HardwareFault,
    VQ_CAN_Err,
    VQ_Err_EndOfFile,
    VQ_FTDI_ConfigError,
    VQ_FTDI_LoadError,
    VQ_FTDI_ReadError,
    VQ_FTDI_VCPError,
    VQ_Err_ServerDown,
    VQ_RpcCallFailed,
    VQ_RpcCallDenied,
    VQ_RpcResponseBadFormat,
    VQ_ServerNotConnected,
    VQ_NetworkNotConnected,
    VQ_SocketError,
    VQ_Err_CreateServerFailed,
    VQ_Err_StartServerFailed,
    VQ_Err_StopServerFailed,
    VQ_Err_ConnectFailed,
    VQ_Err_RequestTimeout,
    VQ_Err_RequestDenied,
    VQ_Err_RequestFailed,
    VQ_Err_ReceiveServerFailed,
    VQ_Err_RepeatRequest,
    VQ_Err_PingFailed,
    VQ_Err_Reconnected,
    VQ_Err_Disconnected,
    VQ_Err_NoWatch,
    VQ_Err_WatchErrorMsg,
};

constexpr int CVQ_ResultCount = 43;

// Integers the exports hand to the host besides the mapped results.
namespace ApiCode {
constexpr int32_t Failure = 0;
constexpr int32_t Ok = 1;
constexpr int32_t WriteError = 3;
constexpr int32_t ServerDown = 4;
constexpr int32_t TextCut = 6;
constexpr int32_t NotConnected = 7;
constexpr int32_t BufferOverflow = 8;
constexpr int32_t HardwareFault = 9;
constexpr int32_t InvalidSource = 10;
constexpr int32_t InvalidCommand = 11;
constexpr int32_t NotSupported = 12;
constexpr int32_t Reconnected = 13;
constexpr int32_t Recovered = 14;
} // namespace ApiCode

// Name text of a result; "kein VQ_Result" outside the enumeration.
std::string_view ResultToStr(uint8_t result);
// Integer an export returns for a result.
int32_t ResultToApiCode(uint8_t result);

// Version text of the library.
inline constexpr std::string_view CVQ_DllVersion = VQ_VERSION_TEXT;

} // namespace vq
