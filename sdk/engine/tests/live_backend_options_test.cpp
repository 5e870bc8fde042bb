// The live back end's factory: completing and checking the back-end options, reading them into
// the record, preparing the tracker section, and the record of the defaults against a reviewed
// file (tests/data/live_backend/default_options.json; MARAVEL_UPDATE_GOLDEN=1 rewrites it).

#include "engine/live/LiveBackendOptions.h"

#include "engine/trackers/TrackerFactory.h"
#include "engine/trackers/TrackerSetTexts.h"

#include "base/Exception.h"
#include "base/options/TextTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace {
namespace liveoptions {

using bv::LiveBackendFactory;
using kvjson::Json;

// The tests name option keys and option words by their number in the text table, so expected
// messages and option objects are built from the same strings the factory uses. This form serves
// as an object key or as part of a message.
std::string k(int number) { return bv::textTableEntry(number); }
// The same table entry wrapped as a JSON value, for options whose value is itself one of the
// table's words.
Json word(int number) { return Json(bv::textTableEntry(number)); }

// The engine settings the factory requires.
Json::object engineSettings()
{
    // Entry 186 is the one the tests single out: taking it out must give the mandatory-value
    // error, and giving it a string must give the invalid-value error. Entry 82 holds the string
    // "nan", and the options still prepare with it.
    return Json::object{{k(777), Json(false)}, {k(82), Json("nan")}, {k(18), Json(false)}, {k(64), Json(false)},
                        {k(186), Json(false)}, {k(129), Json(false)}, {k(130), Json(false)},
                        {k(71), Json(false)}, {bv::trackersettext::kEngineUseVisibleCamera, Json(false)}};
}

// The priority is the part that can be followed through: the booster test reads it back from the
// finished tracker set.
Json depthTracker(int priority)
{
    return Json(Json::object{{k(bv::trackersettext::kPriority), Json(priority)},
                             {"trackerKind", word(bv::trackersettext::kDepthKind)}});
}

// The least complete back-end options: both sections, and a tracker section.
Json::object backEndOptions()
{
    // Returned by value, so a test can erase or overwrite entries without touching another test's
    // options. Erasing 677 leaves no tracker section, and adding 670 beside it makes two; both are
    // errors.
    return Json::object{
        {k(230), Json(Json::object{{k(251), word(541)}})},
        {k(430), Json(Json::object{{k(438), word(433)}})},
        {k(677), Json(Json::object{{k(728), Json(Json::array{depthTracker(1)})}})},
    };
}

// Gives the message of a bv::exception, or an empty string when the call returns normally, so a
// case that expects an error fails on the comparison if nothing is thrown. An exception of another
// type passes through and fails the test.
std::string errorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const bv::exception& e) {
        return e.what();
    }
    return std::string();
}

// Both objects are taken by value and moved on, so callers that pass named objects keep theirs
// unchanged. The default engine settings are built anew for each call.
LiveBackendFactory::Prepared prepare(Json::object options, Json::object engine = engineSettings())
{
    return LiveBackendFactory::prepare(Json(std::move(engine)), Json(std::move(options)));
}

