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
 *
 * Each prototype below has its reference block (what it does, its arguments, the buffer
 * it fills, its results and texts, thread notes). "Takes the export lock": the export
 * runs while no other locked export runs, from any host thread. Per-source exports
 * answer an invalid Source-ID with 10, with "Source-ID <id> not found" as their text, or
 * with the neutral value of a getter.
 *
 * VQ_MULTISOURCE_VERSION_MAJOR, _MINOR and _PATCH (vq_multisource_version.h) give the
 * version of this header at compile time; Multi_GetDLLVersion that of the loaded library.
 */
#ifndef VQ_MULTISOURCE_H
#define VQ_MULTISOURCE_H

#include <stdint.h>

#include "vq_multisource_version.h"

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

/* ---- Sources, options and version ------------------------------------------------------ */

/** CreateMultiSource: creates a new source (one logical connection) and returns its
 * Source-ID, the next number after the sources that exist (Source 0 exists from the load
 * on, so the first call returns 1). Sources are never removed: an id stays valid until
 * the library is unloaded. The new source takes the receive event and reset flag of
 * Multi_ConfigGlobalReceiveEvent and the options of Multi_Option in force now.
 * Result: the Source-ID; -1 when no source could be made (out of memory, or the library is
 * not loaded).
 * Threads: any thread; takes the export lock. */
VQ_API int32_t CreateMultiSource(void);

/** Multi_ConfigGlobalReceiveEvent: sets the receive event and its reset flag for the
 * sources created afterwards; sources that exist keep theirs. `event` is an opaque
 * pointer to the library's own event type, which no export creates, so a C host passes
 * NULL (every device then creates its own). `resetEventFlag` non-zero (the default): a
 * device's receive buffer resets the event when it runs empty.
 * Threads: does not take the export lock; call it before creating the sources that shall
 * use it, not while another thread creates one. */
VQ_API void Multi_ConfigGlobalReceiveEvent(void* event, vq_bool resetEventFlag);

/** Multi_Option: switches an option on for every source, those that exist and those
 * created later. Codes: 6253 raw-data mode (the raw-data command 0x46/0xC6 is accepted
 * and measurement reports of mode 6 are shown as raw words instead of
 * "7FF0; unsupported mode"); 28697 (0x7019): the hardware-feature answers of an ESP
 * counter also reach the host, as 7019 report lines. Any other code does nothing. No code
 * switches an option off again.
 * Threads: any thread; takes the export lock once per source. */
VQ_API void Multi_Option(int32_t code);

/** Multi_GetDLLVersion: the library's version text, "<major>.<minor>.<patch> <yy-mm-dd>"
 * (for example "20.1.4 24-03-26"); its first part equals VQ_MULTISOURCE_VERSION_MAJOR,
 * _MINOR and _PATCH of the header the library was built with.
 * Result: a text in the library's result buffer (never NULL while the library is loaded).
 * Threads: any thread; copy the text before the next text-returning call. */
VQ_API const char* Multi_GetDLLVersion(void);

/* ---- Enumeration and host -------------------------------------------------------------- */

/** Multi_EnumerateDevices: looks for local counters and lists their names, the names
 * Multi_OpenConnectionEx opens. `flags`: bit 0 (1) serial ports (the targets of the links
 * in /dev/serial/by-path/, then /dev/ttyS0 and /dev/ttyS1 when they exist), bit 1 (2) the
 * maker's USB counters ("USB: " and the serial number, or the product name), bit 2 (4) CAN
 * devices, which are not supported. `list`: a 1024-byte buffer, or NULL; it receives the
 * names of the kinds asked for, serial ports first, joined by "," without blanks; a list
 * that does not fit arrives cut and the error text gets "Buffer too small".
 * Result: error bits, 0 when all went well: bit 0 the serial enumeration failed, bit 1
 * the USB enumeration failed, bit 2 CAN devices were asked for; the reasons are in
 * Multi_GetEnumerateDevicesErrorMsg. A device attached later is found only by the next
 * enumeration.
 * Threads: any thread; takes the export lock. */
VQ_API int32_t Multi_EnumerateDevices(char* list, uint8_t flags);

/** Multi_GetEnumerateDevicesErrorMsg: the error text of the last Multi_EnumerateDevices
 * (parts joined by "; ", for example "CAN devices not supported; Buffer too small").
 * Result: a text in the library's result buffer, or NULL when the enumeration had no error.
 * Threads: any thread; copy the text before the next text-returning call. */
VQ_API const char* Multi_GetEnumerateDevicesErrorMsg(void);

/** Multi_GetHostAndIPs: the local host name and its IPv4 addresses. `host`, `ips` and
 * `error` are buffers of 80 bytes each: the host name, the addresses joined by "," and an
 * error text (empty on success); a text that does not fit arrives cut to 79 bytes.
 * Result: 1 success; 6 success but a text was cut; 0 the host information could not be
 * read (the three buffers are left untouched; the reason goes to the management log).
 * Threads: any thread; takes the export lock. */
