/*
 * Fills a GroundTruthConfig from two JSON descriptions, one of the dataset and one of the
 * algorithm. fromJson resets the config and runs the two readers in turn. Each reader registers
 * its options in an OptionSet, most of them bound directly to config fields, checks the JSON
 * types, lets assignFromJson write the values, and then parses by hand the members that need more
 * than a plain assignment. A value that fails a check is thrown as an option error naming its key.
 * Later steps may override earlier ones, so the order inside a reader is part of the result.
 */
#include "calibration/groundtruth/GroundTruthConfig.h"

#include "base/Log.h"
#include "base/options/JsonOptions.h"
#include "base/options/OptionErrors.h"
#include "base/options/OptionSet.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace {

namespace keys = groundtruth_keys;

// Every option of the two sets carries this description.
constexpr const char* kDescription = "String removed in Release";

// The whole text must be the word: "NaN" passes, " nan" with a leading space does not.
bool isNanText(const std::string& text)
{
    std::string lower = text;
    // std::tolower is undefined for negative values other than EOF, which a plain char can hold;
    // hence the unsigned char parameter.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "nan";
}

// The double value of a mandatory member: a number, or "nan" in any case.
double requireDoubleOption(const kvjson::Json& object, const std::string& key)
{
    // A missing member reads as null, so absent and null end in the same error.
    const kvjson::Json& value = object[key];
    if (value.isNull())
        bv::throwOptionMissingValue(key);
    // A text is accepted only when it spells nan: "0.5" in quotes is refused, not converted.
    if (value.isString()) {
        if (isNanText(value.stringValue()))
            return std::nan("");
        bv::throwOptionInvalidValue(key, value.stringValue());
    }
    if (!value.isNumber())
        bv::throwOptionInvalidValue(key, value.dump());
    return value.numberValue();
}

// The option framework reads a value of the wrong JSON type as 0, false or empty; a description
// is refused instead, naming the key. Bool options take true or false, number options a number
// or "nan" (any case), text and named options a text; the JSON-valued options are checked where
// they are read.
void requireMemberTypes(const bv::OptionSet& set, const kvjson::Json& options)
{
    // Anything but an object has no members to check and is left to assignFromJson.
    if (!options.isObject())
        return;
    using Type = bv::OptionValue::Type;
    for (const auto& [key, value] : options.objectItems()) {
        if (value.isNull() || !set.has(key))
            continue; // a null keeps the default; an unknown key fails in assignFromJson
        const char* expected = nullptr;
        // Only the JSON type is judged here, not the value: an Int option lets 2.5 through and an
        // Enum option any text.
        switch (set.at(key).value.type()) {
        case Type::Bool:
            if (!value.isBool())
                expected = "true or false";
            break;
        case Type::Int:
        case Type::Float:
        case Type::Double:
            if (!value.isNumber() && !(value.isString() && isNanText(value.stringValue())))
                expected = "a number";
            break;
        case Type::String:
        case Type::Enum:
            if (!value.isString())
                expected = "a text";
            break;
        default:
            break;
        }
        // A Bool option given as 5 is reported as "5 is not true or false".
        if (expected)
            bv::throwOptionInvalidValue(key, value.dump() + " is not " + expected);
    }
}

// A JSON-valued member that must be an array when given.
void requireArray(const kvjson::Json& value, const char* key)
{
    if (!value.isNull() && !value.isArray())
        bv::throwOptionInvalidValue(key, value.dump() + " is not a list");
}

void add(bv::OptionSet& set, const char* key, bv::OptionValue value)
{
    set.setOption(bv::Option(key, kDescription, std::move(value)));
}

