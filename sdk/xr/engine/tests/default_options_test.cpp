// The engine's default option documents: both documents of every core mode (-1 and 0 to 14) for
// the live and the tracking back end against one reviewed file per mode
// (tests/data/default_options/<back end>_mode<N>.json), byte for byte, and the cases that the
// files alone do not show. MARAVEL_UPDATE_GOLDEN=1 rewrites the files instead, for review.

#include "xr/engine/EngineDefaultOptions.h"

#include "base/options/TextTable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

namespace {

using kvjson::Json;
using PE::PontraEngineSetup;

// Keys and expected words go through the text table by number, so a lookup here gives the same
// string the builders use for that entry.
std::string k(int text) { return bv::textTableEntry(text); }

struct Documents {
    Json engine;
    Json backEnd;
};

// The builder fills both documents through its output arguments. A null user document stands for a
// caller who gives no engine options.
Documents live(const PontraEngineSetup& s, const Json& user = Json())
{
    Documents d;
    PE::makeLiveBackEndDefaults(s, user, d.engine, d.backEnd);
    return d;
}

Documents tracking(const PontraEngineSetup& s, const Json& user = Json())
{
    Documents d;
    PE::makeTrackingBackEndDefaults(s, user, d.engine, d.backEnd);
    return d;
}

// Only the mode is set; the other fields keep the set-up's own defaults, so the reviewed files
// depend on those defaults too.
PontraEngineSetup inMode(int mode)
{
    PontraEngineSetup s;
    s.backendKind = mode;
    return s;
}

// A sorted set makes the comparison independent of member order, and it looks at names only, not
// at values.
std::set<std::string> keysOf(const Json& object)
{
    std::set<std::string> keys;
    for (const auto& member : object.objectItems())
        keys.insert(member.first);
    return keys;
}

// The reference points into d. Passing a temporary Documents works only while the result is used
// within the same full expression; keep a copy to use it longer.
const Json& liveTracker(const Documents& d) { return d.backEnd[k(677)][k(728)][0]; }
const Json& trackingTracker(const Documents& d) { return d.backEnd[k(670)]; }

std::string goldenPath(const std::string& backEnd, int mode)
{
    // The mode is printed with its sign, so live mode -1 is read from live_mode-1.json.
    return std::string(MARAVEL_SOURCE_DIR) + "/sdk/xr/engine/tests/data/default_options/" + backEnd +
           "_mode" + std::to_string(mode) + ".json";
}

TEST(DefaultEngineOptions, EveryCoreModeMatchesItsReviewedFiles)
{
    const char* update = std::getenv("MARAVEL_UPDATE_GOLDEN");
    // The null check comes first because an unset variable gives a null pointer, which must not
    // reach std::string. A value other than exactly "1" leaves the test comparing.
    const bool rewrite = update && std::string(update) == "1";
    for (const char* backEnd : {"live", "tracking"}) {
        for (int mode = -1; mode <= 14; ++mode) {
            SCOPED_TRACE(std::string(backEnd) + " mode " + std::to_string(mode));
            const Documents d = std::string(backEnd) == "live" ? live(inMode(mode)) : tracking(inMode(mode));
            const std::string text =
                Json(Json::object{{"backEnd", d.backEnd}, {"engine", d.engine}}).dumpIndented() + "\n";
            if (rewrite) {
                // Binary mode here and in the read below keeps line ends untranslated, which the
                // byte for byte comparison needs. A rewriting run then skips the comparison, so it
                // says nothing about whether the documents had changed.
                std::ofstream(goldenPath(backEnd, mode), std::ios::binary) << text;
                continue;
            }
            std::ifstream in(goldenPath(backEnd, mode), std::ios::binary);
            // A missing file ends the whole test, leaving later modes and back ends unchecked,
            // whereas a differing text is only recorded and the loop goes on.
            ASSERT_TRUE(in.good()) << "no reviewed file";
            std::stringstream golden;
            golden << in.rdbuf();
            EXPECT_EQ(text, golden.str());
        }
    }
}

TEST(DefaultEngineOptions, ModeSecondaryModeAndMapperNames)
{
    struct Case {
        int mode;
        bool variant;
        int text;
    };
    // Modes -1 and 15 lie on either side of the numbered modes and both fall back to text 177. The
    // variant flag matters in mode 9, which gives 655 without it and 1557 with it.
    for (const Case& c : {Case{8, false, 487}, Case{-1, false, 177}, Case{15, false, 177}, Case{9, true, 1557},
                          Case{9, false, 655}, Case{10, true, 657}}) {
        PontraEngineSetup s = inMode(c.mode);
        s.flag12 = c.variant;
        EXPECT_EQ(trackingTracker(tracking(s))[k(716)].stringValue(), k(c.text)) << c.mode;
        EXPECT_EQ(liveTracker(live(s))[k(716)].stringValue(), k(c.text)) << c.mode;
    }

    // Kinds 2 and 1 both name text 426 under 703, but 694 is true for tracking with kind 2 and
    // false for live with kind 1.
    PontraEngineSetup s = inMode(4);
    s.fusionKind = 2;
    EXPECT_EQ(trackingTracker(tracking(s))[k(703)].stringValue(), k(426));
    EXPECT_TRUE(trackingTracker(tracking(s))[k(694)].boolValue());
    s.fusionKind = 1;
    EXPECT_EQ(liveTracker(live(s))[k(703)].stringValue(), k(426));
    EXPECT_FALSE(liveTracker(live(s))[k(694)].boolValue());

    // Kinds 6, 7 and -1 all end in text 176, while kind 3 below selects 393. The tracking back
    // end's name is read under 430, the live one's under 440.
    for (int kind : {6, 7, -1}) {
        s.int3 = kind;
        EXPECT_EQ(tracking(s).backEnd[k(430)][k(436)].stringValue(), k(176)) << kind;
        EXPECT_EQ(live(s).backEnd[k(440)][k(436)].stringValue(), k(176)) << kind;
    }
    s.int3 = 3;
    EXPECT_EQ(tracking(s).backEnd[k(430)][k(436)].stringValue(), k(393));
}

TEST(DefaultEngineOptions, InferenceOverlays)
{
    PontraEngineSetup s = inMode(4);
    // With this value the four overlay members are absent altogether, not present with empty
    // values.
    s.int2 = 4;
    const Json none = tracking(s).backEnd;
    for (int text : {367, 369, 368, 1341})
        EXPECT_FALSE(none.hasMember(k(text))) << text;

    s.int2 = 2;
    const Json remote = tracking(s).backEnd;
    EXPECT_EQ(remote[k(369)].intValue(), 5);
    EXPECT_EQ(remote[k(367)].intValue(), -1);
    EXPECT_EQ(remote[k(1341)][k(1382)][k(1384)][k(1385)][k(1351)].stringValue(), "tcp://127.0.0.1:7764");
    // The host replaces only that part of the address; the scheme and port stay as in the default.
    s.inferenceHost = "10.0.0.2";
    EXPECT_EQ(tracking(s).backEnd[k(1341)][k(1382)][k(1384)][k(1385)][k(1351)].stringValue(),
              "tcp://10.0.0.2:7764");
}

TEST(DefaultEngineOptions, SparseGroupFlagsAndVariant)
{
    PontraEngineSetup s = inMode(7);
    // Without a group flag the member is left out, so its absence is what is checked, not an empty
    // object.
    EXPECT_FALSE(trackingTracker(tracking(s))[k(522)].hasMember(k(1009)));

    s.flag9 = true;
    // The braced list holds copies of the two trackers, so they outlive the temporary documents
    // they are taken from.
    for (const Json& tracker : {trackingTracker(tracking(s)), liveTracker(live(s))}) {
        const Json group = tracker[k(522)][k(1009)];
        EXPECT_EQ(keysOf(group), (std::set<std::string>{k(1174), k(1175)}));
    }
    // Any group flag switches text 363 of the tracking back end on.
    EXPECT_TRUE(tracking(s).backEnd[k(363)].boolValue());

    // The variant flag suppresses text 805 even when it is set.
    s = inMode(9);
    s.flags8[1] = true;
    EXPECT_TRUE(trackingTracker(tracking(s))[k(522)][k(805)].boolValue());
    s.flag12 = true;
    EXPECT_FALSE(trackingTracker(tracking(s))[k(522)][k(805)].boolValue());

    // Mode 4 runs no sparse tracker: its tracker options carry no sparse members.
    EXPECT_FALSE(trackingTracker(tracking(inMode(4))).hasMember(k(522)));
    // Stereo mode 10 has them for tracking only; the live builder takes them in 6, 7 and 9.
    EXPECT_TRUE(trackingTracker(tracking(inMode(10))).hasMember(k(522)));
    EXPECT_FALSE(liveTracker(live(inMode(10))).hasMember(k(522)));
}

TEST(DefaultEngineOptions, UserOptionsOverTheEngineOptions)
{
    const PontraEngineSetup s = inMode(4);
    const Json defaults = tracking(s).engine;

    Json changed = tracking(s, Json(Json::object{{k(843), Json(0.5)}})).engine;
    EXPECT_EQ(changed[k(843)].numberValue(), 0.5);
    // Putting the default back under the one changed key must give the default document again,
    // which proves that the user's member touched nothing else.
    Json::object rest = changed.objectItems();
    rest[k(843)] = defaults[k(843)];
    EXPECT_EQ(Json(rest), defaults);

    // User options that are not an object, here an array and a number, are ignored instead of
    // failing.
    EXPECT_EQ(tracking(s, Json(Json::array{Json(1)})).engine, defaults);
    EXPECT_EQ(tracking(s, Json(3)).engine, defaults);
    EXPECT_EQ(live(s, Json(3)).engine, live(s).engine);

    const Json object = Json(Json::object{{"a", Json(1)}});
    EXPECT_EQ(tracking(s, Json(Json::object{{k(843), object}})).engine[k(843)], object);

    // An array is taken whole in place of the default, not merged element by element.
    const Json replaced = tracking(s, Json(Json::object{{k(841), Json(Json::array{Json(1), Json(2)})}})).engine;
    EXPECT_EQ(replaced[k(841)], Json(Json::array{Json(1), Json(2)}));

    // The engine options of the two back ends differ in the seven live-only keys.
    EXPECT_EQ(keysOf(defaults).size(), 10u);
    EXPECT_EQ(keysOf(live(s).engine).size(), 17u);
}

TEST(DefaultEngineOptions, LiveMappersAndTrackerGroup)
{
    const Documents d = live(inMode(7));
    EXPECT_EQ(keysOf(d.backEnd[k(430)]), (std::set<std::string>{k(436), k(432), k(410)}));
    EXPECT_EQ(keysOf(d.backEnd[k(440)]), (std::set<std::string>{k(436), k(432)}));
    for (int mode = -1; mode <= 14; ++mode) {
        // The list is copied because the documents it comes from are a temporary that ends with
        // this statement.
        const Json list = live(inMode(mode)).backEnd[k(677)][k(728)];
        ASSERT_EQ(list.arrayItems().size(), 1u) << mode;
        EXPECT_TRUE(list[0].isObject());
        // The tracking back end takes the single tracker object instead.
        EXPECT_FALSE(tracking(inMode(mode)).backEnd.hasMember(k(677)));
    }

    PontraEngineSetup s = inMode(7);
    // Only 0 and 1 pass through; 2 and -3 both come out as -1.
    for (int value : {0, 1, 2, -3}) {
        s.int4 = value;
        EXPECT_EQ(live(s).backEnd[k(677)][k(224)][k(226)].intValue(), value == 0 || value == 1 ? value : -1);
    }
    s.int1 = 0x100; // only the low byte counts
    EXPECT_TRUE(live(s).backEnd[k(230)].hasMember(k(248)));
    // The low byte is now 1 and member 248 goes; with 0x100 it was 0 and the member was there. The
    // count of 15 below is therefore taken without 248.
    s.int1 = 1;
    EXPECT_FALSE(live(s).backEnd[k(230)].hasMember(k(248)));
    EXPECT_EQ(live(s).backEnd[k(230)].objectItems().size(), 15u);
}

TEST(DefaultEngineOptions, CoreLayersOverTheBackEndOptions)
{
    const Json base = tracking(inMode(4)).backEnd;
    const Json override = Json(Json::object{{k(501), Json(false)}, {k(365), Json(true)}});
    const Json dynamic = Json(Json::object{{k(501), Json(true)}, {"extra", Json(2)}});
    EXPECT_EQ(PE::layerBackEndOptions(base, Json(), Json()), base);
    // Key 501 is set to false by the override and then to true by the dynamic layer. Key 365 is
    // missing from the dynamic layer, so the override's value survives, and "extra" shows that a
    // layer can add a new member.
    const Json layered = PE::layerBackEndOptions(base, override, dynamic);
    EXPECT_TRUE(layered[k(501)].boolValue()); // the dynamic layer is laid last
    EXPECT_TRUE(layered[k(365)].boolValue());
    EXPECT_EQ(layered["extra"].intValue(), 2);
    EXPECT_FALSE(PE::layerBackEndOptions(base, override, Json())[k(501)].boolValue());
}

} // namespace