VQ_API int32_t Multi_GetHostAndIPs(char* host, char* ips, char* error);

/* ---- Connection ------------------------------------------------------------------------ */

/** Multi_OpenConnectionEx: closes the source's connection, if any, and opens the device
 * that the connection string in `conn` names.
 * `conn`: a 1024-byte buffer, in and out: the connection string; on failure it receives
 * the reason (on success it is left as written). A string of more than 1023 bytes is
 * refused. The string has the form
 *   [ZUB2:/][HOST:/]<target>[:<baud or port>] [USERID=<1..4>] [LOOP_FOR_EVER] [WAIT_INTERVAL]
 * (blanks around it are removed; a leading "ZUB2:/" is accepted and ignored; the words are
 * found in any case). The target, tried in this order:
 *   "TCP:<IPv4 address>:<port>"       the live report lines of another instance's TCP
 *                                     server (started there with Multi_StartTcpServer);
 *   "ARCHIVE:<IPv4 address>:<port> <start>[;<end>]"
 *                                     that server's archive from start to end (or to the
 *                                     present hour), times as YYYYMMDD_hhnnss;
 *                                     ends with "End of archive data" (result 7);
 *                                     a data connection the server gave up (nothing
 *                                     taken for 30 s) ends it, after the lines that
 *                                     reached the source, with 4 "No connection to
 *                                     server. Please check if server is running"
 *                                     instead (the source is closed then);
 *   "DemoData"                        the built-in simulator (exactly this name, without
 *                                     "HOST:/"; a ":..." after it is ignored);
 *   a name from Multi_EnumerateDevices  a serial port (for example "/dev/ttyUSB0", with
 *                                     ":<baud>" when not 115200, e.g. "/dev/ttyUSB0:57600";
 *                                     a baud text that is no number gives 115200) or a USB
 *                                     counter ("USB: <serial number>"); names may hold ":".
 *                                     Enumerates once by itself when no enumeration ran;
 *   a path of an existing file        a recording: a name holding "VQ_ReportData.txt" is
 *                                     read as report lines, any other file as received
 *                                     bytes (Multi_StartSaveBinaryData); LOOP_FOR_EVER
 *                                     replays it for ever, WAIT_INTERVAL at the pace of
 *                                     its measurements;
 *   "HOST:/<host name>[:<port>]"      a network counter by name (resolved with nslookup,
 *                                     which must give exactly one address);
 *   "<IPv4 address>[:<port>]"         a network counter; <port> is the local port of the
 *                                     library's data server for it (none or 0: any).
 * USERID=n takes user slot n (1 to 4) of a counter that up to four sources share; any other
 * number is logged and means no particular slot (255).
 * `blockingIO` non-zero: a report read waits for data up to the device's read time-out;
 * zero: it returns an empty line when nothing is there (the simulator ignores it).
 * `tool` non-zero: tool mode (as Multi_OpenConnectionTool): the host thread that reads or
 * writes works the device itself, no USB thread runs; Multi_GetToolsData reads its data.
 * Result: 1 opened; 0 failed, the reason in `conn` (for example "Invalid connection
 * string: ...", "VQ Device <name> not found", "No VQ Devices found", "Invalid TCP-Server
 * address: <string>", "TCP-Archive StartTime missing: <string>", "UserID <n> already in
 * use"); 10 invalid Source-ID ("Source-ID <id> not found" in `conn`). A failed opening leaves the source
 * closed. A serial or USB counter is read briefly right after opening to see whether it
 * refuses the user; that first report is not lost.
 * Threads: any thread; takes the export lock for the whole opening (network and TCP
 * openings wait there for their peer's answer). */
VQ_API int32_t Multi_OpenConnectionEx(int32_t id, char* conn, vq_bool blockingIO, vq_bool tool);

/** Multi_OpenConnection: Multi_OpenConnectionEx with `tool` 0 (normal mode); the same
 * arguments, buffer, results and texts. */
VQ_API int32_t Multi_OpenConnection(int32_t id, char* conn, vq_bool blockingIO);

/** Multi_OpenConnectionTool: Multi_OpenConnectionEx with `tool` 1 (tool mode); the same
 * arguments, buffer, results and texts. A tool-mode USB CDC opening is refused ("No other
 * USB connection allowed") while another USB CDC connection is open. */
VQ_API int32_t Multi_OpenConnectionTool(int32_t id, char* conn, vq_bool blockingIO);

/** Multi_CloseConnection: closes the source's connection (the device's threads end, its
 * port or socket is released); nothing when it is closed or the Source-ID is invalid. A
 * paced replay that pauses inside a report read on another thread ends its pause, so the
 * close does not wait for it. Close every connection before unloading the library.
 * Threads: any thread; takes the export lock. */