// A pair from an array of exactly two numbers; any other length leaves the pair alone.
// A histogram's bin width and bin count. The count sizes the histogram, so it must lie in
// [0, kMaxHistogramBins] (a fraction is truncated), and the width must be a finite number of at
// least 0; anything else is refused with the key.
void readPair(const kvjson::Json& json, const char* key, std::pair<double, std::int32_t>& pair)
{
    // Leaving early keeps the pair's present values: null or [0.01] changes nothing and raises no
    // error.
    if (json.isNull() || !json.isArray() || json.arrayItems().size() != 2)
        return;
    // Both numbers pass through float, so a width written as 0.1 ends up as the double
    // 0.10000000149.
    const float first = bv::jsonToFloat(json[0], key);
    const float second = bv::jsonToFloat(json[1], key);
    // This test and the next are negated as a whole, so that NaN, which fails every ordered
    // comparison, is refused as well.
    if (!(std::isfinite(first) && first >= 0.0f))
        bv::throwOptionInvalidValue(key, json.dump() + ": the bin width must be a finite number of at least 0");
    if (!(second >= 0.0f && second < float(GroundTruthConfig::kMaxHistogramBins + 1)))
        bv::throwOptionInvalidValue(key, json.dump() + ": the bin count must be from 0 to " +
                                             std::to_string(GroundTruthConfig::kMaxHistogramBins));
    pair.first = static_cast<double>(first);
    // The range test has to come first, because converting a float outside the int32 range is
    // undefined. A count of 20.9 becomes 20.
    pair.second = static_cast<std::int32_t>(second);
}

} // namespace

// The table is built on the first call and kept until the program ends, so the returned reference
// stays valid for the option sets that bind it. The two tables below work the same way.
const bv::EnumNameTable<GroundTruthConfig::Format>& GroundTruthConfig::formatNames()
{
    static const bv::EnumNameTable<Format> table = {
        {"auto", Format::Auto}, {"recording", Format::Recording}, {"csv", Format::Csv}};
    return table;
}

const bv::EnumNameTable<GroundTruthConfig::Type>& GroundTruthConfig::typeNames()
{
    static const bv::EnumNameTable<Type> table = {
        {"none", Type::None},
        {"pose_trajectory", Type::PoseTrajectory},
        {"not_evaluated", Type::NotEvaluated},
        {"recording_poses", Type::RecordingPoses},
        {"gravity_negative_y", Type::GravityNegativeY},
        {"gravity_positive_y", Type::GravityPositiveY}};
    return table;
}

const bv::EnumNameTable<bv::FrameOfReference>& GroundTruthConfig::frameNames()
{
    using F = bv::FrameOfReference;
    // "auto" is shared with the Format table: an unknown frame is left for the loader to fill.
    static const bv::EnumNameTable<F> table = {
        {"auto", F::Unknown},          {"invalid", F::Invalid},
        {"depth", F::Depth},           {"ios_color", F::iOSColor},
        {"core_visible", F::CoreVisible}, {"controller_imu", F::ControllerIMU},
        {"first_color_camera", F::FirstColorCamera}};
    return table;
}

void GroundTruthConfig::fromJson(GroundTruthConfig& config, const kvjson::Json& datasetOptions,
                                 const kvjson::Json& algorithmOptions,
                                 const std::string& datasetPath)
{
    // Starting from defaults keeps values of an earlier load out, which matters most for the
    // lists, since the readers append to them. The options write straight into config, so an
    // exception from either reader leaves it partly filled.
    config = GroundTruthConfig();
    readDatasetOptions(config, datasetOptions, datasetPath);
    readAlgorithmOptions(config, algorithmOptions);
}

