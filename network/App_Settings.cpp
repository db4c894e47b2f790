/*
 * Holds settings as an ordered list of "name=value" text lines, read from one file and written
 * back to it. Lookups compare the text before a line's first '=' with ASCII case folding and take
 * the first hit. The Get methods write a missing name's default into the lines, so the next Save
 * stores it. LoadFromFile and Save share FFileName and FLastError. Lines without '=' are never
 * matched but are written back unchanged.
 */
#include "network/App_Settings.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/App_Tools.h"
#include "platform/SystemError.h"

namespace vq {

namespace {

constexpr std::string_view CAutoSaveName = "AutoSaveSettings";
constexpr std::string_view CVersionName = "INI_Version";

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

// A name may not hold '=' because the first '=' splits name from value. CR or LF would split the
// line on the next load. Values may contain '='.
bool IsAllowedName(std::string_view name) { return !name.empty() && name.find_first_of("=\r\n") == name.npos; }
bool IsAllowedValue(std::string_view value) { return value.find_first_of("\r\n") == value.npos; }

using platform::ErrnoText;

// Signed 32-bit decimal: optional sign, digits only.
bool TryParseInt32(std::string_view text, int32_t& value) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // The ten-digit cap keeps v inside int64 before the range test. "-2147483648" passes and
    // "2147483648" fails. Leading zeros count, so "00000000001" fails.
    if (text.empty() || text.size() > 10) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    value = int32_t(v);
    return true;
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        // A write returning 0 is treated as failure so the loop cannot spin. Short writes continue
        // with the rest of the data.
        if (n <= 0) return false;
        data.remove_prefix(size_t(n));
    }
    return true;
}

} // namespace

// CRLF, a lone CR and a lone LF each end a line, and a final terminator adds no empty line. For
// example, "a\r\nb\n\nc" gives "a", "b", "", "c".
std::vector<std::string> SplitSettingsLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == text.npos) {
            lines.emplace_back(text.substr(pos));
            break;
        }
        lines.emplace_back(text.substr(pos, end - pos));
        pos = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
    return lines;
}

// Runs on the lines held at construction, before any LoadFromFile replaces them. It adds
// AutoSaveSettings=False when the name is absent.
TAppSettings::TAppSettings() { FAutoSave = GetBool(CAutoSaveName, false); }

// Lines without '=' never match, and among duplicate names only the first counts. -1 means not
// found.
int TAppSettings::IndexOfName(std::string_view name) const {
    for (size_t i = 0; i < FLines.size(); ++i) {
        const std::string& line = FLines[i];
        size_t eq = line.find('=');
        if (eq != std::string::npos && SameName(std::string_view(line).substr(0, eq), name)) return int(i);
    }
    return -1;
}

bool TAppSettings::FindValue(std::string_view name, std::string& value) const {
    int i = IndexOfName(name);
    if (i < 0) return false;
    const std::string& line = FLines[size_t(i)];
    value = line.substr(line.find('=') + 1);
    return true;
}

bool TAppSettings::GetBool(std::string_view name, bool def) {
    std::string value;
    if (!FindValue(name, value)) {
        SetString(name, def ? "True" : "False");
        return def;
    }
    // Only the exact text "True" is true; "true" and "1" read as false.
    return value == "True";
}

bool TAppSettings::TryGetInt(std::string_view name, int32_t def, int32_t& value) {
    std::string text;
    if (!FindValue(name, text)) {
        SetString(name, IntStr(def));
        value = def;
        return true;
    }
    // A value that is present but unparsable yields def and false, and the bad text stays in the
    // lines. A missing name counts as success.
    if (TryParseInt32(text, value)) return true;
    value = def;
    return false;
}

int32_t TAppSettings::GetInt(std::string_view name, int32_t def) {
    int32_t value = def;
    if (!TryGetInt(name, def, value)) {
        std::string text;
        FindValue(name, text);
        throw EConvertError("'" + text + "' is not a valid integer value");
    }
    return value;
}

std::string TAppSettings::GetString(std::string_view name, std::string_view def) {
    std::string value;
    if (FindValue(name, value)) return value;
    SetString(name, def);
    return std::string(def);
}