VQ_API void Multi_CloseConnection(int32_t id);

/** Multi_RemoteLogin: sends the login command of a network counter: 0x85 0x12 and eight
 * bytes made of `code` (the user id) combined with VQ_LOGIN_MASK and four random bytes,
 * in the order VQ_LOGIN_ORDER (both read from the environment at load, see README).
 * `text`: a 1024-byte buffer, written only when the result is not 1: the reason.
 * Result: 1 sent (or nothing to do: the source's open device is no network counter);
 * 11 refused (for example "No connection, Command ignored: ..." without a connection);
 * 3 write error; 10 invalid Source-ID ("Source-ID <id> not found").
 * Threads: any thread; takes the export lock. */
VQ_API int32_t Multi_RemoteLogin(int32_t id, int32_t code, char* text);

/* ---- Reports and commands -------------------------------------------------------------- */

/** Multi_GetReportEx: fetches the source's next report line (see README, "Report lines").
 * `line`: a 1024-byte buffer, always written: the line, or an empty text when nothing is
 * there yet (poll again later, or open with blockingIO to wait up to the read time-out).
 * `deviceMs`: receives the device time of the report in milliseconds, taken from the
 * counter's time stamps and advanced by the measurement interval (-1 before the first time
 * stamp or without a connection); written only when a read ran (not for result 10 nor
 * for a read refused as below).
 * Application data queued at the source's TCP server comes first, as "7F40; <text>".
 * Result: 1 a line or nothing; 6 the line was cut to 1023 bytes; 10 invalid Source-ID
 * ("Source-ID <id> not found" in `line`); otherwise the read's result with its text in
 * `line`: 0 failure, 3 write error, 4 server down, 7 not connected / end of file /
 * disconnected ("End of archive data", "No connection to device. Port closed"), 9 hardware
 * fault ("<text> Connection closed"), 13 reconnected ("Data lost! ..."), 14 recovered. A
 * receive buffer that ran full comes as the line "7F23; Buffer cleared after buffer
 * overflow" with result 1.
 * After 3, 9, 4 with "No connection to server. Please check if server is running" and
 * "No connection to device. Port closed" the connection is closed and later reads give 1
 * with an empty line; a USB counter that is away gives 7 with "No connection to USB
 * device. Please check connector" and is looked for again by each read. A "TCP:" source
 * whose server stops gives 4 with "TCP-Server has closed", and one whose data connection
 * fails gives 0 with the socket error ("TcpReceiver.ServerExecuteLine.SocketException:
 * Connection reset by peer" for a reset); either stays open until it closes itself about
 * 10 s later (no data), which it does not tell again.
 * A failure repeated with the same text is delivered once; the repeats give 1 with an
 * empty line.
 * Threads: the read runs without the export lock, so other exports and reads of other
 * sources go on meanwhile. One read per source at a time: a second read of the same
 * source while one runs gives 1 with an empty line at once. */
VQ_API int32_t Multi_GetReportEx(int32_t id, char* line, int64_t* deviceMs);

/** Multi_GetReport: Multi_GetReportEx without the device time; the same buffer, results
 * and texts. */
VQ_API int32_t Multi_GetReport(int32_t id, char* line);

/** Multi_GetToolsData: the data that a connection opened in tool mode has received for
 * the host, as two upper-case hexadecimal digits per byte without separators, at most 511
 * bytes (1022 digits) per call; the rest stays for the next call.
 * `data`: a 1024-byte buffer, always written (an empty text when nothing is there).
 * Result: 1; 7 no connection ("No connection"); 10 invalid Source-ID.
 * Threads: any thread; takes the export lock. */
VQ_API int32_t Multi_GetToolsData(int32_t id, char* data);

/** Multi_SendCommand: checks a device command and passes it on: it is queued and goes out
 * between reports, or is written at once where the device takes direct writes.
 * `cmd`: a 1024-byte buffer, in and out: the `len` command bytes (any values, NUL
 * included); when the result is not 1 it receives the reason, ": " and the command in
 * hexadecimal: "Ignore unknown command", "Ignore invalid command", "Command not supported,
 * Firmware < <n>", "No connection, Command ignored", "Command FiFo full, Command ignored",
 * "Mode raw data not supported", "ZUB2: Command not supported", "Serial connection:
 * Command not supported". `len`: 1 to 127.
 * Result: 1 accepted; 11 refused, or a length outside 1..127 ("Invalid command length =
 * <len>, valid: 1..127", checked before the Source-ID); 3 (or another failure) a direct
 * write to the device failed, the reason in `cmd`; 10 invalid Source-ID ("Source-ID <id>
 * not found").
 * Threads: any thread; takes the export lock (a report read of the same source may run
 * meanwhile). */
