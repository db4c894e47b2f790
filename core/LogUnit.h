// The library's log layer: a process-wide list of loggers addressed by log index.
// Every subsystem writes through these calls; nobody holds a logger object.
// Loggers live from their creation until the library is unloaded.
//
// Thread-safe: every call holds the list lock for its whole duration and the
// logger's own lock around its file work (list lock first). An invalid index does
// nothing and yields the empty result. No call throws.
#pragma once
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

enum TLogLimitType : uint8_t { logUnlimited = 0, logOverwrite = 1, logCreateNew = 2 };

constexpr uint32_t CDefaultLogSizeLimit = 20971520;
// A logger writes at most one exception dump per this many ms.
constexpr uint32_t CDefaultDumpIntervalMs = 60000;

// Creates the logger list (idempotent; the library calls it at load).
void LogUnitInitialize();
// Writes "LogUnit.finalization" to log 0, frees every logger and the list (at unload).
void LogUnitFinalize();

int32_t CreateLogger();
void LogWriteLn(int32_t idx, std::string_view msg);
void LogWarning(int32_t idx, std::string_view msg);
void LogError(int32_t idx, std::string_view msg);
// LogError(msg), then "EXCEP: " + class name + " " + message, then the exception dump.
void LogException(int32_t idx, std::string_view msg, const std::exception& e);
void LogException(int32_t idx, std::string_view msg, std::string_view className, std::string_view message);
void LogWrite(int32_t idx, std::string_view msg);
void LogNewLine(int32_t idx);
bool LogIsOpen(int32_t idx);
std::string LogGetFileName(int32_t idx);
// Opens fileName as the log file; an empty name closes the file.
void LogOpen(int32_t idx, const std::string& fileName);
std::string LogGetLastError(int32_t idx);
// A copy of the header lines written at the top of every file the logger opens.
std::vector<std::string> LogGetHeader(int32_t idx);
void LogSetHeader(int32_t idx, std::vector<std::string> lines);
// Replaces header line `line` (appending empty lines as needed), under the logger's lock.
void LogSetHeaderLine(int32_t idx, size_t line, std::string_view text);
void LogSetLimit(int32_t idx, TLogLimitType type, uint32_t size);
void LogSetDeleteNoError(int32_t idx, bool flag);
void LogSetRingEnabled(int32_t idx, bool flag);
// The least time between two exception dumps of the logger; the dumps in between are
// left out and counted in the first line of the next one.
void LogSetDumpInterval(int32_t idx, uint32_t ms);
// Sets the exception-dump folder, creating it with its parents when missing.
// False for an empty path or one that is only a path delimiter (nothing stored).
bool LogSetPath(int32_t idx, const std::string& path);
int32_t LogCount();

// The class name shown in "EXCEP: " lines for a caught exception.
std::string ExceptionClassName(const std::exception& e);

} // namespace vq