void GroundTruthConfig::readDatasetOptions(GroundTruthConfig& config, const kvjson::Json& options,
                                           const std::string& datasetPath)
{
    config.datasetPath = datasetPath;

    // Both locals are filled through the pointers handed to set. They are declared before it and
    // so outlive it.
    kvjson::Json alignment;
    kvjson::Json extraTrajectories;
    bv::OptionSet set("GroundTruth config from dataset");
    // Options bound by pointer write into config during assignFromJson; where the description has
    // no such member or a null, the field keeps its default.
    add(set, keys::kPosesInverted, bv::OptionValue(&config.posesInverted));
    add(set, keys::kAssumeIdentityBody, bv::OptionValue(&config.assumeIdentityBodyAlignment));
    add(set, keys::kTimestampsSynchronized, bv::OptionValue(&config.timestampsSynchronized));
    add(set, keys::kTimestampsInSeconds, bv::OptionValue(&config.timestampsInSeconds));
    add(set, keys::kEstimateBody, bv::OptionValue(&config.estimateBodyAlignment));
    add(set, keys::kGroundTruthPath, bv::OptionValue(&config.groundTruthPath));
    add(set, keys::kExtraPathA, bv::OptionValue(&config.extraTrajectoryPathA));
    add(set, keys::kExtraPathB, bv::OptionValue(&config.extraTrajectoryPathB));
    add(set, keys::kExtraPathC, bv::OptionValue(&config.extraTrajectoryPathC));
    add(set, keys::kVelocityPath, bv::OptionValue(&config.velocityPath));
    add(set, keys::kAlignmentSetting1, bv::OptionValue(&config.alignmentSetting1));
    add(set, keys::kAlignmentSetting2, bv::OptionValue(&config.alignmentSetting2));
    add(set, keys::kResamplingPeriod, bv::OptionValue(&config.resamplingPeriod));
    add(set, keys::kAlignmentSetting3, bv::OptionValue(&config.alignmentSetting3));
    add(set, keys::kMaxInterpolationGap, bv::OptionValue(&config.maxInterpolationGap));
    add(set, keys::kFormat, bv::OptionValue::bindEnum(&config.format, formatNames()));
    add(set, keys::kType, bv::OptionValue::bindEnum(&config.type, typeNames()));
    add(set, keys::kFrameOfReference,
        bv::OptionValue::bindEnum(&config.frameOfReference, frameNames()));
    add(set, keys::kAlignment, bv::OptionValue(&alignment));
    // This option, the time offset and the body alignment are held by value in the set instead of
    // being bound to a field. They are read back further down, because each needs a conversion, a
    // change of sign or a NaN test before it may touch config.
    add(set, keys::kExtraTransform, bv::OptionValue(Pose3f()));
    add(set, keys::kTimeOffset, bv::OptionValue(bv::unsetDouble()));
    add(set, keys::kBodyAlignment, bv::OptionValue(Pose3f()));
    add(set, keys::kExtraTrajectories, bv::OptionValue(&extraTrajectories));

    // Must run before assignFromJson: once a wrong type has been read as 0 or false, it can no
    // longer be told from a value that was really given.
    requireMemberTypes(set, options);
    set.assignFromJson(options);
    // alignment is bound as raw JSON, so the type check above lets any shape through and an object
    // is demanded here. The trajectory list gets the same treatment, down to each of its entries,
    // before any of them is used.
    if (!alignment.isNull() && !alignment.isObject())
        bv::throwOptionInvalidValue(keys::kAlignment, alignment.dump() + " is not an object");
    requireArray(extraTrajectories, keys::kExtraTrajectories);
    if (extraTrajectories.isArray())
        for (const kvjson::Json& path : extraTrajectories.arrayItems())
            if (!path.isString())
                bv::throwOptionInvalidValue(keys::kExtraTrajectories, path.dump() + " is not a text");

    // The nested alignment is read first so that the separate time offset and body alignment below
    // can override what it set.
    if (!alignment.isNull())
        readAlignment(config, alignment);
    // The sign differs from that of the alignment's own time offset, which readAlignment stores
    // unchanged: 0.1 given here becomes -0.1, while 0.1 given there stays 0.1. NaN leaves the
    // earlier value in place.
    const double timeOffset = set.at(keys::kTimeOffset).value.asDouble();
    if (!std::isnan(timeOffset))
        config.timeOffset = -timeOffset;
    // Taken over without a NaN test, unlike the body alignment that follows.
    config.extraTrajectoryTransform = set.at(keys::kExtraTransform).value.asPose().toPose3d();
    // A pose containing NaN counts as not given and keeps what readAlignment or the defaults have
    // set.
    const Pose3f& body = set.at(keys::kBodyAlignment).value.asPose();
    if (!body.hasNaN())
        config.bodyAlignment = body.toPose3d();
    // The step of the alignment's time grid: a positive finite number of seconds.
    if (!(std::isfinite(config.resamplingPeriod) && config.resamplingPeriod > 0.0))
        bv::throwOptionInvalidValue(keys::kResamplingPeriod, std::to_string(config.resamplingPeriod));
    if (!extraTrajectories.isNull())
        for (const kvjson::Json& path : extraTrajectories.arrayItems())
            config.extraTrajectoryPaths.push_back(path.stringValue());
}