VQ_API int32_t Multi_SendCommand(int32_t id, char* cmd, int32_t len);

/** Multi_GetPendingCmdsCount: the number of queued commands not yet sent to the device.
 * Result: the count; 0 without a connection or for an invalid Source-ID.
 * Threads: any thread; takes the export lock. */
VQ_API int32_t Multi_GetPendingCmdsCount(int32_t id);

/** Multi_SetCommandLimit: limits the command queue: a command is refused ("Command FiFo
 * full, Command ignored") while more than `limit` commands wait, so up to limit + 1 can be
 * pending. 0 (the default): no limit. Taken as an unsigned number.
 * Result: 1; 10 invalid Source-ID. Threads: any thread; takes the export lock. */
VQ_API int32_t Multi_SetCommandLimit(int32_t id, int32_t limit);

/** Multi_SetDecimalSeparator: the decimal separator of the numbers in this source's
 * report lines: '.' (the default) or ','; the thousands separator becomes the other one.
 * Any other character is ignored.
 * Result: 1 (also when ignored); 10 invalid Source-ID.
 * Threads: any thread; takes the export lock. */
VQ_API int32_t Multi_SetDecimalSeparator(int32_t id, char separator);

/** Multi_SetQOR: the form in which 7900 lines (QOR sync data) are decoded: 0 (the
 * default) chosen by the report's length, 1 one value, 2 a list of records. Other values
 * are ignored.
 * Result: 1 (also when ignored); 10 invalid Source-ID.
 * Threads: any thread; takes the export lock. */
VQ_API int32_t Multi_SetQOR(int32_t id, int32_t mode);

/** Multi_SetSend7016: non-zero: a 100 ms time stamp that falls between whole seconds is
 * delivered as "7016; <count of 100 ms>"; zero (the default): as "7000;" (or the message of
 * the data-rate check). Whole seconds always come as "7015; <seconds>".
 * Result: 1; 10 invalid Source-ID. Threads: any thread; takes the export lock. */
VQ_API int32_t Multi_SetSend7016(int32_t id, vq_bool on);

/* ---- Device information -----------------------------------------------------------------
 * Each getter answers for the source's open connection; without one, and for an invalid
 * Source-ID, it answers the neutral value given. Threads: any thread; each takes the
 * export lock. */

/** Multi_GetActualDevice: an opaque handle of the source's open connection, only to be
 * compared with NULL (never dereferenced by a host). Result: the handle; NULL when closed
 * or for an invalid Source-ID. */
VQ_API void* Multi_GetActualDevice(int32_t id);

/** Multi_GetUserID: the user slot (1 to 4) the counter gave this connection. Result: the
 * slot; 255 when the counter gave none, when closed, or for an invalid Source-ID. */
VQ_API uint8_t Multi_GetUserID(int32_t id);

/** Multi_GetSerialNumber: the device's serial number (simulators, recordings and TCP
 * devices count up from 0x10000001, 0x11000001 and 0x12000001). Result: the number; -1
 * when unknown, closed, or for an invalid Source-ID. */
VQ_API int32_t Multi_GetSerialNumber(int32_t id);

/** Multi_GetFirmwareVersion: the firmware number from the device's version report (the
 * 7001 line). Result: the number; -1 before the version report, when closed, or for an
 * invalid Source-ID. */
VQ_API int32_t Multi_GetFirmwareVersion(int32_t id);

/** Multi_GetHardFeature: the device's 16-bit hardware-feature word (bit 14: FRAM, see
 * Multi_HasFRam). Result: the word; 0 when closed or for an invalid Source-ID. */
VQ_API uint16_t Multi_GetHardFeature(int32_t id);

/** Multi_HasFRam: whether bit 14 (0x4000) of the hardware-feature word is set. Result:
 * 1 or 0; 0 when closed or for an invalid Source-ID. */
VQ_API vq_bool Multi_HasFRam(int32_t id);

/** Multi_GetDeviceStartState: how the device last started: 0 unknown, 1 cold start, 2 warm
 * start. Result: the state; 0 when closed or for an invalid Source-ID. */
VQ_API int32_t Multi_GetDeviceStartState(int32_t id);

/** Multi_IsFileDevice: whether the source replays a recording (a file). Result: 1 or 0;
 * 0 when closed or for an invalid Source-ID. */
VQ_API vq_bool Multi_IsFileDevice(int32_t id);

/** Multi_IsSerialDevice: whether the source's counter is on a serial port. Result: 1 or
 * 0; 0 when closed or for an invalid Source-ID. */
VQ_API vq_bool Multi_IsSerialDevice(int32_t id);

/** Multi_GetBufferAmount: the bytes received from the device that wait in the source's
 * receive buffer (1 MiB). Result: the count; 0 when closed or for an invalid Source-ID. */
