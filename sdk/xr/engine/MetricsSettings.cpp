#include "xr/engine/MetricsSettings.h"

#include "base/Exception.h"
#include "base/Paths.h"
#include "base/options/OptionErrors.h"
#include "base/options/OptionSet.h"
#include "base/options/TextTable.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace PE {

namespace {

constexpr int kSelectionOptionText = 1700;
constexpr int kLowerBoundOptionText = 1701;
constexpr int kUpperBoundOptionText = 1702;

bool isNanText(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text == "nan";
}

// Numbers as they are, a nan string as NaN.
std::vector<double> optionListToDoubles(const std::vector<bv::OptionValue>& list)
{
    std::vector<double> out;
    for (const bv::OptionValue& element : list) {
        switch (element.type()) {
        case bv::OptionValue::Type::String:
            if (!isNanText(element.asString()))
                bv::throwOptionInvalidValue("unknown", element.asString());
            out.push_back(std::numeric_limits<double>::quiet_NaN());
            break;
        case bv::OptionValue::Type::Int: out.push_back(double(element.asInt())); break;
        case bv::OptionValue::Type::Float: out.push_back(double(element.asFloat())); break;
        default: out.push_back(element.asDouble()); break;
        }
    }
    return out;
}

// A number option as a double (integers and floats widened).
double optionAsDouble(const bv::OptionValue& value)
{
    switch (value.type()) {
    case bv::OptionValue::Type::Int: return double(value.asInt());
    case bv::OptionValue::Type::Float: return double(value.asFloat());
    default: return value.asDouble();
    }
}

} // namespace

const char* trajectoryKindName(std::int32_t kind)
{
    switch (kind) {
    case TrajectoryKindTracked: return "tracked";
    case TrajectoryKindTrackedPreUkf: return "trackedPreUkf";
    default: return "predicted";
    }
}

const char* metricsSelectionOptionName() { return bv::textTableEntry(kSelectionOptionText); }
const char* metricsLowerBoundOptionName() { return bv::textTableEntry(kLowerBoundOptionText); }
const char* metricsUpperBoundOptionName() { return bv::textTableEntry(kUpperBoundOptionText); }

MetricsEvaluationSettings makeMetricsEvaluationSettings(const bv::OptionSet& options,
                                                        const std::string& outputPath,
                                                        std::int32_t kind)
{
    MetricsEvaluationSettings settings;
    settings.trackerOutput = kind != TrajectoryKindPredicted;

    const bv::OptionValue& selection = options.at(metricsSelectionOptionName()).value;
    if (selection.type() != bv::OptionValue::Type::List)
        bv::throwOptionInvalidValue(metricsSelectionOptionName(),
                                    selection.toJson().dump() +
                                        ": a list of window lengths in seconds is expected");
    // Each window is a pass over the trajectory and three CSV files of each trajectory.
    if (selection.asList().size() > std::size_t(kMaxStationaryWindows))
        bv::throwOptionInvalidValue(metricsSelectionOptionName(),
                                    std::to_string(selection.asList().size()) +
                                        " window lengths; at most " +
                                        std::to_string(kMaxStationaryWindows) + " are taken");
    settings.selection = optionListToDoubles(selection.asList());
    settings.lowerBound = optionAsDouble(options.at(metricsLowerBoundOptionName()).value);
    settings.upperBound = optionAsDouble(options.at(metricsUpperBoundOptionName()).value);

    if (!outputPath.empty()) {
        settings.fileStem = bv::fileNameOfPath(outputPath);
        settings.outputFolder = bv::directoryOfPath(outputPath);
        settings.labels[0] = "";
        settings.kindName = trajectoryKindName(kind);
        bv::createDirectoryTree(settings.outputFolder + "/" + settings.kindName);
    }
    return settings;
}

} // namespace PE
