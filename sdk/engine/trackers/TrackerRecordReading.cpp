/*
 * Fills the trackers' configuration records from resolved options and turns option words into
 * numbers. The readers go through small typed helpers that raise an option error on a missing or
 * unsuitable value, so a record's own default doesn't stand in for an option that is read. The
 * order of reads decides which error comes first when several options are bad. The word parsers
 * try the text table before the catalogue's words. A reader changes the record in place, and an
 * exception can leave it partly filled.
 */
#include "engine/trackers/TrackerRecordReading.h"

#include "engine/trackers/TrackerFactory.h"
#include "engine/trackers/TrackerSetTexts.h"

#include "base/options/JsonOptions.h"
#include "base/options/OptionErrors.h"
#include "tracking/dense/config/TrackerOptionKeys.h"
#include "tracking/dense/config/TrackerOptionReaders.h"
#include "tracking/dense/config/TrackerOptionWords.h"
#include "tracking/dense/depthtracker/DenseDepthTrackerConfig.h"
#include "tracking/dense/variants/intensity/LiveIntensityTrackerConfig.h"
#include "tracking/dense/variants/mesh/MeshDenseTracker.h"
#include "tracking/dense/variants/mesh/MeshIcpTracker.h"
#include "tracking/dense/variants/modelkeyframe/ModelKeyframeTrackerConfig.h"

#include <string>

