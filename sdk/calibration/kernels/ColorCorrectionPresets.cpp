/*
 * Looks up nine-element colour matrices by exact, case-sensitive name, so "identity" in lower case
 * gets the default matrix.
 */
#include "calibration/kernels/ColorCorrectionPresets.h"

#include <unordered_map>

namespace {

const ColorCorrectionPresets::Matrix kDefault = {0.9868432f,  0.09519511f, -0.13286111f,
                                                 -0.04864648f, 0.7132022f,  0.11786762f,
                                                 -0.22313026f, -0.03167281f, 1.1514134f};

const std::unordered_map<std::string, ColorCorrectionPresets::Matrix>& presets()
{
    static const auto table = [] {
        std::unordered_map<std::string, ColorCorrectionPresets::Matrix> t;
        t.max_load_factor(1.0f);
        // Eight buckets at a load factor of 1 hold up to eight entries without rehashing.
        t.reserve(8);
        t.emplace("IDENTITY", ColorCorrectionPresets::Matrix{1, 0, 0, 0, 1, 0, 0, 0, 1});
        t.emplace("DEFAULT", kDefault);
        t.emplace(ColorCorrectionPresets::kDefaultSensorKey, kDefault);
        return t;
    }();
    return table;
}

} // namespace

ColorCorrectionPresets::Matrix ColorCorrectionPresets::lookup(const std::string& key)
{
    const auto& table = presets();
    const auto found = table.find(key);
    // at() throws if its key is missing, so the "DEFAULT" entry must stay in the table for unknown
    // keys to work.
    return found != table.end() ? found->second : table.at("DEFAULT");
}
