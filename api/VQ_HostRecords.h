// The host's C records (include/vq_multisource.h) turned into the library's own types.
// Only the export unit and its tests include this header: it brings the public C
// declarations, whose struct TFHRSettings shares its name with vq::TFHRSettings.
#pragma once
#include <cstddef>
#include <type_traits>

#include "core/VQ_CommonTypes.h"
#include "vq_multisource.h"

static_assert(std::is_same_v<vq::TVQ_OnAppData::THostCode, TVQ_OnAppDataFunc>,
              "the host's application-data callback type");

namespace vq {

// The host's FHR record as ours. Only the entries are read: ErrorText, Count and the
// opaque format of the host's record are not; Count is recounted from the entries'
// Enabled flags, the format is the process default.
inline TFHRSettings FHRSettingsFromHost(const ::TFHRSettings& host) {
    TFHRSettings s;
    for (size_t i = 0; i < s.Entries.size(); ++i) {
        const TVQ_FHRSetting& h = host.Entries[i];
        TFHRSetting& e = s.Entries[i];
        e.A = h.A;
        e.B = h.B;
        e.Ratio = h.Ratio;
        e.Enabled = h.Enabled != 0;
        if (e.Enabled) ++s.Count;
    }
    return s;
}

// The host's callback and context as our handler; a NULL callback is no handler.
inline TVQ_OnAppData AppDataFromHost(TVQ_OnAppDataFunc callback, void* context) {
    return TVQ_OnAppData::FromHost(callback, context);
}

} // namespace vq
