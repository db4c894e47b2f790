// A settings file of name=value lines, held as a list of text lines.
//
// - Names are looked up without regard to ASCII letter case; the first line with the name
//   wins. A line's name is the text before its first '='; lines without '=' have none.
// - Read accessors add a missing name with its default value (a default that is the empty
//   text adds nothing); write accessors change a line only when the value differs and
//   never add an empty value.
// - Names must be non-empty and free of '=', CR and LF; values free of CR and LF.
//   A write with such a name or value changes nothing (and returns false), so every
//   saved file reads back to the same lines.
// - Files are byte text: lines end in LF when saved and may end in LF, CR LF or CR when
//   loaded. Saving writes a temporary file in the same folder and renames it over the
//   old one, so the file on disk is always either the old or the new version.
// - Any file content loads (binary bytes, NULs, lines of any length) up to
//   CMaxSettingsFileSize bytes; a larger file is refused.
//
// Not thread-safe: one owner uses an object at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

constexpr size_t CMaxSettingsFileSize = 16u * 1024u * 1024u;

class TAppSettings {
public:
    // An empty list with the line "AutoSaveSettings=False" (AutoSave read from it).
    TAppSettings();

    // Remembers fileName, creates the file empty (O_EXCL) when it does not exist and
    // replaces the lines by the file's lines. False (lines unchanged, LastError set) when
    // the file cannot be created or read, is a symbolic link (never followed) or is larger
    // than CMaxSettingsFileSize; Loaded is then false.
    bool LoadFromFile(const std::string& fileName);
    // FileName := fileName; Save.
    bool SaveAs(const std::string& fileName);
    // Sets "INI_Version" to Version, then writes the lines to FileName, each followed by
    // LF. False when no file name is set or writing failed (LastError set; the old file
    // stays as it was).
    bool Save();

    // Missing: adds Name=True / Name=False and returns def. Present: value == "True".
    bool GetBool(std::string_view name, bool def);
    // Missing: adds Name=<def> and returns def. Present: the value as a decimal number;
    // a value that is no number (or out of range) throws EConvertError
    // ("'<value>' is not a valid integer value").
    int32_t GetInt(std::string_view name, int32_t def);
    // The same without throwing: false for a value that is no number (value := def).
    bool TryGetInt(std::string_view name, int32_t def, int32_t& value);
    // Missing: adds Name=<def> (nothing when def is empty) and returns def.
    std::string GetString(std::string_view name, std::string_view def);

    // Sets name's value when it differs from the current one (empty for a missing name);
    // a missing name gets a new line at the end, an existing line becomes name=value.
    // False when the name or value is not allowed (nothing changed).
    bool SetString(std::string_view name, std::string_view value);
    bool SetBool(std::string_view name, bool value);
    bool SetInt(std::string_view name, int32_t value);

    // Index of the first line with that name, or -1.
    int IndexOfName(std::string_view name) const;

    const std::vector<std::string>& Lines() const { return FLines; }
    size_t Count() const { return FLines.size(); }
    void Clear() { FLines.clear(); }

    bool AutoSave() const { return FAutoSave; }
    void SetAutoSave(bool value) { FAutoSave = value; }
    const std::string& FileName() const { return FFileName; }
    bool Loaded() const { return FLoaded; }
    int32_t Version() const { return FVersion; }
    void SetVersion(int32_t value) { FVersion = value; }
    // Text of the last failed load or save; empty after a successful one.
    const std::string& LastError() const { return FLastError; }

private:
    // The value of the first line with that name; false when there is none.
    bool FindValue(std::string_view name, std::string& value) const;

    std::vector<std::string> FLines;
    bool FAutoSave = false;
    std::string FFileName;
    bool FLoaded = false;
    int32_t FVersion = 0;
    std::string FLastError;
};

// Splits file text into lines ending in LF, CR LF or CR; a last line without an end
// counts too ("a\nb" and "a\nb\n" both give a, b; "" gives none).
std::vector<std::string> SplitSettingsLines(std::string_view text);

} // namespace vq
