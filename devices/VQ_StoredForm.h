// How the stored lines of the archive decode. A stored line is one length byte n and n
// bytes; most are binary report strings of a counter, decoded as a Coldfire counter's
// reports. A source of another kind puts a form marker before its stored lines (at the
// start of every record and wherever its form changes): a message report 0x7FEC whose
// text names the form. The archive's reader takes the marker to choose its decoder and
// delivers no line for it; a record without a marker decodes as Coldfire reports, as
// records written before there were markers (the archive receiver puts the Coldfire
// marker ahead of every record it hands on, so no record takes the form of the one
// before it).
//
// In the text form a stored line holds a report line's bytes (it begins with the
// report ID in 4 hexadecimal digits, never with the marker's 0x7F); a line longer than
// 254 bytes is stored in pieces of 255 bytes and a last shorter piece (possibly empty):
// a piece of 255 bytes always continues in the next stored line.
//
// Threads: plain functions and constants.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vq {

enum TStoredForm : uint8_t {
    sfColdfire = 0, // binary reports of a Coldfire counter (also: no marker)
    sfEsp = 1, // binary reports of an ESP counter
    sfSimulator = 2, // binary reports of the simulator
    sfText = 3, // report lines as text
};

constexpr uint16_t CStoredFormMarkerID = 0x7FEC;
// A text piece of this length continues in the next stored line.
constexpr size_t CStoredTextPiece = 255;

// The marker's stored line (length byte included).
std::string StoredFormLine(TStoredForm form);
// Whether a stored report (without its length byte) is a form marker; form gets it.
bool IsStoredFormMarker(std::string_view report, TStoredForm& form);
// The marker's text: "Coldfire", "ESP", "simulator", "report lines".
std::string_view StoredFormName(TStoredForm form);

// Whether the archive keeps reports of this ID: below 0x7000, 0x7900, 0x7015 and
// 0x7F00 and above; bit 15 (lost data) is not counted unless the top four bits are all
// set (a packed report).
bool IsArchivedID(uint16_t id);

// The stored lines of one report line (length bytes included, pieces back to back);
// empty when the archive keeps no line of its ID: lines whose first 4 characters are no
// hexadecimal report ID, and IDs that IsArchivedID refuses. A 100 ms time stamp's line
// (7016) is not kept either: it is no one-second time stamp.
std::string StoredTextLines(std::string_view line);

} // namespace vq