namespace bv {

using kvjson::Json;
namespace key = trackeropt;
namespace words = trackerwords;
namespace text = trackersettext;

namespace {

// The options the records take, by their role in the records (the catalogue's keys).
constexpr const char* kDenseSwitch1 = key::kModelDepthOnly;        // keyframe depth registration
constexpr const char* kDenseSwitch4 = key::kKeyframeKeepPixelList; // keyframe pixel list
// One option with two uses: the depth tracker takes it as fixedTermScale, the live intensity
// tracker as noEigenNormalisation.
constexpr const char* kDenseSwitch2 = key::kModelRenderOption;     // fixed term scale
constexpr const char* kDenseSwitch3 = key::kUseDistortion;
constexpr const char* kDenseRealA = key::kMaxDepth;
constexpr const char* kDenseRealB = key::kMinDepth;
constexpr const char* kDenseRealC = key::kConvergedUpdate;
// For the mesh trackers this is the sample fraction itself. The model-keyframe and live intensity
// records store it as an override beside the preset fractions.
constexpr const char* kDenseRealD = key::kSampleFraction;
constexpr const char* kDenseRealE = key::kDepthNoiseScale;
constexpr const char* kDenseRealF = key::kMinModelDepth;
constexpr const char* kDenseRealG = key::kSampleFractionScale;
// The next five are the preset fractions. The depth record numbers the qualities: normal is 0,
// fast is 1 and accurate is 2; fast has one fraction for both tracking modes.
constexpr const char* kDenseRealH = key::kSampleFractionNormalMode0;
constexpr const char* kDenseRealI = key::kSampleFractionNormalMode1;
constexpr const char* kDenseRealJ = key::kSampleFractionAccurateMode0;
constexpr const char* kDenseRealK = key::kSampleFractionAccurateMode1;
constexpr const char* kDenseRealL = key::kSampleFractionFast;
constexpr const char* kDenseRealM = key::kMinRefreshIntervalMs;
constexpr const char* kDenseRealN = key::kIntensityMargin;
constexpr const char* kDenseCount = key::kAnchorFrames;
constexpr const char* kWeightScale = key::kFrameWeightScale;
constexpr const char* kFirstWeight = key::kFrameWeightGood;
constexpr const char* kSecondWeight = key::kFrameWeightPoor;
constexpr const char* kThirdWeight = key::kFrameWeightGoodAnchored;
constexpr const char* kFourthWeight = key::kFrameWeightPoorAnchored;

bool flag(const Json& options, const char* name) { return requireBoolOption(options, name); }
float real(const Json& options, const char* name) { return requireFloatOption(options, name); }
int32_t count(const Json& options, const char* name) { return requireIntOption(options, name); }
// Some record fields hold a switch as a byte; this stores exactly 1 or 0.
uint8_t byteFlag(const Json& options, const char* name) { return flag(options, name) ? 1 : 0; }

// The four frame weights in reading order, and the scale.
struct Weights {
    float first, second, third, fourth;
    void read(const Json& options)
    {
        // Reading is kept apart from scaling so that a reader can place other reads between them,
        // or leave the weights unscaled as the live intensity reader does.
        first = real(options, kFirstWeight);
        second = real(options, kSecondWeight);
        third = real(options, kThirdWeight);
        fourth = real(options, kFourthWeight);
    }
    void scale(float factor)
    {
        first *= factor;
        second *= factor;
        third *= factor;
        fourth *= factor;
    }
};

// The value of word in a table of text-table numbers (position = value); -1 when absent.
template <std::size_t N>
int positionOf(const int (&numbers)[N], const std::string& word)
{
    // The position is the option's value, so the order of a table is part of its meaning: a match
    // with the third entry returns 2. If a word stood twice, the first position would win.
    for (std::size_t k = 0; k < N; ++k) {
        if (word == textTableEntry(numbers[k]))
            return int(k);
    }
    return -1;
}

// The preset sample fractions of the model-keyframe and live intensity trackers, in their
// reading order: normal and accurate quality for both tracking modes, then the fast quality's.
template <typename Config>
void readPresetFractions(const Json& options, Config& c)
{
    c.sampleFractionMode0Normal = real(options, kDenseRealH);
    c.sampleFractionMode1Normal = real(options, kDenseRealI);
    c.sampleFractionMode0Accurate = real(options, kDenseRealJ);
    c.sampleFractionMode1Accurate = real(options, kDenseRealK);
    c.fractionQuality1 = real(options, kDenseRealL);
}

} // namespace

// The factory's reading of the weighting mode, kept beside the records that take it.
int32_t TrackerFactory::parseSixWayMode(const Json& options)
{
    const std::string word = requireStringOption(options, key::kWeightingMode);
    // For a word from the text table, its position is the mode. Other words are looked up in the
    // catalogue, which supplies its own value.
    const int position = positionOf(text::kWeightingWords, word);
    if (position >= 0)
        return position;
    int value = 0;
    if (words::lookupWord(words::kWeightingModeWords, word.c_str(), value))
        return value;
    // An unknown word falls back to mode 0 here, while parseLookupSwitch and
    // parseReferenceSelector raise an error for one.
    return 0;
}

bool parseLookupSwitch(const Json& options)
{
    const std::string word = requireStringOption(options, key::kLookupMode);
    if (word == textTableEntry(text::kLookupOn))
        return true;
    if (word == textTableEntry(text::kLookupOff))
        return false;
    // Catalogue words carry a number, and any number other than 0 means on.
    int value = 0;
    if (words::lookupWord(words::kLookupModeWords, word.c_str(), value))
        return value != 0;
    throwOptionInvalidValue(key::kLookupMode, word);
}

int32_t parseReferenceSelector(const Json& options)
{
    const std::string word = requireStringOption(options, key::kReferenceSelector);
    // The same two-step lookup as parseSixWayMode, but the selector has no fallback: a word in
    // neither table is an invalid value.
    const int position = positionOf(text::kSelectorWords, word);
    if (position >= 0)
        return position;
    int value = 0;
    if (words::lookupWord(words::kReferenceSelectorWords, word.c_str(), value))
        return value;
    throwOptionInvalidValue(key::kReferenceSelector, word);
}

void readModelKeyframeTrackerConfig(const Json& options, ModelKeyframeTrackerConfig& c)
{
    c.keyframeOptions.registerDepth = byteFlag(options, kDenseSwitch1);
    c.keyframeOptions.keepPixelListA = byteFlag(options, kDenseSwitch4);
    c.weightingMode = TrackerFactory::parseSixWayMode(options);
    c.maxDepth = real(options, kDenseRealA);
    c.useDistortion = flag(options, kDenseSwitch3);
    c.minModelDepth = real(options, kDenseRealF);
    c.convergedUpdate = real(options, kDenseRealC);
    readPresetFractions(options, c);
    // The scale is read before the weights here and after them in the depth reader. The products
    // are the same; just the order of possible errors differs.
    const float scale = real(options, kWeightScale);
    Weights w{};
    w.read(options);
    c.anchorWindow = count(options, kDenseCount);
    c.sampleFractionOverride = real(options, kDenseRealD);
    c.sampleFractionScale = real(options, kDenseRealG);
    c.intensityMargin = real(options, kDenseRealN);
    // Scaling must come before the four copies below, which take the products: a weight of 0.5
    // with a scale of 2 is stored as 1.0.
    w.scale(scale);
    c.f2fWeightDepthGood = w.first;
    c.f2fWeightDepthWeak = w.second;
    c.f2fWeightDepthGoodAnchored = w.third;
    c.f2fWeightDepthWeakAnchored = w.fourth;
}

void readDenseDepthTrackerConfig(const Json& options, DenseDepthTrackerConfig& c)
{
    c.keyframeOptions.registerDepth = byteFlag(options, kDenseSwitch1);
    c.keyframeOptions.keepPixelListA = byteFlag(options, kDenseSwitch4);
    c.lookupFlag = parseLookupSwitch(options);
    c.useDistortion = flag(options, kDenseSwitch3);
    c.maxDepth = real(options, kDenseRealA);
    c.minDepth = real(options, kDenseRealB);
    c.modelNearLimit = real(options, kDenseRealF);
    c.convergedUpdate = real(options, kDenseRealC);
    c.fixedTermScale = flag(options, kDenseSwitch2);
    c.depthNoiseScale = real(options, kDenseRealE);
    c.selector = parseReferenceSelector(options);
    // The weights stay local until the end, so the record receives them already scaled and never
    // holds the raw values.
    Weights w{};
    w.read(options);
    const float scale = real(options, kWeightScale);
    c.anchorFrames = count(options, kDenseCount);
    c.intensityMargin = real(options, kDenseRealN);
    c.presetFraction = real(options, kDenseRealD);
    c.presetFractionScale = real(options, kDenseRealG);
    c.fractionQuality0Mode0 = real(options, kDenseRealH);
    c.fractionQuality0Mode1 = real(options, kDenseRealI);
    c.fractionQuality2Mode0 = real(options, kDenseRealJ);
    c.fractionQuality2Mode1 = real(options, kDenseRealK);
    c.fractionQuality1 = real(options, kDenseRealL);
    // Of the readers here, this is the only one that takes the refresh interval.
    c.minRefreshIntervalMs = real(options, kDenseRealM);
    w.scale(scale);
    c.frameWeightGood = w.first;
    c.frameWeightPoor = w.second;
    c.frameWeightGoodAnchoring = w.third;
    c.frameWeightPoorAnchoring = w.fourth;
}

void readLiveIntensityTrackerConfig(const Json& options, LiveIntensityTrackerConfig& c)
{
    c.minModelDepth = real(options, kDenseRealF);
    c.keyframeOptions.registerDepth = byteFlag(options, kDenseSwitch1);
    c.keyframeOptions.keepPixelListA = byteFlag(options, kDenseSwitch4);
    // Read a second time, as the engine always has; the value is the same.
    c.minModelDepth = real(options, kDenseRealF);
    c.convergedUpdate = real(options, kDenseRealC);
    readPresetFractions(options, c);
    c.sampleFractionOverride = real(options, kDenseRealD);
    c.sampleFractionScale = real(options, kDenseRealG);
    c.noEigenNormalisation = byteFlag(options, kDenseSwitch2);
    Weights w{};
    w.read(options);
    // These four weights go in as read; in this record the scale isn't applied to them.
    c.f2fWeightDepthGood = w.first;
    c.f2fWeightDepthWeak = w.second;
    c.f2fWeightDepthGoodAnchored = w.third;
    c.f2fWeightDepthWeakAnchored = w.fourth;
    const float scale = real(options, kWeightScale);
    // The scale multiplies the model weights the record already holds, as no option sets them
    // here. The record must therefore be fresh: filling the same one twice with a scale of 2 would
    // multiply them by 4.
    c.f2fWeightModelWeakAnchored *= scale;
    c.f2fWeightModelGoodAnchored *= scale;
    c.f2fWeightModelGood *= scale;
    c.f2fWeightModelWeak *= scale;
    c.intensityMargin = real(options, kDenseRealN);
}

void readMeshIcpTrackerConfig(const Json& options, MeshIcpTrackerConfig& c)
{
    // The mesh trackers take a small part of the options, with no frame weights or preset
    // fractions. This one reads a weighting mode and no minimum depth.
    c.maxDepth = real(options, kDenseRealA);
    c.sampleFraction = real(options, kDenseRealD);
    c.weightingMode = TrackerFactory::parseSixWayMode(options);
    c.useDistortion = flag(options, kDenseSwitch3);
}

void readMeshDenseTrackerConfig(const Json& options, MeshDenseTrackerConfig& c)
{
    c.maxDepth = real(options, kDenseRealA);
    c.minDepth = real(options, kDenseRealB);
    c.sampleFraction = real(options, kDenseRealD);
    c.useDistortion = flag(options, kDenseSwitch3);
    // This record has the lookup switch in place of a weighting mode, so an unknown word there
    // raises an error instead of giving 0.
    c.lookupFlag = parseLookupSwitch(options);
}

} // namespace bv
