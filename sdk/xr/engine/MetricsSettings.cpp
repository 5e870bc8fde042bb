/*
 * Turns the three metrics options into the evaluation settings of one trajectory, and boils
 * batches of prediction errors down to single lines of a plot file. The two halves share no state.
 * In the first, the selection's type and length are checked before its elements are converted, and
 * the output folder is made last, so options that are refused leave no folder behind. In the
 * second, the plot object tries to open its logger once, at construction, and a write then formats
 * a whole batch into one line for it.
 */
#include "xr/engine/MetricsSettings.h"

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/options/OptionErrors.h"
#include "base/options/OptionSet.h"
#include "base/options/TextTable.h"

#include <KV/Profiling.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>

namespace PE {

namespace {

constexpr int kSelectionOptionText = 1700;
constexpr int kLowerBoundOptionText = 1701;
constexpr int kUpperBoundOptionText = 1702;

constexpr const char* kPlotFileName = "predictionQuality.plot";
// Describes the columns that predictionQualitySummaryLine prints: a change of the order there
// (average, minimum, maximum, count) has to be made here too.
constexpr const char* kPlotHeader =
    "# [MonitorStartTimestamp] [TestedGap]\n"
    "#     [Avg/Min/Max (count) Rotation-x] [Avg/Min/Max (count) Rotation-y] [Avg/Min/Max (count) "
    "Rotation-z]\n"
    "#     [Avg/Min/Max (count) Translation-x] [Avg/Min/Max (count) Translation-y] [Avg/Min/Max "
    "(count) Translation-z]\n";

// A window length (element `index` of the selection) that is neither a number nor "nan".
[[noreturn]] void throwSelectionElement(const bv::OptionValue& element, std::size_t index)
{
    std::string what;
    switch (element.type()) {
    case bv::OptionValue::Type::String: what = "\"" + element.asString() + "\""; break;
    case bv::OptionValue::Type::Bool: what = "a boolean"; break;
    case bv::OptionValue::Type::List:
    case bv::OptionValue::Type::Vector3f:
    case bv::OptionValue::Type::Pose: what = "a list"; break;
    default: what = "no number"; break;
    }
    // Elements are counted from 1 in the message: index 0 is reported as "element 1".
    bv::throwOptionInvalidValue(metricsSelectionOptionName(),
                                "element " + std::to_string(index + 1) + " is " + what +
                                    ": each window length is a number of seconds or \"nan\"");
}

bool isNanText(std::string text)
{
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char may hold for bytes outside ASCII.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    // The whole text has to match: "NaN" passes, while " nan" and "-nan" do not.
    return text == "nan";
}

// Numbers as they are, a nan string as NaN; anything else (a word, a list, an object) is an
// invalid value of the selection, named.
std::vector<double> optionListToDoubles(const std::vector<bv::OptionValue>& list)
{
    std::vector<double> out;
    for (std::size_t index = 0; index < list.size(); ++index) {
        const bv::OptionValue& element = list[index];
        switch (element.type()) {
        case bv::OptionValue::Type::String:
            if (!isNanText(element.asString()))
                throwSelectionElement(element, index);
            // The NaN keeps its place in the list, so 1, "nan", 5 gives three windows and later
            // ones do not move up.
            out.push_back(std::numeric_limits<double>::quiet_NaN());
            break;
        case bv::OptionValue::Type::Int: out.push_back(double(element.asInt())); break;
        case bv::OptionValue::Type::Float: out.push_back(double(element.asFloat())); break;
        case bv::OptionValue::Type::Double: out.push_back(element.asDouble()); break;
        // Does not return, so an element is either appended or ends the conversion; the result is
        // as long as the list.
        default: throwSelectionElement(element, index);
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
    // Checked before asList is used below; a single number is refused too, not taken as a list of
    // one.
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

    // With "/run/metrics/live" and kind 1 the stem is "live", the folder "/run/metrics", and
    // "/run/metrics/trackedPreUkf" is created. With an empty path these fields keep their defaults
    // and the disk is not touched.
    if (!outputPath.empty()) {
        settings.fileStem = bv::fileNameOfPath(outputPath);
        settings.outputFolder = bv::directoryOfPath(outputPath);
        settings.labels[0] = "";
        settings.kindName = trajectoryKindName(kind);
        bv::createDirectoryTree(settings.outputFolder + "/" + settings.kindName);
    }
    return settings;
}

std::string predictionQualitySummaryLine(const std::vector<PredictionErrorSample>& samples,
                                         double monitorStartTime, double testedGap)
{
    // Running figures of one error component. The minimum starts at the largest float so that the
    // first value replaces it; the sum is a double to lose less when many floats are added.
    struct Group {
        std::int32_t count = 0;
        double sum = 0.0;
        float minimum = std::numeric_limits<float>::max();
        float maximum = 0.0f;
    } groups[6];
    for (const PredictionErrorSample& sample : samples) {
        for (int i = 0; i < 6; ++i) {
            const float value = sample.errors[i];
            // One NaN would turn the sum, and so the average, into NaN. Components are judged
            // singly: a sample without a rotation still counts for its translations.
            if (std::isnan(value))
                continue;
            groups[i].minimum = std::min(groups[i].minimum, value);
            groups[i].maximum = std::max(groups[i].maximum, value);
            groups[i].sum += value;
            ++groups[i].count;
        }
    }
    double average[6];
    for (int i = 0; i < 6; ++i) {
        // Without this case the average would be 0/0 and the minimum would print as the largest
        // float; the maximum is already 0. Otherwise the count is that of the values used: 0.1,
        // NaN and 0.3 give average 0.2 over 2.
        if (groups[i].count == 0) {
            groups[i].minimum = 0.0f;
            average[i] = 0.0;
        } else {
            average[i] = groups[i].sum / groups[i].count;
        }
    }
// Expands to the four arguments of one group, in the order of its "%.3f %.3f %.3f %d".
#define PE_GROUP(i) average[i], double(groups[i].minimum), double(groups[i].maximum), groups[i].count
    // The number in a label is its own column, counting from 1: start and gap are columns 1 and 2,
    // "rx3" is column 3, its four figures are 4 to 7, and so "ry8" is column 8. Adding a field
    // shifts the labels after it.
    return bv::formatString("%.3f %.3f \t rx3 %.3f %.3f %.3f %d \t ry8 %.3f %.3f %.3f %d \t rz13 "
                            "%.3f %.3f %.3f %d \t tx18 %.3f %.3f %.3f %d \t ty23 %.3f %.3f %.3f "
                            "%d \t tz28 %.3f %.3f %.3f %d\n",
                            monitorStartTime, testedGap, PE_GROUP(0), PE_GROUP(1), PE_GROUP(2),
                            PE_GROUP(3), PE_GROUP(4), PE_GROUP(5));
#undef PE_GROUP
}

PredictionQualityPlot::PredictionQualityPlot()
{
    // A logger that throws must not stop its owner from being built: m_logger stays null and
    // isOpen reports false.
    try {
        m_logger = std::make_unique<KV::ProfilingFileLogger>(kPlotFileName, kPlotHeader);
    } catch (const std::exception& e) {
        BV_LOG_WARNING("No %s: %s", kPlotFileName, e.what());
    }
}

// Defined here because the header only declares the logger type, and unique_ptr needs the complete
// type to delete it.
PredictionQualityPlot::~PredictionQualityPlot() = default;

bool PredictionQualityPlot::isOpen() const
{
    return m_logger && m_logger->isOpen();
}

void PredictionQualityPlot::write(const std::vector<PredictionErrorSample>& samples,
                                  double monitorStartTime, double testedGap)
{
    // The finished line goes through "%s" so that it is not itself read as a format. It is not
    // built at all when the file is closed.
    if (isOpen())
        m_logger->printf("%s",
                         predictionQualitySummaryLine(samples, monitorStartTime, testedGap).c_str());
}

} // namespace PE