VQ_API int32_t Multi_GetBufferAmount(int32_t id);

/** Multi_GetBufferAmounts: the receive buffer's fill: `a` receives the bytes waiting now,
 * `b` the highest count so far; both are set to 0 first (NULL pointers are skipped).
 * Result: 1 for a valid Source-ID (both 0 when closed); 0 for an invalid one. */
VQ_API vq_bool Multi_GetBufferAmounts(int32_t id, int32_t* a, int32_t* b);

/** Multi_GetTransmitBufferAmount: the amount of data the counter reports still waiting in
 * its own buffer (USB CDC and network counters tell it with each block; 0 for the others).
 * Result: the amount; 0 when closed or for an invalid Source-ID. */
VQ_API int32_t Multi_GetTransmitBufferAmount(int32_t id);

/* ---- Device settings ------------------------------------------------------------------- */

/** Multi_SetQORCalibrationData: writes one calibration value per channel into the device.
 * `text`: up to 24 decimal numbers separated by ";" (with '.' or ',' as decimal
 * separator), channel 1 first; each times the calibration factor
 * (Multi_SetCalibFactorFloatToInt) must fit a signed 32-bit number.
 * Result: 1 written; 0 the text was refused (the reason goes to the source's log) or the
 * write failed; 12 not supported: the simulator, a serial connection, a Coldfire counter
 * below firmware 62 or an ESP counter below firmware 109; 10 no connection or invalid
 * Source-ID. Threads: any thread; takes the export lock. */
VQ_API int32_t Multi_SetQORCalibrationData(int32_t id, const char* text);

/** Multi_GetCalibFactorFloatToInt: the factor between the device's calibration integers
 * and the values of the calibration texts and 7901 lines (default 1000).
 * Result: the factor; 0 for an invalid Source-ID.
 * Threads: any thread; takes the export lock. */
VQ_API int32_t Multi_GetCalibFactorFloatToInt(int32_t id);

/** Multi_SetCalibFactorFloatToInt: sets that factor (also for the open device).
 * Result: 1; 0 for a factor below 1 (nothing changes; checked first, without the lock);
 * 10 invalid Source-ID. Threads: any thread. */
VQ_API int32_t Multi_SetCalibFactorFloatToInt(int32_t id, int32_t factor);

/** Multi_ReadFHRData: asks the device for its FHR settings (four memory blocks, read by
 * commands queued on the source); they arrive as a 7902 report line that lists the
 * settings in the text form of Multi_SetFHRData.
 * Result: 1 read started; 0 it could not start; 12 not supported: the simulator, a
 * Coldfire counter below firmware 67 or an ESP counter below firmware 109; 10 no
 * connection or invalid Source-ID. Threads: any thread; takes the export lock. */
VQ_API int32_t Multi_ReadFHRData(int32_t id);

/** Multi_SetFHRData: writes the FHR settings into the device. `text`: one entry per
 * channel, channel 1 first, entries joined by "/", each "<first value>;<second
 * value>;<flag>" (numbers with '.' or ','; an entry is enabled when both values are not 0
 * and the flag is not "0"); an empty text clears all 24.
 * Result: 1 written; 0 the text was refused (the reason goes to the source's log) or the
 * write failed; 12 and 10 as for Multi_ReadFHRData.
 * Threads: any thread; takes the export lock. */
VQ_API int32_t Multi_SetFHRData(int32_t id, const char* text);

/* ---- Logging and output path ------------------------------------------------------------
 * Each source has three logs: its library log ("VQ_DLL_LOG_<name>.txt") and two stream
 * logs ("VQ_Stream_LOG_<name>_YYYYMMDD_hhnnss.txt",
 * "VQ_StreamDbg_LOG_<name>_YYYYMMDD_hhnnss.txt": each switching on and each size limit
 * starts a new file named after its time), written into its output path only while
 * switched on. Source 0's library log is the management log. */

/** Multi_Debug: switches the source's library log file on (`on` non-zero) or off. `name`:
 * the file name's part, NULL for the decimal Source-ID; a name of more than 1023 bytes is
 * refused. A file is always started empty.
 * Result: NULL when the log opened (or was switched off); else the reason in the result
 * buffer ("Logfile not created: <file>"; "Source-ID <id> not found").
 * Threads: any thread; takes the export lock; copy the text before the next
 * text-returning call. */
VQ_API const char* Multi_Debug(int32_t id, vq_bool on, const char* name);

/** Multi_DebugStream: switches both stream logs on or off (`name` NULL: the empty name).
 * Result: NULL on success, else the stream log's reason, as for Multi_Debug. */
VQ_API const char* Multi_DebugStream(int32_t id, vq_bool on, const char* name);

/** Multi_DebugGetFilename: the file name of the source's library log.
 * Result: the name in the result buffer; NULL while the log was never switched on (or
 * its file could not be created); after switching off, the name of the file it last
 * wrote; "Source-ID <id> not found" for an invalid Source-ID. Threads: as Multi_Debug. */
