/*
 * Turns result bytes into log names and into the integers the exports return. ResultToStr indexes
 * a table laid out in the enumeration's order, so that table must change together with TVQ_Result
 * and CVQ_ResultCount. ResultToApiCode gives a handful of results their own codes and folds every
 * other one into Failure.
 */
#include "core/VQ_DllCommon.h"

namespace vq {

namespace {

// One text per result value, in enumeration order; index i is the name for value i. Because the
// array is sized by CVQ_ResultCount, a longer list fails to compile and a shorter one leaves empty
// names at the end.
constexpr std::string_view CResultNames[CVQ_ResultCount] = {
    "VQ_No_Err",
    "VQ_No_Err",
    "VQ_No_Err_Recovered",
    "VQ_System_Err",
    "VQ_Err_BadFormat",
    "VQ_Err_BadFormatIgnore",
    "VQ_Err_ReceiveBufferCleared",
    "VQ_Err_ReceiveBufferOverflow",
    "VQ_Err_DataTransferInterrupted",
    "VQ_DLL_internalError",
    "VQ_CmdIgnored",
    "VQ_WriteError",
    "VQ_DeviceNotConnected",
    "VQ_DeviceNotFound",
    "VQ_TooManyUser",
    "VQ_HardwareFault",
    "VQ_CAN_Err",
    "VQ_Err_EndOfFile",
    "VQ_FTDI_ConfigError",
    "VQ_FTDI_LoadError",
    "VQ_FTDI_ReadError",
    "VQ_FTDI_VCPError",
    "VQ_Err_ServerDown",
    "VQ_RpcCallFailed",
    "VQ_RpcCallDenied",
    "VQ_RpcResponseBadFormat",
    "VQ_ServerNotConnected",
    "VQ_NetworkNotConnected",
    "VQ_SocketError",
    "VQ_Err_CreateServerFailed",
    "VQ_Err_StartServerFailed",
    "VQ_Err_StopServerFailed",
    "VQ_Err_ConnectFailed",
    "VQ_Err_RequestTimeout",
    "VQ_Err_RequestDenied",
    "VQ_Err_RequestFailed",
    "VQ_Err_ReceiveServerFailed",
    "VQ_Err_RepeatRequest",
    "VQ_Err_PingFailed",
    "VQ_Err_Reconnected",
    "VQ_Err_Disconnected",
    "VQ_Err_NoWatch",
    "VQ_Err_WatchErrorMsg",
};

} // namespace

std::string_view ResultToStr(uint8_t result) {
    // Any byte from CVQ_ResultCount upward gets the fixed text instead of indexing past the table.
    if (result >= CVQ_ResultCount) return "kein VQ_Result";
    return CResultNames[result];
}

int32_t ResultToApiCode(uint8_t result) {
    // Several results share one code: end of file, disconnected and not connected all give
    // NotConnected. Any result not listed here, including bytes outside the enumeration, gives
    // Failure.
    switch (result) {
        case VQ_No_Err: return ApiCode::Ok;
        case VQ_No_Err_Recovered: return ApiCode::Recovered;
        case VQ_Err_ReceiveBufferOverflow: return ApiCode::BufferOverflow;
        case VQ_CmdIgnored: return ApiCode::InvalidCommand;
        case VQ_WriteError: return ApiCode::WriteError;
        case VQ_DeviceNotConnected: return ApiCode::NotConnected;
        case VQ_HardwareFault: return ApiCode::HardwareFault;
        case VQ_Err_EndOfFile: return ApiCode::NotConnected;
        case VQ_Err_ServerDown: return ApiCode::ServerDown;
        case VQ_Err_Reconnected: return ApiCode::Reconnected;
        case VQ_Err_Disconnected: return ApiCode::NotConnected;
        default: return ApiCode::Failure;
    }
}

} // namespace vq
