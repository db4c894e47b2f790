/*
 * vq_multisource.h - public interface of libvq_linux_arm32.so and
 * libvq_linux_arm32_cdecl.so (both export the same 69 functions).
 *
 * Types: Integer = int32_t, Byte/Boolean/Char = 8 bit (a Boolean is true when
 * non-zero), Word = uint16_t. Texts are NUL-terminated byte strings; a NULL input
 * text counts as the empty text. Text buffers handed in by the host hold 1024 bytes
 * unless stated otherwise (80 bytes for each text of Multi_GetHostAndIPs); a text
 * that does not fit arrives cut to size-1 bytes plus NUL.
 *
 * Functions that return `const char*` point into one library-owned buffer that is
 * valid until the next such call from any thread; copy the text before calling again.
 *
 * Result integers: 1 success, 0 failure, 3 write error, 4 no TCP server, 6 success
 * but the text was cut, 7 not connected / end of file / disconnected / recording
 * could not start or stop, 8 receive buffer overflow, 9 hardware fault, 10 invalid
 * Source-ID (or no connection), 11 command ignored or invalid command length,
 * 12 not supported by the device, 13 reconnected, 14 recovered.
 *
 * Close every connection (Multi_CloseConnection) before unloading the library.
 *
 * A host links against one of the two libraries, or loads it with dlopen and takes
 * the functions with dlsym (their types are those of the prototypes below).
 */
#ifndef VQ_MULTISOURCE_H
#define VQ_MULTISOURCE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t vq_bool;

#if defined(VQ_BUILDING_LIBRARY)
#define VQ_API __attribute__((visibility("default")))
#else
#define VQ_API
#endif

/* Application-data callback of the TCP server: called with a command text and a
 * 1024-byte response buffer (responseSize bytes); returns non-zero when it handled
 * the command. `context` is the pointer given to Multi_SetTcpAppDataCallback.
 * It runs on a connection thread of the server. It must not call any export of this
 * library: Multi_StopTcpServer (and unloading) waits for that thread while holding the
 * library's lock, so a callback that calls an export then waits for ever. CR and LF in
 * the command and in the response are replaced by blanks. */
typedef uint8_t (*TVQ_OnAppDataFunc)(void* context, const char* command, char* response, int32_t responseSize);

/* One channel's FHR setting. */
typedef struct TVQ_FHRSetting {
    double A; /* first FHR value */
    double B; /* second FHR value */
    double Ratio; /* derived: 1e7 / (A - B), 1.0 when A or B is 0 */
    uint8_t Enabled;
    uint8_t Pad[7];
} TVQ_FHRSetting;

/* FHR settings of 24 channels, passed by value to Multi_SimulatorFHR.
 * 976 bytes; the entries start at offset 8. The library reads Entries only. */
typedef struct TFHRSettings {
    const char* ErrorText; /* not read by the library; may be NULL */
#if UINTPTR_MAX == 0xFFFFFFFFu
    uint32_t PadErrorText;
#endif
    TVQ_FHRSetting Entries[24];
    int32_t Count;
    uint32_t FormatSettings[47]; /* opaque number format; not read by the library */
    uint8_t Reserved;
    uint8_t Pad[7];
} TFHRSettings;

/* Sources, options and version */
VQ_API int32_t CreateMultiSource(void);
/* `event` is an opaque pointer to the library's own event type; no export creates one,
 * so a C host passes NULL (every device then creates its own). */
VQ_API void Multi_ConfigGlobalReceiveEvent(void* event, vq_bool resetEventFlag);
VQ_API void Multi_Option(int32_t code);
VQ_API const char* Multi_GetDLLVersion(void);

/* Enumeration and host */
VQ_API int32_t Multi_EnumerateDevices(char* list, uint8_t flags);
VQ_API const char* Multi_GetEnumerateDevicesErrorMsg(void);
VQ_API int32_t Multi_GetHostAndIPs(char* host, char* ips, char* error);

/* Connection */
VQ_API int32_t Multi_OpenConnectionEx(int32_t id, char* conn, vq_bool blockingIO, vq_bool tool);
VQ_API int32_t Multi_OpenConnection(int32_t id, char* conn, vq_bool blockingIO);
VQ_API int32_t Multi_OpenConnectionTool(int32_t id, char* conn, vq_bool blockingIO);
VQ_API void Multi_CloseConnection(int32_t id);
VQ_API int32_t Multi_RemoteLogin(int32_t id, int32_t code, char* text);

