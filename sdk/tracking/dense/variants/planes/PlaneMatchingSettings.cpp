/*
 * Copies engine options into the settings record through three tables keyed by option name: real
 * numbers, integers and keyword choices. The reader walks the option set once and tries the tables
 * in that order, passing over names found in none. Values are written as they are met, so an
 * option error leaves the fields set before it changed.
 */
#include "tracking/dense/variants/planes/PlaneMatchingSettings.h"

#include "base/options/OptionErrors.h"

#include <cmath>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using bv::OptionValue;

// Widens the three numeric types to double so that both numeric tables share one type check. Text
// is not parsed, so a string holding digits is refused as well. The default branch returns nothing
// and relies on the error call to throw.
double numericValue(const std::string& key, const OptionValue& value)
{
    switch (value.type()) {
    case OptionValue::Type::Int:
        return value.asInt();
    case OptionValue::Type::Float:
        return value.asFloat();
    case OptionValue::Type::Double:
        return value.asDouble();
    default:
        bv::throwOptionInvalidValue(key, "a number is expected");
    }
}

// The position of a word in the list is the number stored in the field, so the word order must
// match the field's numbering.
struct KeywordSetting {
    int32_t PlaneMatchingSettings::*field;
    std::vector<std::string> keywords;
};

} // namespace

bool readPlaneMatchingSettings(const bv::OptionSet& options, PlaneMatchingSettings& settings)
{
    namespace name = planeMatchingOption;
    // Pointers to members let one loop fill different fields; a further option of the same type
    // needs only a new entry. A name belongs in one table only, since the first match wins.
    const std::map<std::string, float PlaneMatchingSettings::*> reals = {
        {name::kReferenceWindow, &PlaneMatchingSettings::referenceWindowSeconds},
        {name::kSearchNearOffset, &PlaneMatchingSettings::searchNearOffset},
        {name::kSearchFarOffset, &PlaneMatchingSettings::searchFarOffset},
        {name::kMinRayElevation, &PlaneMatchingSettings::minRayElevationDegrees},
        {name::kMinPeakCount, &PlaneMatchingSettings::minPeakCount},
        {name::kInlierBand, &PlaneMatchingSettings::inlierBand},
    };
    const std::map<std::string, int32_t PlaneMatchingSettings::*> integers = {
        {name::kSamplePointCount, &PlaneMatchingSettings::samplePointCount},
        {name::kPatchSize, &PlaneMatchingSettings::patchSize},
        {name::kFullSearchPeriod, &PlaneMatchingSettings::fullSearchPeriod},
    };
    const std::map<std::string, KeywordSetting> keywords = {
        {name::kReferencePolicy,
         {&PlaneMatchingSettings::referencePolicy,
          {std::begin(name::kPolicyWords), std::end(name::kPolicyWords)}}},
        {name::kSamplingMode,
         {&PlaneMatchingSettings::samplingMode,
          {std::begin(name::kSamplingWords), std::end(name::kSamplingWords)}}},
    };

    for (const auto& [key, option] : options.options()) {
        if (const auto real = reals.find(key); real != reals.end()) {
            settings.*(real->second) = float(numericValue(key, option.value));
        } else if (const auto integer = integers.find(key); integer != integers.end()) {
            // Fractions are cut, not rounded: 24.9 becomes 24.
            settings.*(integer->second) = int32_t(std::trunc(numericValue(key, option.value)));
        } else if (const auto keyword = keywords.find(key); keyword != keywords.end()) {
            const OptionValue& value = option.value;
            // Checked before the text is read, so a number given for a choice setting raises the
            // error instead of being ignored like an unknown word.
            if (value.type() != OptionValue::Type::String &&
                value.type() != OptionValue::Type::Selector)
                bv::throwOptionInvalidValue(key, "a keyword is expected");
            const std::vector<std::string>& list = keyword->second.keywords;
            // The comparison is exact, including case: "gradient_grid" is the second sampling word
            // and stores 1.
            for (size_t index = 0; index < list.size(); ++index)
                if (list[index] == value.asString())
                    settings.*(keyword->second.field) = int32_t(index);
        }
    }
    // Failure is reported by exception only, so the result is never false.
    return true;
}