// Every case starts from options that are complete and changes one thing, so the message can only
// come from that change. Messages are compared whole: with both sections gone the keys are joined
// in one message, and the separator after the last key belongs to the expected text.
TEST(LiveBackendFactory, OptionErrors)
{
    const struct {
        const char* name;
        // Gets the back-end options first and the engine settings second; a case leaves unnamed
        // the one it does not touch.
        std::function<void(Json::object&, Json::object&)> change;
        std::string message;
    } cases[] = {
        {"no sections",
         [](Json::object& o, Json::object&) {
             o.erase(k(230));
             o.erase(k(430));
         },
         "OptionMissingValueException: Providing a value for the following option keys `" + k(230) + ", " + k(430) +
             ", ' is mandatory."},
        {"undeclared key", [](Json::object& o, Json::object&) { o["noSuchKey"] = Json(1); },
         "OptionNotRecognizedException: Option key `noSuchKey' is not supported"},
        {"neither tracker section", [](Json::object& o, Json::object&) { o.erase(k(677)); },
         "OptionMissingValueException: Providing a value for option key `" + k(670) + "' is mandatory."},
        {"both tracker sections", [](Json::object& o, Json::object&) { o[k(670)] = depthTracker(1); },
         "OptionInvalidValueException: The value for option key `" + k(670) +
             "' is invalid (Can't have both tracker and trackerBooster)"},
        {"other recogniser",
         [](Json::object& o, Json::object&) { o[k(430)] = Json(Json::object{{k(438), word(437)}}); },
         "OptionInvalidValueException: The value for option key `" + k(438) + "' is invalid (" + k(437) + ")"},
        {"engine flag missing", [](Json::object&, Json::object& e) { e.erase(k(186)); },
         "OptionMissingValueException: Providing a value for option key `" + k(186) + "' is mandatory."},
        {"string for a number", [](Json::object& o, Json::object&) { o[k(268)] = Json("wide"); },
         "OptionInvalidValueException: The value for option key `" + k(268) + "' is invalid (wide)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json::object options = backEndOptions();
        Json::object engine = engineSettings();
        c.change(options, engine);
        // The copies made for this case are passed on only after the change, so nothing carries
        // over to the next case.
        EXPECT_EQ(errorOf([&] { prepare(options, engine); }), c.message);
    }
}

// Values that size the pools' memory or the work, the view changes that start a keyframe or feed
// a frame, and the booleans: out of range, not finite, fractional or of the wrong kind, each is an
// error naming its key; a string never reads as 0 or false.
TEST(LiveBackendFactory, ValuesThatSizeMemoryOrWorkAreRangeCheckedAndKindsAreChecked)
{
    // These endings carry the closing parenthesis, because the helper below only opens it. For key
    // 193 and value 0 the parts join to "(0: a whole number from 1 to 10000 is required)".
    const std::string wholeToTenThousand = ": a whole number from 1 to 10000 is required)";
    const std::string wholeFromZero = ": a whole number from 0 to 2147483647 is required)";
    const auto invalid = [](int number, const std::string& text) {
        return "OptionInvalidValueException: The value for option key `" + k(number) + "' is invalid (" + text;
    };
    // Each message repeats the rejected value as the factory prints it: 2e9 becomes 2e+09, and a
    // string appears without quotes. 2e9 would fit a 32-bit integer and fails on the upper limit,
    // while 1e30 would not fit at all. 1e39 is finite as a double but lies beyond the largest
    // float, about 3.4e38, so it counts as not finite. Booleans have no range, so their message
    // holds the value alone.
    const struct {
        int key;
        Json value;
        std::string message;
    } rejected[] = {
        {193, Json(1e30), invalid(193, "1e+30" + wholeToTenThousand)},
        {193, Json(2e9), invalid(193, "2e+09" + wholeToTenThousand)},
        {193, Json("300"), invalid(193, "300" + wholeToTenThousand)},
        {193, Json(-1), invalid(193, "-1" + wholeToTenThousand)},
        {193, Json(0), invalid(193, "0" + wholeToTenThousand)},
        {193, Json(0.5), invalid(193, "0.5" + wholeToTenThousand)},
        {189, Json(10001), invalid(189, "10001" + wholeToTenThousand)},
        {196, Json(Json::array{}), invalid(196, "[]" + wholeToTenThousand)},
        {303, Json(1e30), invalid(303, "1e+30" + wholeFromZero)},
        {303, Json("four"), invalid(303, "four" + wholeFromZero)},
        {366, Json(-1e30), invalid(366, "-1e+30" + wholeFromZero)},
        {195, Json(0), invalid(195, "0: a finite number above 0 is required)")},
        {191, Json("nan"), invalid(191, "nan: a finite number above 0 is required)")},
        {197, Json(-15), invalid(197, "-15: a finite number from 0 is required)")},
        {269, Json("nan"), invalid(269, "nan: a finite number from 0 is required)")},
        {268, Json(-1), invalid(268, "-1: a finite number from 0 is required)")},
        {271, Json(1e39), invalid(271, "1e+39: a finite number from 0 is required)")},
        {270, Json("nan"), invalid(270, "nan: a finite number from 0 is required)")},
        {23, Json("true"), invalid(23, "true)")},
        {778, Json(Json::object{}), invalid(778, "{})")},
    };
    for (const auto& c : rejected) {
        SCOPED_TRACE(k(c.key) + " = " + c.value.dump());
        Json::object options = backEndOptions();
        // The key is not among the least complete options, so this adds it and the value is the
        // only thing that can be refused.
        options[k(c.key)] = c.value;
        EXPECT_EQ(errorOf([&] { prepare(options); }), c.message);
    }
    // An engine setting's boolean too.
    Json::object engine = engineSettings();
    // The setting is present but of the wrong kind, which must be told apart from the missing one:
    // invalid, not mandatory.
    engine[k(186)] = Json("false");
    EXPECT_EQ(errorOf([&] { prepare(backEndOptions(), engine); }), invalid(186, "false)"));

    // The bounds themselves, whole numbers written as floats, and booleans as numbers.
    Json::object options = backEndOptions();
    // 10000.0 has no fraction and so passes as a whole number, where 10001 for the neighbouring
    // capacity is refused.
    options[k(193)] = Json(10000.0);
    options[k(189)] = Json(1);
    options[k(303)] = Json(0);
    // The largest 32-bit signed integer; a double holds it exactly, so it arrives without
    // rounding.
    options[k(366)] = Json(2147483647.0);
    options[k(195)] = Json(0.001);
    // Zero is allowed here but not for key 195 just above, which must be greater than 0 and
    // therefore gets 0.001.
    options[k(194)] = Json(0);
    options[k(23)] = Json(0);
    // A number other than 0 reads as true, not just 1.
    options[k(778)] = Json(2);
    const auto p = prepare(options);
    EXPECT_EQ(p.options.keyframePoolSettings.capacity, 10000);
    EXPECT_EQ(p.options.reprocessingPoolSettings.capacity, 1);
    EXPECT_EQ(p.options.loopCloser.minLoopKeyframes, 0);
    EXPECT_EQ(p.options.warmUpResults, 2147483647);
    // The comparison is exact and the field is a float, so the literal must be a float too; the
    // double 0.001 is a different value.
    EXPECT_EQ(p.options.keyframePoolSettings.translationCell, 0.001f);
    EXPECT_EQ(p.options.keyframePoolSettings.rotationCellDegrees, 0.0f);
    EXPECT_FALSE(p.options.loopCloser.autoLoopClosing);
    EXPECT_TRUE(p.options.loopCloser.autoLoopDetection);
}

// Unlike the errors above, an unknown mode word is not refused: the mode falls back to a fixed
// value.
TEST(LiveBackendFactory, ModesClientIdAndDistances)
{
    {
        Json::object options = backEndOptions();
        options[k(667)] = Json("noSuchMode");
        options[k(1710)] = Json("noSuchMode");
        options[k(250)] = Json("noSuchMode");
        const auto p = prepare(options);
        // -1 stands apart from the modes 0 to 3 that known words give, so an unknown word cannot
        // be mistaken for mode 0.
        EXPECT_EQ(p.options.loopCloser.loopCloserMode, -1);
        EXPECT_EQ(p.options.colorPoolMode, 0);
        EXPECT_EQ(p.options.loopCloser.submapCorrectionMode, 0); // unchanged
        // The engine settings hold no entry 379 here, and this is the text used in its place.
        EXPECT_EQ(p.options.learnedDepthModelId, "NO_ID");
    }
    {
        Json::object options = backEndOptions();
        options[k(667)] = word(334);
        options[k(1710)] = word(1713);
        options[k(250)] = word(429);
        Json::object engine = engineSettings();
        // The model id is read from the engine settings, not from the back-end options like the
        // modes.
        engine[k(379)] = Json("depthModel7");
        const auto p = prepare(options, engine);
        EXPECT_EQ(p.options.loopCloser.loopCloserMode, 3);
        EXPECT_EQ(p.options.colorPoolMode, 2);
        EXPECT_EQ(p.options.loopCloser.submapCorrectionMode, 0);
        EXPECT_EQ(p.options.learnedDepthModelId, "depthModel7");
    }
    EXPECT_EQ(LiveBackendFactory::parseLoopCloserMode(k(90)), 0);
    EXPECT_EQ(LiveBackendFactory::parseLoopCloserMode(k(15)), 1);
    EXPECT_EQ(LiveBackendFactory::parseLoopCloserMode(k(333)), 2);
    EXPECT_EQ(LiveBackendFactory::parseColorPoolMode(k(1712)), 1);

    // The tracker section's own keyframe-model distances give way to the dense mapper's.
    Json::object options = backEndOptions();
    // This replaces the whole tracker section, so the tracker list has to be given again beside
    // the distances.
    options[k(677)] = Json(Json::object{
        {k(728), Json(Json::array{depthTracker(1)})},
        {k(224), Json(Json::object{{k(223), Json(0.5)}, {k(94), Json(9.0)}, {k(376), Json(4)}})}});
    const auto p = prepare(options);
    const Json& models = p.trackerSection[k(224)];
    // Of the three values given, 0.5 becomes NaN and 9.0 becomes 3.0, while the 4 under key 376 is
    // kept: only the distances are overridden. NaN never equals itself, hence the isnan check.
    EXPECT_TRUE(std::isnan(models[k(223)].numberValue()));
    EXPECT_EQ(models[k(94)].numberValue(), 3.0);
    EXPECT_EQ(models[k(376)].intValue(), 4);
}

TEST(LiveBackendFactory, BoosterBecomesASetOfOneTracker)
{
    Json::object options = backEndOptions();
    // The set section has to go first, since having both sections is an error.
    options.erase(k(677));
    options[k(670)] = depthTracker(3);
    const auto p = prepare(options);
    ASSERT_EQ(p.trackerSection[k(728)].arrayItems().size(), 1u);
    // The prepared section is handed to the real factory, which shows that the wrapped single
    // tracker has the form a tracker set is built from, with its priority of 3 intact.
    auto set = bv::TrackerFactory::createTrackerSet(Json(engineSettings()), p.trackerSection, nullptr, nullptr,
                                                    nullptr);
    ASSERT_EQ(set->entries().size(), 1u);
    EXPECT_EQ(set->entries()[0]->priority, 3);
}

TEST(LiveBackendFactory, DefaultsArriveWithTheOptionsDefaultsAndMatchTheReviewedRecord)
{
    // A default added or removed changes this count, so the number has to be updated along with
    // the reviewed file.
    EXPECT_EQ(LiveBackendFactory::backendDefaults().objectItems().size(), 66u);
    const auto p = prepare(backEndOptions());
    // Integer defaults read into float fields.
    EXPECT_EQ(p.options.keyframePoolSettings.rotationCellDegrees, 15.0f);
    EXPECT_EQ(p.options.reprocessingPoolSettings.rotationCellDegrees, 15.0f);
    EXPECT_EQ(p.options.extraPoolSettings.rotationCellDegrees, 10.0f);
    // Where the record's default and the option's differ, the option's holds.
    EXPECT_EQ(p.options.loopCloser.minLoopKeyframes, 4);
    EXPECT_EQ(p.options.loopCloser.keyframeAngleDegrees, 20.0f);
    EXPECT_EQ(p.options.loopCloser.minValidInlierRatio, 0.85f);

    const std::string path = std::string(MARAVEL_SOURCE_DIR) + "/sdk/engine/tests/data/live_backend/default_options.json";
    // The final newline is part of the compared text, so the reviewed file must end with one.
    const std::string text = LiveBackendFactory::dump(p.options).dumpIndented() + "\n";
    const char* update = std::getenv("MARAVEL_UPDATE_GOLDEN");
    // Only the exact value "1" rewrites the file. Such a run returns before the comparison, so it
    // passes whatever the defaults are, and the rewritten file has to be read through by hand.
    if (update && std::string(update) == "1") {
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    // Binary mode, as for writing, keeps line endings untranslated; a copy of the file with other
    // line endings would not match.
    std::ifstream in(path, std::ios::binary);
    // Stops here when the file cannot be opened, so that it is reported as absent and not as a
    // difference in every line.
    ASSERT_TRUE(in.good()) << "no reviewed file " << path;
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(text, golden.str());
}

} // namespace liveoptions
} // namespace