VQ_API const char* Multi_DebugGetFilename(int32_t id);

/** Multi_DebugFlags: `reportLog` non-zero: every report line also goes to the library log;
 * `lowLevelLog` non-zero: the device and TCP server write their detailed lines (bytes in
 * hexadecimal, each step). Both default to 0.
 * Result: 1; 10 invalid Source-ID. Threads: any thread; takes the export lock. */
VQ_API int32_t Multi_DebugFlags(int32_t id, vq_bool reportLog, vq_bool lowLevelLog);

/** Multi_DebugDeleteNoError: `value` non-zero: a library log file that the size limit
 * finishes (limit type 2) is deleted when it holds no "ERROR: " line.
 * Result: 1; 10 invalid Source-ID. Threads: any thread; takes the export lock. */
VQ_API int32_t Multi_DebugDeleteNoError(int32_t id, vq_bool value);

/** Multi_DebugLogLimit: the size limit of the source's library log. `logType`: 0 no limit
 * (the default), 1 start again at the file's beginning, 2 go on in a new file whose name
 * carries "_YYYYMMDD_hhnnss". `limit`: bytes; 0 means 20971520 (20 MiB) for types 1 and 2.
 * Applies to the open file at once.
 * Result: 1; 10 invalid Source-ID. Threads: any thread; takes the export lock. */
VQ_API int32_t Multi_DebugLogLimit(int32_t id, uint8_t logType, int32_t limit);

/** Multi_DebugDefault: writes `text` as one line into the management log (Source 0's
 * library log); NULL or an empty text writes nothing, one of more than 1023 bytes an error
 * line in its place.
 * Threads: any thread; does not take the export lock. */
VQ_API void Multi_DebugDefault(const char* text);

/** Multi_GetOutputPath: the source's output path (log files, recordings), ending in "/";
 * by default the folder of the host program.
 * Result: the path in the result buffer, never NULL; "Source-ID <id> not found" for an
 * invalid Source-ID. Threads: any thread; takes the export lock; copy the text. */
VQ_API const char* Multi_GetOutputPath(int32_t id);

/** Multi_SetOutputPath: sets the source's output path (one trailing "/" or "\" is
 * removed); the folder is created with its parents and must be writable. It applies to
 * the next log opening and recording; open files stay where they are.
 * Result: NULL on success; else the reason in the result buffer ("Invalid path: <path>";
 * the empty path and "/" are refused; "Source-ID <id> not found").
 * Threads: any thread; takes the export lock; copy the text. */
VQ_API const char* Multi_SetOutputPath(int32_t id, const char* path);

/* ---- Recording and archive ------------------------------------------------------------- */

/** Multi_StartSaveBinaryData: records the bytes received from the device, unchanged, into
 * "<output path><YYYYMMDD_hhnnss>_<name>_VQ_BinaryData.bin"; such a recording opens again
 * as a file (Multi_OpenConnectionEx) and replays to the same lines.
 * Serial, USB and network counters record; the simulator, recordings and "TCP:" or
 * "ARCHIVE:" connections do not.
 * Result: 1 started; 7 no connection, a device that does not record, or the file could
 * not be created; 10 invalid Source-ID. Threads: any thread; takes the export lock. */
VQ_API int32_t Multi_StartSaveBinaryData(int32_t id, const char* name);

/** Multi_StopSaveBinaryData: ends that recording.
 * Result: 1 stopped; 7 no connection or nothing to stop; 10 invalid Source-ID. */
VQ_API int32_t Multi_StopSaveBinaryData(int32_t id);

/** Multi_StartSaveReportData: records every decoded report line, ended by CR LF, into
 * "<output path><YYYYMMDD_hhnnss>_<name>_VQ_ReportData.txt" (a running recording ends
 * first); works also before a connection opens. Such a file opens again as a file.
 * Result: 1 started; 7 the file could not be created; 10 invalid Source-ID.
 * Threads: any thread; takes the export lock (the lines are written by the report read). */
VQ_API int32_t Multi_StartSaveReportData(int32_t id, const char* name);

/** Multi_StopSaveReportData: ends the report-line recording.
 * Result: 1 stopped (also once the library is unloading); 0 nothing was recording;
 * 10 invalid Source-ID. */
VQ_API int32_t Multi_StopSaveReportData(int32_t id);

/** Multi_EnableArchive: `on` non-zero: the source's TCP server stores the reports the
 * source reads (measurements, whole-second time stamps, 7900 reports and messages from 7F00
 * on) in its archive, which "ARCHIVE:" connections read. Report lines (of a report-line
 * recording or a "TCP:" source) are kept whole at any length; a binary report (of a
 * counter, the simulator or a recording of received bytes) of more than 255 bytes is
 * skipped. Default off.
 * Result: 1; 10 invalid Source-ID. Threads: any thread; takes the export lock. */
