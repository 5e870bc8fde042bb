// The default documents fitted to the back ends: members a back end does not declare are dropped
// (nested groups too), groups without declared members are kept whole, required engine flags are
// added without overriding the caller's, and every listed live tracker gets a priority.

#include "xr/engine/BackEndDocuments.h"

#include "xr/engine/EngineDefaultOptions.h"

#include "base/options/TextTable.h"
#include "engine/backend/TrackingEngineBackend.h"
#include "engine/live/LiveBackendOptions.h"
#include "engine/trackers/TrackerFactory.h"

#include <gtest/gtest.h>

namespace backend_documents_test {

using kvjson::Json;

std::string key(int text) { return bv::textTableEntry(text); }

TEST(BackEndDocuments, OnlyDeclaredMembersStay)
{
    const Json declared(Json::object{{"a", Json(1)},
                                     {"group", Json(Json::object{{"x", Json(0)}})},
                                     {"open", Json(Json::object{})},
                                     {"free", Json()}});
    const Json options(Json::object{{"a", Json(2)},
                                    {"b", Json(3)},
                                    {"group", Json(Json::object{{"x", Json(5)}, {"y", Json(6)}})},
                                    {"open", Json(Json::object{{"anything", Json(7)}})},
                                    {"free", Json(Json::object{{"z", Json(8)}})}});
    const Json expected(Json::object{{"a", Json(2)},
                                     {"group", Json(Json::object{{"x", Json(5)}})},
                                     {"open", Json(Json::object{{"anything", Json(7)}})},
                                     {"free", Json(Json::object{{"z", Json(8)}})}});
    EXPECT_EQ(PE::onlyDeclaredOptions(options, declared), expected);
    // Anything but two objects is left as it is.
    EXPECT_EQ(PE::onlyDeclaredOptions(Json(4), declared), Json(4));
}

TEST(BackEndDocuments, TrackingDocumentsAreAcceptedByTheBackEnd)
{
    PE::PontraEngineSetup setup;
    setup.backendKind = 4;
    Json engine, backEnd;
    PE::makeTrackingBackEndDefaults(setup, Json(Json::object{{bv::trackingbackend::kCorrectDepthWithTracker, Json(true)}}),
                                    engine, backEnd);
    PE::fitTrackingDocuments(engine, backEnd);
    EXPECT_EQ(engine[bv::trackingbackend::kCorrectDepthWithTracker], Json(true)) << "the caller's value wins";
    EXPECT_EQ(engine[bv::trackingbackend::kIntegrateRegardlessOfStatus], Json(false));
    const Json declared = bv::TrackingEngineBackend::defaultOptions();
    for (const auto& member : backEnd.objectItems())
        EXPECT_TRUE(declared.hasMember(member.first)) << member.first;
    EXPECT_NO_THROW(bv::TrackingEngineBackend::mergedOptions(backEnd));
    EXPECT_EQ(backEnd[key(670)]["preset"], Json(key(787))) << "the tracker keeps its preset";
}

TEST(BackEndDocuments, LiveTrackersGetAPriority)
{
    PE::PontraEngineSetup setup;
    setup.backendKind = 6;
    Json engine, backEnd;
    PE::makeLiveBackEndDefaults(setup, Json(), engine, backEnd);
    PE::fitLiveDocuments(engine, backEnd);
    const Json& trackers = backEnd[key(677)][key(728)];
    ASSERT_EQ(trackers.arrayItems().size(), 1u);
    EXPECT_EQ(trackers[0][key(717)], Json(1));
    EXPECT_FALSE(trackers[0].hasMember(key(325))) << "undeclared tracker members go";
    EXPECT_TRUE(backEnd[key(677)].hasMember(key(748))) << "the list's own switches stay";
}

// A live mode's tracker set preset comes through the back-end overlay of the dynamic options
// ({"text1464": {"trackerBooster": {"trackerSetPreset": ...}}}), which the core lays over the live
// back end's options when it builds that back end: the depth-and-sparse preset gives the set the
// mode's own depth tracker first and the preset's sparse tracker second, tracked concurrently.
TEST(BackEndDocuments, TheOverlayChoosesTheLiveSetPreset)
{
    PE::PontraEngineSetup setup;
    setup.backendKind = 6;
    Json engine, backEnd;
    PE::makeLiveBackEndDefaults(setup, Json(), engine, backEnd);
    PE::fitLiveDocuments(engine, backEnd);
    const Json ownTracker = backEnd[key(677)][key(728)][0];
    const Json overlay(Json::object{{key(677), Json(Json::object{{key(678), Json(key(647))}})}});
    const Json layered = PE::layerBackEndOptions(backEnd, Json(), overlay);

    const bv::LiveBackendFactory::Prepared prepared = bv::LiveBackendFactory::prepare(engine, layered);
    const Json set = bv::TrackerFactory::resolveTrackerSetOptions(prepared.trackerSection);
    const Json& trackers = set[key(728)];
    ASSERT_EQ(trackers.arrayItems().size(), 2u);
    EXPECT_EQ(trackers[0][key(716)], ownTracker[key(716)]) << "the mode's own tracker stays first";
    EXPECT_EQ(trackers[0][key(717)], Json(1));
    EXPECT_EQ(trackers[1][key(716)], Json(key(464))) << "the preset's sparse tracker";
    EXPECT_EQ(trackers[1][key(717)], Json(2));
    EXPECT_EQ(set[key(505)], Json(true)) << "the preset's trackers run concurrently";

    // Without the overlay the set holds the mode's tracker alone.
    const Json plain =
        bv::TrackerFactory::resolveTrackerSetOptions(bv::LiveBackendFactory::prepare(engine, backEnd).trackerSection);
    EXPECT_EQ(plain[key(728)].arrayItems().size(), 1u);
}

} // namespace backend_documents_test