/* Reports and commands */
VQ_API int32_t Multi_GetReport(int32_t id, char* line);
VQ_API int32_t Multi_GetReportEx(int32_t id, char* line, int64_t* deviceMs);
VQ_API int32_t Multi_GetToolsData(int32_t id, char* data);
VQ_API int32_t Multi_SendCommand(int32_t id, char* cmd, int32_t len);
VQ_API int32_t Multi_GetPendingCmdsCount(int32_t id);
VQ_API int32_t Multi_SetCommandLimit(int32_t id, int32_t limit);
VQ_API int32_t Multi_SetDecimalSeparator(int32_t id, char separator);
VQ_API int32_t Multi_SetQOR(int32_t id, int32_t mode);
VQ_API int32_t Multi_SetSend7016(int32_t id, vq_bool on);

/* Device information */
VQ_API void* Multi_GetActualDevice(int32_t id);
VQ_API uint8_t Multi_GetUserID(int32_t id);
VQ_API int32_t Multi_GetSerialNumber(int32_t id);
VQ_API int32_t Multi_GetFirmwareVersion(int32_t id);
VQ_API uint16_t Multi_GetHardFeature(int32_t id);
VQ_API vq_bool Multi_HasFRam(int32_t id);
VQ_API int32_t Multi_GetDeviceStartState(int32_t id);
VQ_API vq_bool Multi_IsFileDevice(int32_t id);
VQ_API vq_bool Multi_IsSerialDevice(int32_t id);
VQ_API int32_t Multi_GetBufferAmount(int32_t id);
VQ_API vq_bool Multi_GetBufferAmounts(int32_t id, int32_t* a, int32_t* b);
VQ_API int32_t Multi_GetTransmitBufferAmount(int32_t id);

/* Device settings */
VQ_API int32_t Multi_SetQORCalibrationData(int32_t id, const char* text);
VQ_API int32_t Multi_GetCalibFactorFloatToInt(int32_t id);
VQ_API int32_t Multi_SetCalibFactorFloatToInt(int32_t id, int32_t factor);
VQ_API int32_t Multi_ReadFHRData(int32_t id);
VQ_API int32_t Multi_SetFHRData(int32_t id, const char* text);

/* Logging and output path */
VQ_API const char* Multi_Debug(int32_t id, vq_bool on, const char* name);
VQ_API const char* Multi_DebugStream(int32_t id, vq_bool on, const char* name);
VQ_API const char* Multi_DebugGetFilename(int32_t id);
VQ_API int32_t Multi_DebugFlags(int32_t id, vq_bool reportLog, vq_bool lowLevelLog);
VQ_API int32_t Multi_DebugDeleteNoError(int32_t id, vq_bool value);
VQ_API int32_t Multi_DebugLogLimit(int32_t id, uint8_t logType, int32_t limit);
VQ_API void Multi_DebugDefault(const char* text);
VQ_API const char* Multi_GetOutputPath(int32_t id);
VQ_API const char* Multi_SetOutputPath(int32_t id, const char* path);

/* Recording and archive */
VQ_API int32_t Multi_StartSaveBinaryData(int32_t id, const char* name);
VQ_API int32_t Multi_StopSaveBinaryData(int32_t id);
VQ_API int32_t Multi_StartSaveReportData(int32_t id, const char* name);
VQ_API int32_t Multi_StopSaveReportData(int32_t id);
VQ_API int32_t Multi_EnableArchive(int32_t id, vq_bool on);
VQ_API int32_t Multi_SetupArchive(int32_t id, char* path);

/* TCP server and client */
VQ_API int32_t Multi_StartTcpServer(int32_t id, uint16_t* port);
VQ_API int32_t Multi_StopTcpServer(int32_t id);
VQ_API const char* Multi_GetTcpServerError(int32_t id);
VQ_API void Multi_TcpReportLog(int32_t id, const char* text, int32_t logType);
VQ_API void Multi_TcpClearLogData(int32_t id, int32_t logType, int32_t code, int32_t subCode);
VQ_API void Multi_TcpSaveLogData(int32_t id, const char* text, int32_t logType, int32_t code, int32_t subCode);
VQ_API int32_t Multi_SetTcpAppDataCallback(int32_t id, TVQ_OnAppDataFunc callback, void* context);
VQ_API int32_t Multi_OpenTcpLog(int32_t id, char* ipPort, const char* mode);
VQ_API int32_t Multi_OpenTcpLogTime(int32_t id, char* ipPort, const char* mode, const char* time);
VQ_API int32_t Multi_OpenTcpLogType(int32_t id, char* ipPort, int32_t logType, const char* time);
VQ_API void Multi_CloseTcpLog(int32_t id);
VQ_API int32_t Multi_GetTcpLog(int32_t id, char* line);
VQ_API int32_t Multi_TcpAppData(int32_t id, char* data);

/* Simulator */
VQ_API void Multi_ConfigSimulator(vq_bool on);
VQ_API int32_t Multi_ConfigSimulatorChannel(int32_t id, int32_t channel, double base, double stdDev);
VQ_API void Multi_SimulatorFHR(TFHRSettings settings);

#ifdef __cplusplus
}
#endif

#endif /* VQ_MULTISOURCE_H */