VQ_API int32_t Multi_EnableArchive(int32_t id, vq_bool on);

/** Multi_SetupArchive: the base folder of the TCP server's archive (default: $HOME
 * followed by "VQ"); the archive lies in "<base>/<server port>/".
 * `path`: a 1024-byte buffer, in and out: the folder; when the result is not 1 it receives
 * the reason ("Can't change archiv path. Archiv path in use: <base>" while the server's
 * archive is open).
 * Result: 1; 0 refused; 10 invalid Source-ID ("Source-ID <id> not found" in `path`).
 * Threads: any thread; takes the export lock. */
VQ_API int32_t Multi_SetupArchive(int32_t id, char* path);

/* ---- TCP server and client --------------------------------------------------------------
 * Each source can run one TCP server: other instances (and hosts) connect to its
 * management port and receive its live report lines ("TCP:"), its archive ("ARCHIVE:"), its
 * log data (Multi_OpenTcpLog) and exchange application data. The servers listen on
 * VQ_TCP_BIND and identify themselves with VQ_TCP_AUTH (see README). Log types 0 to 7:
 * PHASELOG, FREQLOG, PHASEDIFFLOG, QORLOG, QORDIFFLOG, PHASEPREDECESSORLOG, USERLOG1,
 * USERLOG2. */

/** Multi_StartTcpServer: starts the source's TCP server. `port`: in and out: the port to
 * listen on (0: any free port; while the server runs, the one it listens on); on success
 * it receives the port the server listens on. NULL is refused (result 0). A stop forgets
 * the port: a start with 0 after it gets a new free port, and the archive (a folder named
 * after the port) then starts empty in a new folder; a host that keeps its archive starts
 * again with the port it got the first time. While the server runs, a start with another
 * port (not 0) moves it: the old port stops listening, the server listens on the new one
 * and its archive is "<base>/<new port>/" from then on; with 0 or its own port it goes on
 * as it is. A move to a port in use fails (result 0) and the old port is given up too: start
 * again with a free port.
 * Result: 1 started (or already running, or moved); 0 failed (Multi_GetTcpServerError
 * tells why); 10 invalid Source-ID. Threads: any thread; takes the export lock. */
VQ_API int32_t Multi_StartTcpServer(int32_t id, uint16_t* port);

/** Multi_StopTcpServer: stops the source's TCP server and waits for its connection
 * threads; it can be started again.
 * Result: 1 stopped or no server; 0 stopping failed; 10 invalid Source-ID.
 * Threads: any thread; takes the export lock (do not call it from the application-data
 * callback). */
VQ_API int32_t Multi_StopTcpServer(int32_t id);

/** Multi_GetTcpServerError: the last error of the source's TCP server.
 * Result: the text in the result buffer; NULL without error or server; "Source-ID <id>
 * not found" for an invalid Source-ID. Threads: any thread; copy the text. */
VQ_API const char* Multi_GetTcpServerError(int32_t id);

/** Multi_TcpReportLog: hands one log line of type `logType` (0 to 7) to the source's TCP
 * server, which sends it to the receivers that opened that log type. NULL or empty texts,
 * other types and sources without a server do nothing.
 * Threads: any thread; takes the export lock. */
VQ_API void Multi_TcpReportLog(int32_t id, const char* text, int32_t logType);

/** Multi_TcpClearLogData: removes the saved log item (`logType`, `code`, `subCode`) of
 * Multi_TcpSaveLogData from the source's TCP server. Threads: any thread; takes the export
 * lock. */
VQ_API void Multi_TcpClearLogData(int32_t id, int32_t logType, int32_t code, int32_t subCode);

/** Multi_TcpSaveLogData: saves `text` at the source's TCP server as the log item
 * (`logType` 0 to 7, `code`, `subCode`), replacing the item saved before under the same
 * three numbers, for the receivers of that log type. NULL or empty texts and sources
 * without a server do nothing. Threads: any thread; takes the export lock. */
VQ_API void Multi_TcpSaveLogData(int32_t id, const char* text, int32_t logType, int32_t code, int32_t subCode);

/** Multi_SetTcpAppDataCallback: the handler of application data that receivers send to
 * the source's TCP server (see TVQ_OnAppDataFunc for its rules); NULL removes it. Without
 * a handler the server queues up to 101 texts, which the source's report reads return as
 * "7F40; <text>" lines.
 * Result: 1; 4 the source has no TCP server yet (start it first); 10 invalid Source-ID.
 * Threads: any thread; takes the export lock. */
VQ_API int32_t Multi_SetTcpAppDataCallback(int32_t id, TVQ_OnAppDataFunc callback, void* context);

