/*
 * Names the stored forms of report data and builds or recognises the marker line that announces a
 * form. It also decides which report ids are archived and splits an archived line into pieces,
 * each preceded by its length.
 */
#include "devices/VQ_StoredForm.h"

#include <array>

#include "core/App_Tools.h"

namespace vq {

namespace {

constexpr std::array<std::string_view, 4> CFormNames = {"Coldfire", "ESP", "simulator", "report lines"};
constexpr std::string_view CMarkerText = "Stored reports: ";

} // namespace

std::string_view StoredFormName(TStoredForm form) {
    // A form out of range is named as Coldfire.
    return form < CFormNames.size() ? CFormNames[form] : CFormNames[sfColdfire];
}

std::string StoredFormLine(TStoredForm form) {
    const std::string_view name = StoredFormName(form);
    std::string line;
    // The length byte counts the two id bytes and the text: for "ESP" it is 2 + 16 + 3 = 21.
    line.push_back(char(2 + CMarkerText.size() + name.size()));
    line.push_back(char(CStoredFormMarkerID >> 8));
    line.push_back(char(CStoredFormMarkerID & 0xFF));
    line.append(CMarkerText);
    line.append(name);
    return line;
}

bool IsStoredFormMarker(std::string_view report, TStoredForm& form) {
    // The report is checked without a length byte (its id sits at 0 and 1), and its name must
    // match a form name exactly; on false, form is left unchanged.
    if (report.size() < 2 + CMarkerText.size() || uint8_t(report[0]) != (CStoredFormMarkerID >> 8) ||
        uint8_t(report[1]) != (CStoredFormMarkerID & 0xFF) || report.substr(2, CMarkerText.size()) != CMarkerText)
        return false;
    const std::string_view name = report.substr(2 + CMarkerText.size());
    for (size_t i = 0; i < CFormNames.size(); ++i) {
        if (name == CFormNames[i]) {
            form = TStoredForm(i);
            return true;
        }
    }
    return false;
}

bool IsArchivedID(uint16_t id) {
    // Ids below 0xF000 lose bit 15: 0x8015 becomes 0x7015 and is archived, 0x7901 is not.
    if ((id & 0xF000) != 0xF000) id &= 0x7FFF;
    return id < 0x7000 || id == 0x7900 || id == 0x7015 || id >= 0x7F00;
}

std::string StoredTextLines(std::string_view line) {
    uint16_t id = 0;
    if (!ReportLineID(line, id) || !IsArchivedID(id)) return {};
    std::string stored;
    stored.reserve(line.size() + line.size() / CStoredTextPiece + 1);
    for (;;) {
        // A line of exactly two pieces' length is stored as two full pieces followed by a length
        // byte of 0.
        const size_t take = line.size() < CStoredTextPiece ? line.size() : CStoredTextPiece;
        stored.push_back(char(take));
        stored.append(line.substr(0, take));
        line.remove_prefix(take);
        // A whole piece continues: the line ends with a shorter (perhaps empty) one.
        if (take < CStoredTextPiece) break;
    }
    return stored;
}

} // namespace vq