bool TAppSettings::SetString(std::string_view name, std::string_view value) {
    if (!IsAllowedName(name) || !IsAllowedValue(value)) return false;
    int i = IndexOfName(name);
    std::string current;
    if (i >= 0) current = FLines[size_t(i)].substr(FLines[size_t(i)].find('=') + 1);
    // An unchanged value leaves the line untouched, keeping the stored spelling of the name. A
    // changed value is rewritten with the name as given here.
    if (current == value) return true;
    std::string line(name);
    line += '=';
    line.append(value);
    if (i >= 0) FLines[size_t(i)] = std::move(line);
    else FLines.push_back(std::move(line));
    return true;
}

bool TAppSettings::SetBool(std::string_view name, bool value) { return SetString(name, value ? "True" : "False"); }

bool TAppSettings::SetInt(std::string_view name, int32_t value) { return SetString(name, IntStr(value)); }

bool TAppSettings::LoadFromFile(const std::string& fileName) {
    FFileName = fileName;
    FLastError.clear();
    // FLines is replaced only at the end, so on any failure the previous lines stay.
    FLoaded = false;
    // A link in the file's place is never followed (a planted link would make the library
    // read or create its target); folder links above it are the host's choice and stay.
    constexpr int CFlags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
    // O_NONBLOCK keeps the open of a FIFO from blocking; the fstat test below then rejects it.
    int fd = ::open(fileName.c_str(), O_RDONLY | CFlags);
    // A missing file is created empty. O_EXCL makes a file that appears in the meantime fail with
    // EEXIST instead of being opened.
    if (fd < 0 && errno == ENOENT) fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_EXCL | CFlags, 0644);
    if (fd < 0) {
        const int err = errno;
        FLastError = "Can't open " + fileName + ": " +
                     (err == ELOOP ? std::string("a symbolic link, not followed") : ErrnoText(err));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        FLastError = "Can't read " + fileName + ": not a regular file";
        ::close(fd);
        return false;
    }
    // The size is checked here and again while reading, since the file may grow in between.
    if (uint64_t(st.st_size) > CMaxSettingsFileSize) {
        FLastError = "Can't read " + fileName + ": file too large";
        ::close(fd);
        return false;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            FLastError = "Can't read " + fileName + ": " + ErrnoText(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        if (text.size() + size_t(n) > CMaxSettingsFileSize) {
            FLastError = "Can't read " + fileName + ": file too large";
            ::close(fd);
            return false;
        }
        text.append(buf, size_t(n));
    }
    ::close(fd);
    FLines = SplitSettingsLines(text);
    // An empty file still returns true but leaves FLoaded false.
    FLoaded = !FLines.empty();
    return true;
}

bool TAppSettings::SaveAs(const std::string& fileName) {
    FFileName = fileName;
    return Save();
}

bool TAppSettings::Save() {
    // The version entry is set in the lines before any check, so it stays there even when saving
    // fails.
    SetInt(CVersionName, FVersion);
    FLastError.clear();
    if (FFileName.empty()) {
        FLastError = "No file name";
        return false;
    }
    std::string text;
    for (const std::string& line : FLines) {
        text += line;
        text += '\n';
    }
    // The new version goes to a temporary file beside the old one and replaces it in one
    // rename, so a failure or crash half way leaves the old file intact.
    std::string tmp = FFileName + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        FLastError = "Can't write " + FFileName + ": " + ErrnoText(errno);
        return false;
    }
    struct stat old {};
    // The existing file's permission bits, including setuid, setgid and sticky, carry over; a new
    // file gets 0644.
    mode_t mode = ::stat(FFileName.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
    int err = errno;
    // A close failure counts only when every earlier step succeeded, so the first error is the one
    // reported.
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // The temporary file sits in the same directory, so rename replaces the target in one step.
    if (ok && ::rename(tmp.c_str(), FFileName.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        FLastError = "Can't write " + FFileName + ": " + ErrnoText(err);
    }
    return ok;
}

} // namespace vq