/** Multi_OpenTcpLog: receives one log type of another instance's TCP server; the lines
 * are fetched with Multi_GetTcpLog (up to 10000 wait). A receiver open before is closed.
 * `ipPort`: a 1024-byte buffer, in and out: "<IPv4 address>:<port>" of the server; when
 * the result is not 1 it receives the reason ("Invalid <IP>:<Port>=...", "Invalid IP
 * address=...", "Invalid port number=...", or the server's answer). `mode`: the log type
 * name (see above); the server must have had lines of that type.
 * Result: 1 receiving; 0 refused, or the server could not be reached or refused (the
 * reason in `ipPort`); 10 invalid Source-ID.
 * Threads: any thread; takes the export lock (waits for the server's answer). */
VQ_API int32_t Multi_OpenTcpLog(int32_t id, char* ipPort, const char* mode);

/** Multi_OpenTcpLogTime: Multi_OpenTcpLog whose lines the server prefixes with its time,
 * written by the pattern `time` (at most 64 characters) of the library's letters: yyyy,
 * mm, dd, hh, nn (minutes), ss, zzz (milliseconds), text in quotes; never printf or
 * strftime signs. A pattern that is refused gives 0 with "Invalid time format
 * string=<time>". Otherwise as Multi_OpenTcpLog. */
VQ_API int32_t Multi_OpenTcpLogTime(int32_t id, char* ipPort, const char* mode, const char* time);

/** Multi_OpenTcpLogType: Multi_OpenTcpLog (`time` NULL) or Multi_OpenTcpLogTime with the
 * name of log type `logType` (0 to 7) as the mode. Another type gives 0 with "Invalid
 * LogType <type>" in `ipPort`, without looking at the Source-ID or taking the export lock. */
VQ_API int32_t Multi_OpenTcpLogType(int32_t id, char* ipPort, int32_t logType, const char* time);

/** Multi_CloseTcpLog: closes the source's log receiver and drops the lines not yet
 * fetched. Threads: any thread; takes the export lock. */
VQ_API void Multi_CloseTcpLog(int32_t id);

/** Multi_GetTcpLog: fetches the next line of the log receiver.
 * `line`: a 1024-byte buffer, always written: the line, or an empty text when none waits
 * (an empty line is also how the receiver tells that the server closed the connection).
 * Result: 1; 6 the line was cut; 8 lines were dropped because 10000 waited (said once,
 * with the next line); on a receiver error its result with the text in `line` (then the
 * error is cleared); 10 invalid Source-ID.
 * Threads: any thread; takes the export lock (the receiver's thread fills the lines). */
VQ_API int32_t Multi_GetTcpLog(int32_t id, char* line);

/** Multi_TcpAppData: sends application data to a TCP server and returns its answer: the
 * server of the source's log receiver (Multi_OpenTcpLog), else the server that a "TCP:"
 * connection of the source reads.
 * `data`: a 1024-byte buffer, in and out: the data; always receives the answer or the
 * reason ("No TCP-Server connection" when there is neither).
 * Result: 1 answered; 6 the answer was cut; 4 no server connection; 0 the request failed
 * or timed out; 10 invalid Source-ID.
 * Threads: any thread; takes the export lock (waits for the answer). */
VQ_API int32_t Multi_TcpAppData(int32_t id, char* data);

/* ---- Simulator ------------------------------------------------------------------------- */

/** Multi_ConfigSimulator: `on` non-zero (the default): every simulator ("DemoData") adds a
 * status line "7100: <8 hexadecimal digits>" to each data period; zero: it does not.
 * Process-wide. Threads: any thread; does not take the export lock. */
VQ_API void Multi_ConfigSimulator(vq_bool on);

/** Multi_ConfigSimulatorChannel: sets one channel of the source's simulator: `channel` 1
 * to 24; `base` its nominal value (default 10000000): in phase mode the channel's phase
 * grows by base per second, in frequency mode it shows base / 1000; `stdDev` the standard
 * deviation of the normally distributed noise added to base (default 0.001). A channel
 * outside 1..24 is ignored; a new base starts the channel's phase again at 0.
 * Result: 1; 0 the source's connection is not the simulator; 10 invalid Source-ID.
 * Threads: any thread; takes the export lock. */
VQ_API int32_t Multi_ConfigSimulatorChannel(int32_t id, int32_t channel, double base, double stdDev);

/** Multi_SimulatorFHR: writes FHR settings into the simulators' FHR memory (process-wide,
 * shared by every simulator); the library reads `settings.Entries` only. No report is sent:
 * a simulator shows them in a 7902 report when a device command reads its FHR memory.
 * Threads: any thread; does not take the export lock. */
VQ_API void Multi_SimulatorFHR(TFHRSettings settings);

#ifdef __cplusplus
}
#endif

#endif /* VQ_MULTISOURCE_H */