void GroundTruthConfig::readAlgorithmOptions(GroundTruthConfig& config,
                                             const kvjson::Json& options)
{
    // These three are taken as raw JSON and parsed after assignFromJson, because the list needs a
    // limit on its length and the pairs need range tests on their numbers.
    kvjson::Json values;
    kvjson::Json pairA;
    kvjson::Json pairB;
    bv::OptionSet set("GroundTruth config from algoDesc");
    add(set, keys::kSwitch1, bv::OptionValue(&config.alignmentSwitch1));
    add(set, keys::kSwitch2, bv::OptionValue(&config.alignmentSwitch2));
    add(set, keys::kSwitch3, bv::OptionValue(&config.alignmentSwitch3));
    add(set, keys::kSwitch4, bv::OptionValue(&config.alignmentSwitch4));
    add(set, keys::kSwitch6, bv::OptionValue(&config.alignmentSwitch6));
    add(set, keys::kSwitch5, bv::OptionValue(&config.alignmentSwitch5));
    add(set, keys::kJitterSigma, bv::OptionValue(&config.jitterSmoothingSigma));
    add(set, keys::kJitterDuration, bv::OptionValue(&config.jitterSubsequenceDuration));
    add(set, keys::kAlignmentValues, bv::OptionValue(&values));
    add(set, keys::kAlignmentPairA, bv::OptionValue(&pairA));
    add(set, keys::kAlignmentPairB, bv::OptionValue(&pairB));

    requireMemberTypes(set, options);
    set.assignFromJson(options);
    requireArray(values, keys::kAlignmentValues);
    requireArray(pairA, keys::kAlignmentPairA);
    requireArray(pairB, keys::kAlignmentPairB);

    // The window lengths size the relative-error figures: each window is a pass over the
    // samples with four histograms of its own.
    if (values.isArray() && values.arrayItems().size() > std::size_t(kMaxRelativeErrorWindows))
        bv::throwOptionInvalidValue(keys::kAlignmentValues,
                                    std::to_string(values.arrayItems().size()) +
                                        " window lengths; at most " +
                                        std::to_string(kMaxRelativeErrorWindows) + " are taken");
    // Comes after the length limit, so an oversized list is refused before anything is copied. The
    // values pass through float, as those of the pairs do.
    if (values.isArray())
        for (const kvjson::Json& value : values.arrayItems())
            config.alignmentValues.push_back(
                static_cast<double>(bv::jsonToFloat(value, keys::kAlignmentValues)));
    // Both pairs must be read before the total is formed, since it uses their bin counts; a pair
    // that was not given enters with its default.
    readPair(pairA, keys::kAlignmentPairA, config.alignmentPairA);
    readPair(pairB, keys::kAlignmentPairB, config.alignmentPairB);
    // Every window has two histograms of each kind.
    const double bins = 2.0 * double(config.alignmentValues.size()) *
                        (double(config.alignmentPairA.second) + double(config.alignmentPairB.second));
    // Three windows with counts of 100 and 50 make 2 · 3 · (100 + 50) = 900 bins. The number of
    // windows and each bin count have limits of their own, but their product can still grow large,
    // hence this limit on the total. It is computed in double so that the product cannot overflow
    // an integer. An empty list gives 0 and passes.
    if (bins > double(kMaxHistogramBinsInAll))
        bv::throwOptionInvalidValue(
            keys::kAlignmentValues,
            bv::formatString("%zu windows with histograms of %d (%s) and %d (%s) bins make %.0f bins; at most %d in all",
                             config.alignmentValues.size(), config.alignmentPairA.second,
                             keys::kAlignmentPairA, config.alignmentPairB.second,
                             keys::kAlignmentPairB, bins, kMaxHistogramBinsInAll));
}

// Reads the nested form of the alignment, in which the body pose is mandatory while the world pose
// and the time offset may be left out.
void GroundTruthConfig::readAlignment(GroundTruthConfig& config, const kvjson::Json& alignment)
{
    const kvjson::Json& body = alignment[keys::kAlignBody];
    if (body.isNull())
        bv::throwOptionMissingValue(keys::kAlignBody);
    config.bodyAlignment = bv::jsonToPose(body, keys::kAlignBody).toPose3d();
    // A world pose that is absent or null leaves worldAlignment as it was.
    const kvjson::Json& world = alignment[keys::kAlignWorld];
    if (!world.isNull())
        config.worldAlignment = bv::jsonToPose(world, keys::kAlignWorld).toPose3d();
    // hasMember tells an absent member, which leaves timeOffset alone, from one given as null,
    // which requireDoubleOption refuses. The text nan is accepted and stored as NaN.
    if (alignment.hasMember(keys::kAlignTimeOffset))
        config.timeOffset = requireDoubleOption(alignment, keys::kAlignTimeOffset);
}
