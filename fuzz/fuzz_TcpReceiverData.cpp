// Feeds arbitrary bytes to what the TCP receiver parses on its data connection: the
// 20-byte archive record header and live data lines (the FPGA report text of a line that
// looks like one). Checks what they promise: a header is read from exactly 20 bytes and
// gives them back unchanged; a line that is not converted comes back as it was, and only
// lines that pass the FPGA test and are hexadecimal text are converted. The first input
// byte picks the decimal separator and whether lines are converted; the rest is both a
// header candidate and a series of lines split at LF.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/App_Tools.h"
#include "network/VQ_TcpReceiver.h"

using namespace vq;

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "receiver data check failed: %s\n", what);
    std::abort();
}

void Check(bool ok, const char* what) {
    if (!ok) Fail(what);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    TFormatSettings fs;
    fs.DecimalSeparator = (data[0] & 1) ? ',' : '.';
    const bool convert = (data[0] & 2) != 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    TArchiveRecordHeader h;
    const bool parsed = ParseArchiveRecordHeader(rest, h);
    Check(parsed == (rest.size() >= CArchiveHeaderSize), "header length rule");
    if (parsed) {
        char back[CArchiveHeaderSize];
        std::memcpy(back, &h.Start, 8);
        std::memcpy(back + 8, &h.End, 8);
        std::memcpy(back + 16, &h.Length, 4);
        Check(std::memcmp(back, rest.data(), CArchiveHeaderSize) == 0, "header not read as stored");
    }

    size_t pos = 0;
    while (pos <= rest.size()) {
        const size_t lf = rest.find('\n', pos);
        const std::string line(rest.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos));
        const std::string text = TcpDataLineText(line, convert, fs);
        const bool fpga = convert && line.size() >= 4 && line[3] == '1' && line.compare(0, 4, "7901") != 0;
        if (!fpga || HexToStr(line).size() < 2) Check(text == line, "line changed that is no FPGA report");
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return 0;
}
