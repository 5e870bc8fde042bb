// The semantic floor detector: its options, the store of reported planes and their outlines, the
// floor label of a class map, and the segmentation request against a scripted service on the
// loopback interface over CURVE (the mask, the gravity tensor, the cases without a request, and
// the failures that leave detection going), driven as the engine's plane pipeline drives it.

#include "learned_depth_test_frames.h"
#include "plane_detection_driver.h"
#include "scripted_inference_service.h"

#include "inference/layout/SemanticFloorDetector.h"

#include "base/Exception.h"
#include "base/options/OptionErrors.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/images/CameraImage.h"
#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace semantic_floor_detector_test {

using bv::layout::DetectedPlane;
using bv::layout::PendingPlaneStore;
using bv::layout::PlaneKind;
using bv::layout::SemanticFloorDetector;
using bv::planes::PlaneRecord;
using inferencetest::Event;
using inferencetest::Frames;
using inferencetest::ScriptedInferenceService;
using kvjson::Json;

// The colour frames the tests send and the default label images of the scripted service share this
// size. The default label image changes at column 32, so a mask of one half counts 32 * 48 = 1536
// pixels.
constexpr int32_t kWidth = 64;
constexpr int32_t kHeight = 48;

// A parse error is reported with EXPECT because ASSERT cannot be used in a function that returns a
// value. The calling test is marked failed but runs on with whatever the parser returned.
Json parsed(const std::string& text)
{
    std::string error;
    const Json json = Json::parse(text, error);
    EXPECT_TRUE(error.empty()) << error;
    return json;
}

TEST(SemanticFloorDetectorOptions, ReadAsTheTableSays)
{
    // The fields after options are the values expected in Settings once the options are read over
    // a default-constructed one.
    struct Case {
        const char* options;
        int32_t mode;
        const char* endpoint;
        bool sendGravity;
        bool firstCameraOnly;
    };
    const Case cases[] = {
        // Defaults when absent.
        {"{}", 0, "", false, false},
        // A nested remote endpoint wins over one beside it, whatever the order.
        {R"({"segmentation": {"remote": {"endpoint": "tcp://127.0.0.1:2"}, "endpoint": "tcp://127.0.0.1:1"}})", 0,
         "tcp://127.0.0.1:2", false, false},
        {R"({"segmentation": {"endpoint": "tcp://127.0.0.1:1"}})", 0, "tcp://127.0.0.1:1", false, false},
        // Booleans as numbers; unknown members ignored.
        {R"({"firstCameraOnly": 2, "segmentation": {"sendGravity": 1, "colour": "red"}, "other": 3})", 0, "", true,
         true},
        {R"({"firstCameraOnly": 0, "segmentation": {"sendGravity": false}})", 0, "", false, false},
        // The mode names.
        {R"({"segmentation": {"mode": "none"}})", 0, "", false, false},
        {R"({"segmentation": {"mode": "remote"}})", 1, "", false, false},
        {R"({"segmentation": {"mode": "provided"}})", 2, "", false, false},
    };
    // fromOptions fills a Settings in place, so a new one per row keeps a value set by one row
    // from passing for the default expected in the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        SemanticFloorDetector::Settings settings;
        SemanticFloorDetector::Settings::fromOptions(parsed(c.options), settings);
        EXPECT_EQ(settings.mode, c.mode);
        EXPECT_EQ(settings.endpoint, c.endpoint);
        EXPECT_EQ(settings.sendGravity, c.sendGravity);
        EXPECT_EQ(settings.firstCameraOnly, c.firstCameraOnly);
    }

    // This second part covers the members the table leaves out. The matcher patch size of 9 is not
    // visible as a field here and is checked further down through the matcher built from these
    // settings.
    SemanticFloorDetector::Settings settings;
    SemanticFloorDetector::Settings::fromOptions(
        parsed(R"({"matcher": {"plane_height_patch_size": 9},
                   "segmentation": {"cacheRoot": "/tmp/c", "modelName": "m", "confidenceThreshold": 0.25,
                                    "remote": {"serverPublicKey": "S", "clientSecretKey": "C", "timeoutSeconds": 1.5}}})"),
        settings);
    EXPECT_EQ(settings.cacheRoot, "/tmp/c");
    EXPECT_EQ(settings.modelName, "m");
    EXPECT_FLOAT_EQ(settings.confidenceThreshold, 0.25f);
    EXPECT_EQ(settings.serverPublicKey, "S");
    EXPECT_EQ(settings.clientSecretKey, "C");
    EXPECT_DOUBLE_EQ(settings.timeoutSeconds, 1.5);
    // The default threshold is NaN, which differs from any number a caller can give. It needs
    // isnan because NaN does not compare equal even to itself.
    EXPECT_TRUE(std::isnan(SemanticFloorDetector::Settings().confidenceThreshold));

    // The matcher options reach the matcher; the rest of its settings are the defaults, mode 4.
    SemanticFloorDetector detector(settings);
    // The matcher and the store are made on demand. matcher() is null until then, as the pipeline
    // test checks, so this call has to come before the matcher is looked at.
    detector.ensureHelpers();
    ASSERT_TRUE(detector.matcher());
    EXPECT_EQ(detector.matcher()->config().patchSize, 9);
    EXPECT_EQ(detector.matcher()->config().mode, 4);
    EXPECT_EQ(detector.matcher()->config().samplePointCount, 25);

    // An unknown mode name or a member of the wrong kind is an option error.
    for (const char* bad : {R"({"segmentation": {"mode": "local"}})", R"({"segmentation": {"endpoint": 3}})",
                            R"({"segmentation": 1})", R"({"firstCameraOnly": "yes"})"}) {
        SemanticFloorDetector::Settings s;
        try {
            SemanticFloorDetector::Settings::fromOptions(parsed(bad), s);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const bv::exception& failure) {
            // Position 0 means the message begins with the option error's name. An exception of an
            // unrelated type would pass this handler by and fail the test.
            EXPECT_EQ(std::string(failure.what()).find(bv::kOptionInvalidValueException), 0u) << failure.what();
        }
    }
}

TEST(SemanticFloorDetectorClassMap, TheFloorLabelIsTheFirstFloorNameInByteOrder)
{
    struct Case {
        const char* classMap;
        int32_t label;
    };
    // Names are visited in byte order and the first whose value is exactly "floor" or
    // "floor;flooring" wins, so "12" beats "7" because '1' sorts before '7'. The winning name is
    // read as std::stoi reads it: leading blanks and a sign are accepted and trailing characters
    // dropped, so "+4x" gives 4. Without a match the result is -1.
    const Case cases[] = {
        {R"({"3": "wall", "12": "floor"})", 12},
        {R"({"12": "floor", "7": "floor;flooring"})", 12}, // "12" sorts before "7"
        {R"({"7": "floor;flooring"})", 7},
        {R"({" 5": "floor"})", 5},
        {R"({"+4x": "floor"})", 4},
        {R"({"5": "floor ", "6": "Floor", "8": "FLOOR;flooring"})", -1},
        {R"({"5": 1})", -1},
        {R"({})", -1},
        {R"([1, 2])", -1},
        {R"(null)", -1},
        {R"({"300": "floor"})", 300},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SemanticFloorDetector::floorLabel(parsed(c.classMap)), c.label) << c.classMap;
    // A floor class whose name does not start with a number is an exception here, not -1.
    // segmentFloor keeps it from its caller, which the reply cases further down check with the
    // name "x12".
    try {
        SemanticFloorDetector::floorLabel(parsed(R"({"a5": "floor"})"));
        ADD_FAILURE() << "a name with a letter accepted";
    } catch (const std::invalid_argument& failure) {
        // The standard leaves the text of stoi's exceptions to the library, so comparing the whole
        // message ties floorLabel to this wording.
        EXPECT_STREQ(failure.what(), "invalid stoi argument");
    }
    // The largest 32-bit label is 2147483647, which 99999999999 exceeds. A label such as 300, too
    // large for a byte but not for an int, is still returned.
    try {
        SemanticFloorDetector::floorLabel(parsed(R"({"99999999999": "floor"})"));
        ADD_FAILURE() << "a label outside 32 bits accepted";
    } catch (const std::out_of_range& failure) {
        EXPECT_STREQ(failure.what(), "stoi argument out of range");
    }
}

TEST(SemanticFloorDetectorClassMap, LabelColoursFollowTheVocRule)
{
    // Label bits are dealt to red, green and blue in turn, filling each channel from its top bit
    // down. Label 8 has just bit 3, the second one dealt to red, giving 64. Label 15 has bits 0 to
    // 3, giving red 128 + 64 = 192 and 128 for the other two.
    const std::vector<std::array<uint8_t, 3>> map = CameraImage::labelColorMap();
    ASSERT_EQ(map.size(), 256u);
    EXPECT_EQ(map[0], (std::array<uint8_t, 3>{0, 0, 0}));
    EXPECT_EQ(map[1], (std::array<uint8_t, 3>{128, 0, 0}));
    EXPECT_EQ(map[2], (std::array<uint8_t, 3>{0, 128, 0}));
    EXPECT_EQ(map[7], (std::array<uint8_t, 3>{128, 128, 128}));
    EXPECT_EQ(map[8], (std::array<uint8_t, 3>{64, 0, 0}));
    EXPECT_EQ(map[15], (std::array<uint8_t, 3>{192, 128, 128}));
    // With all eight bits set, red and green receive three bits, 128 + 64 + 32 = 224, but blue
    // receives two, 128 + 64 = 192.
    EXPECT_EQ(map[255], (std::array<uint8_t, 3>{224, 224, 192}));
    // The argument is the highest label, not the number of entries, hence 301 colours. Beyond 255
    // the colours repeat: 257 - 256 = 1 and 300 - 256 = 44.
    const std::vector<std::array<uint8_t, 3>> larger = CameraImage::labelColorMap(300);
    ASSERT_EQ(larger.size(), 301u);
    EXPECT_EQ(larger[257], map[1]);
    EXPECT_EQ(larger[300], map[44]);
}

// Builds a horizontal rectangle at y = height whose corners can be worked out by hand. width runs
// along world x and depth along world z.
PlaneRecord record(uint64_t id, float height, float width, float depth)
{
    PlaneRecord r;
    r.id = id;
    // The plane is normal (0, -1, 0) with offset height: a point on it satisfies -y + height = 0.
    // The offset and the pose's translation must name the same height, or the plane and its
    // outline would disagree.
    r.plane = {0.0, -1.0, 0.0, double(height)};
    // In-plane axes x and z, centre (1, height, 2).
    r.pose = Pose3f::identity();
    // The matrix is stored column by column, three floats each. Elements 0 to 2 keep the
    // identity's x axis, 3 to 5 are the second in-plane axis z, 6 to 8 the normal, which is x
    // cross z and keeps the axes right-handed, and 9 to 11 the centre.
    r.pose.m[3] = 0.0f;
    r.pose.m[4] = 0.0f;
    r.pose.m[5] = 1.0f;
    r.pose.m[6] = 0.0f;
    r.pose.m[7] = -1.0f;
    r.pose.m[8] = 0.0f;
    r.pose.m[9] = 1.0f;
    r.pose.m[10] = height;
    r.pose.m[11] = 2.0f;
    // The extents are full side lengths, not half: a width of 2 reaches 1 to either side of the
    // centre.
    r.extent1 = width;
    r.extent2 = depth;
    return r;
}

// A snapshot of the detector's own helpers, without images unless a test adds them.
std::shared_ptr<SemanticFloorDetector::Snapshot> bareSnapshot(SemanticFloorDetector& detector)
{
    // The helpers must exist before their pointers are copied below. The snapshot then shares the
    // detector's matcher and store, so a record a test adds to detector.store() is found by a
    // detect() call given this snapshot.
    detector.ensureHelpers();
    auto snapshot = std::make_shared<SemanticFloorDetector::Snapshot>();
    snapshot->settings = detector.settings();
    snapshot->matcher = detector.matcher();
    snapshot->store = detector.store();
    return snapshot;
}

std::shared_ptr<bv::MultiCameraColorFrame> multiCameraFrame(double time, int cameras = 1)
{
    auto frame = std::make_shared<bv::MultiCameraColorFrame>();
    // Camera times are a second apart, so a timestamp taken from the wrong camera shows up as a
    // different number.
    for (int k = 0; k < cameras; ++k)
        frame->addCamera(learneddepthtest::colourFrame(time + k, kWidth, kHeight));
    return frame;
}

TEST(SemanticFloorDetectorStore, KeepsTheLatestRecordsAndEmitsFourCornerOutlines)
{
    SemanticFloorDetector detector;
    auto snapshot = bareSnapshot(detector);
    PendingPlaneStore& store = *detector.store();
    store.add(record(1, 1.0f, 2.0f, 4.0f));
    store.add(record(1, 9.0f, 2.0f, 4.0f)); // a second add keeps the first record
    store.add(record(2, 0.5f, 1.0f, 1.0f));
    store.addOrUpdate(record(2, 0.7f, 1.0f, 1.0f)); // a change replaces it
    store.add(record(3, 0.2f, 1.0f, 1.0f));
    store.remove(3);
    store.remove(42); // absent: nothing

    // The Wall request contributes nothing, as this detector reports floors. Records 1 and 2 are
    // left, since 3 was removed before the collection.
    const std::vector<DetectedPlane> planes = detector.detect({PlaneKind::Wall, PlaneKind::Floor}, snapshot);
    ASSERT_EQ(planes.size(), 2u);
    // The planes are told apart by id, so the test does not depend on the order in which the store
    // hands them out.
    for (const DetectedPlane& plane : planes) {
        EXPECT_EQ(plane.kind, PlaneKind::Floor);
        EXPECT_TRUE(std::isnan(plane.score));
        EXPECT_TRUE(std::isnan(plane.timestamp)); // neither a grey image nor a colour frame
        EXPECT_TRUE(plane.supportIds.empty() && plane.sourceIds.empty());
        ASSERT_EQ(plane.boundary.size(), 4u);
        if (plane.id == 1) {
            // An offset of 1 shows that the first record was kept; the second add had a height of
            // 9.
            EXPECT_EQ(plane.plane[3], 1.0);
            // c ∓ (w/2) u ∓ (h/2) v with u = x, v = z, c = (1, 1, 2), w = 2, h = 4.
            const std::vector<std::array<float, 3>> expected{
                {0.0f, 1.0f, 0.0f}, {0.0f, 1.0f, 4.0f}, {2.0f, 1.0f, 0.0f}, {2.0f, 1.0f, 4.0f}};
            // x is 1 - 1 = 0 or 1 + 1 = 2, and z is 2 - 2 = 0 or 2 + 2 = 4. The corners come with
            // signs (-,-), (-,+), (+,-), (+,+), which is not a walk round the edge. The numbers
            // are exact in float, so plain equality holds.
            EXPECT_EQ(plane.boundary, expected);
        } else {
            EXPECT_EQ(plane.id, 2);
            EXPECT_FLOAT_EQ(float(plane.plane[3]), 0.7f);
        }
    }
    // The collection emptied the store; a Floor given twice runs twice, the second time with
    // only what the second run reported.
    EXPECT_TRUE(store.planes().empty());
    store.add(record(5, 1.0f, 1.0f, 1.0f));
    const std::vector<DetectedPlane> twice = detector.detect({PlaneKind::Floor, PlaneKind::Floor}, snapshot);
    ASSERT_EQ(twice.size(), 1u);
    EXPECT_EQ(twice[0].id, 5);
}

TEST(SemanticFloorDetectorStore, TheTimestampIsTheFirstCamerasElseTheGreyImages)
{
    SemanticFloorDetector detector;
    auto snapshot = bareSnapshot(detector);
    auto grey = learneddepthtest::colourFrame(3.0, kWidth, kHeight);
    snapshot->grayImage = std::make_shared<CameraImage>();
    // The copy has to carry the frame's time along with its pixels: the 3.0 expected below has no
    // other source.
    grey->copyPixelsTo(*snapshot->grayImage);
    // The matcher needs a set pose to start. With an unset one it stays not ready, as the pipeline
    // test shows.
    snapshot->cameraPose = Pose3f::fromTranslation(0.0f, -1.0f, 0.0f);
    detector.store()->add(record(1, 1.0f, 1.0f, 1.0f));
    std::vector<DetectedPlane> planes = detector.detect({PlaneKind::Floor}, snapshot);
    ASSERT_EQ(planes.size(), 1u);
    EXPECT_EQ(planes[0].timestamp, 3.0);
    // The matcher ran on the posed grey image.
    EXPECT_TRUE(detector.matcher()->isReady());

    // The cameras are stamped 5 and 6 and the grey image still says 3, so a result of 5 can come
    // from the first camera alone.
    snapshot->colorFrame = multiCameraFrame(5.0, 2);
    // The previous detect() emptied the store, so the record has to be added again.
    detector.store()->add(record(1, 1.0f, 1.0f, 1.0f));
    planes = detector.detect({PlaneKind::Floor}, snapshot);
    ASSERT_EQ(planes.size(), 1u);
    EXPECT_EQ(planes[0].timestamp, 5.0);
}

// A service that answers every request with a label image (the left half label 12, the right
// half 3, unless replaced) and the given class map; it records what it saw.
struct Service {
    // labels: the label image to send (empty: the halves above); withLabels false: none at all.
    explicit Service(const Json& classMap, cv::Mat labels = cv::Mat(), bool silent = false, bool withLabels = true)
        : keys(inferencetest::makeCurveKeys()),
          service(
              [classMap, labels, silent, withLabels](const Event& event) -> std::vector<Frames> {
                  // A heartbeat arrives with a null request and gets no answer. A silent service
                  // still records requests but returns no message, which leaves the client to run
                  // into its timeout.
                  if (!event.request || silent)
                      return {};
                  cv::Mat reply = labels;
                  // The captured labels are shared by successive calls. Assigning a new matrix to
                  // reply rebinds this local header and leaves them untouched, and setTo then
                  // writes through the column view into the new matrix.
                  if (reply.empty()) {
                      reply = cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(3));
                      reply.colRange(0, kWidth / 2).setTo(12);
                  }
                  Json::object metadata;
                  // A null class map leaves the member out of the metadata altogether, which is
                  // how the case without a class map is made.
                  if (!classMap.isNull())
                      metadata["class_map"] = classMap;
                  bv::TensorMap tensors;
                  if (withLabels)
                      tensors["segmentation"] = reply;
                  return {inferencetest::replyFrames(Json(metadata), tensors)};
              },
              keys.secretKey)
    {
    }
    // Members are initialised in the order they are declared, and the service reads keys.secretKey
    // in its constructor. keys must therefore stay above service.
    inferencetest::CurveKeys keys;
    ScriptedInferenceService service;
};

// Settings under which a request is sent: remote mode, an endpoint, the key for CURVE and a
// matcher that wants a mask. The tests for missing requests start from these and take one
// condition away.
SemanticFloorDetector::Settings remoteSettings(const Service& service)
{
    SemanticFloorDetector::Settings settings;
    settings.mode = 1;
    settings.endpoint = const_cast<Service&>(service).service.endpoint();
    settings.serverPublicKey = service.keys.publicKey;
    settings.confidenceThreshold = 0.5f;
    // The matcher samples inside the floor mask, so it asks for one.
    settings.matcherOptions = parsed(R"({"plane_height_sampling": "gradient_grid_in_mask"})");
    return settings;
}

// A snapshot whose matcher is ready (one posed frame seen), with a one-camera colour frame.
std::shared_ptr<SemanticFloorDetector::Snapshot> readySnapshot(SemanticFloorDetector& detector,
                                                               const Pose3f& pose = Pose3f::fromTranslation(0, -1, 0))
{
    auto snapshot = bareSnapshot(detector);
    snapshot->colorFrame = multiCameraFrame(2.0);
    snapshot->cameraPose = pose;
    // Run directly on the matcher, with an empty image in place of a floor mask, so that it is
    // ready before segmentFloor is first called. Without this no request would go out.
    detector.matcher()->processFrame(*snapshot->colorFrame->cameraAt(0)->sharedImage(), pose, CameraImage());
    EXPECT_TRUE(detector.matcher()->isReady());
    return snapshot;
}

// Counts the floor pixels of a mask by adding up its values, which works because a floor pixel is
// 1 and any other 0.
int maskCount(const CameraImage& mask)
{
    int ones = 0;
    for (int32_t y = 0; y < mask.height; ++y)
        for (int32_t x = 0; x < mask.width; ++x) {
            // Rows are stepped by the stride, which may be larger than the width when rows are
            // padded.
            const uint8_t v = mask.pixels.data()[y * mask.stride + x];
            // A mask marked with 255 instead of 1 would fail here before its sum misleads anyone.
            EXPECT_LE(v, 1);
            ones += v;
        }
    return ones;
}

TEST(SemanticFloorSegmentation, TheFloorLabelBecomesTheMask)
{
    Service service(parsed(R"({"3": "wall", "12": "floor"})"));
    SemanticFloorDetector::Settings settings = remoteSettings(service);
    settings.sendGravity = true;
    SemanticFloorDetector detector(settings);
    // Camera looking along world z turned 90° about it: its image y axis is world -x.
    Pose3f pose = Pose3f::fromTranslation(0.5f, -1.0f, 0.0f);
    // After these lines the camera's x axis is (0, 1, 0) in the world and its y axis (-1, 0, 0).
    // Gravity in the camera is the y component of each axis, elements 1, 4 and 7 of the matrix,
    // which gives (1, 0, 0).
    pose.m[0] = 0.0f;
    pose.m[1] = 1.0f;
    pose.m[3] = -1.0f;
    pose.m[4] = 0.0f;
    auto snapshot = readySnapshot(detector, pose);
    SemanticFloorDetector::segmentFloor(*snapshot);

    ASSERT_TRUE(snapshot->segmentation);
    EXPECT_EQ(snapshot->segmentation->width, kWidth);
    EXPECT_EQ(snapshot->segmentation->height, kHeight);
    // The default reply has label 12 in columns 0 to 31, so 1536 of the 3072 pixels are floor, the
    // first one included.
    EXPECT_EQ(maskCount(*snapshot->segmentation), kWidth / 2 * kHeight);
    EXPECT_EQ(snapshot->segmentation->pixels.data()[0], 1);

    // requests() returns a copy made under the service's lock. It is held in a local because the
    // image and gravity references below point into it.
    const std::vector<inferencetest::SeenRequest> requests = service.service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].metadata["should_colorize"], Json(false));
    EXPECT_DOUBLE_EQ(requests[0].metadata["confidenceThreshold"].numberValue(), 0.5);
    ASSERT_EQ(requests[0].tensors.count("image"), 1u);
    const cv::Mat& image = requests[0].tensors.at("image");
    EXPECT_EQ(image.type(), CV_8UC3);
    EXPECT_EQ(image.rows, kHeight);
    EXPECT_EQ(image.cols, kWidth);
    // World y in camera coordinates: the camera's x axis is world y, so gravity is (1, 0, 0).
    ASSERT_EQ(requests[0].tensors.count("gravity"), 1u);
    const cv::Mat& gravity = requests[0].tensors.at("gravity");
    // The type and size are asserted first because at<float> reads the matrix as floats without
    // converting its elements.
    ASSERT_EQ(gravity.type(), CV_32FC1);
    ASSERT_EQ(gravity.rows, 3);
    ASSERT_EQ(gravity.cols, 1);
    EXPECT_NEAR(gravity.at<float>(0, 0), 1.0f, 1e-6f);
    EXPECT_NEAR(gravity.at<float>(1, 0), 0.0f, 1e-6f);
    EXPECT_NEAR(gravity.at<float>(2, 0), 0.0f, 1e-6f);

    // Without a set pose the request goes without gravity.
    snapshot->cameraPose = SemanticFloorDetector::Snapshot::unsetPose();
    // sendGravity is still on, so the missing tensor comes from the unset pose alone. The request
    // itself still goes out.
    SemanticFloorDetector::segmentFloor(*snapshot);
    ASSERT_EQ(service.service.requestCount(), 2u);
    EXPECT_EQ(service.service.requests()[1].tensors.count("gravity"), 0u);
}

TEST(SemanticFloorSegmentation, ASingleColourCameraIsSentWhenThereIsNoMultiCameraFrame)
{
    Service service(parsed(R"({"12": "floor"})"));
    SemanticFloorDetector detector(remoteSettings(service));
    auto snapshot = readySnapshot(detector);
    // The camera is taken out of the multi-camera frame before that frame is dropped in the next
    // line; the other way round there would be no frame to take it from.
    snapshot->colorData = snapshot->colorFrame->cameraAt(0);
    snapshot->colorFrame.reset();
    SemanticFloorDetector::segmentFloor(*snapshot);
    ASSERT_TRUE(snapshot->segmentation);
    EXPECT_EQ(maskCount(*snapshot->segmentation), kWidth / 2 * kHeight);
    ASSERT_EQ(service.service.requestCount(), 1u);
    EXPECT_EQ(service.service.requests()[0].tensors.at("image").cols, kWidth);
}

TEST(SemanticFloorSegmentation, RepliesWithoutAUsableFloorGiveAZeroMaskOrNone)
{
    // ones separates two outcomes: 0 is a mask without floor, when the reply is usable but no
    // pixel can have the floor label, and -1 is no mask, when the class map cannot be read or the
    // label image is missing or unfit.
    struct Case {
        const char* name;
        Json classMap;
        cv::Mat labels;
        int ones; // -1: no mask
        bool withLabels;
    };
    // Both unfit images are filled with the floor label 12, so it is their size or type that
    // rejects them and not a lack of floor.
    cv::Mat wrongSize(kHeight / 2, kWidth, CV_8UC1, cv::Scalar(12));
    cv::Mat wrongType(kHeight, kWidth, CV_16UC1, cv::Scalar(12));
    // 300 is a valid label but no one-byte pixel can equal it, so its mask is all zero. For
    // "floor;flooring" the floor is label 3, the right half of the reply, again 32 * 48 pixels.
    const Case cases[] = {
        {"label 300", parsed(R"({"300": "floor"})"), cv::Mat(), 0, true},
        {"no class map", Json(), cv::Mat(), 0, true},
        {"no floor class", parsed(R"({"12": "Floor"})"), cv::Mat(), 0, true},
        {"floor;flooring", parsed(R"({"3": "floor;flooring"})"), cv::Mat(), kWidth / 2 * kHeight, true},
        {"a name with a letter", parsed(R"({"x12": "floor"})"), cv::Mat(), -1, true},
        {"a label outside 32 bits", parsed(R"({"99999999999": "floor"})"), cv::Mat(), -1, true},
        {"no segmentation", parsed(R"({"12": "floor"})"), cv::Mat(), -1, false},
        {"segmentation of another size", parsed(R"({"12": "floor"})"), wrongSize, -1, true},
        {"segmentation not one byte a pixel", parsed(R"({"12": "floor"})"), wrongType, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new service per case starts the request count at zero, so the count of one below
        // belongs to this case.
        Service service(c.classMap, c.labels, false, c.withLabels);
        SemanticFloorDetector detector(remoteSettings(service));
        auto snapshot = readySnapshot(detector);
        EXPECT_NO_THROW(SemanticFloorDetector::segmentFloor(*snapshot));
        // One request shows that a missing mask results from the reply and not from a request that
        // was held back, and that a bad reply is not asked for again.
        EXPECT_EQ(service.service.requestCount(), 1u);
        if (c.ones < 0) {
            EXPECT_FALSE(snapshot->segmentation);
        } else {
            ASSERT_TRUE(snapshot->segmentation);
            EXPECT_EQ(maskCount(*snapshot->segmentation), c.ones);
        }
        // Detection goes on: the matcher still runs for the Floor request.
        EXPECT_NO_THROW(detector.detect({PlaneKind::Floor}, snapshot));
    }
}

TEST(SemanticFloorSegmentation, NoRequestWithoutModeEndpointOrReadyMatcher)
{
    Service service(parsed(R"({"12": "floor"})"));
    // Each row departs in one condition from a setup that does send a request, so that condition
    // is what stops it.
    struct Case {
        const char* name;
        int32_t mode;
        bool endpoint;
        bool ready;
        bool colour;
        const char* sampling; // the matcher's sampling option
    };
    const Case cases[] = {
        {"mode 0", 0, true, true, true, "gradient_grid_in_mask"},
        {"mode 2", 2, true, true, true, "gradient_grid_in_mask"},
        {"no endpoint", 1, false, true, true, "gradient_grid_in_mask"},
        {"matcher not ready", 1, true, false, true, "gradient_grid_in_mask"},
        {"no colour frame", 1, true, true, false, "gradient_grid_in_mask"},
        {"matcher sampling a gradient grid without the mask", 1, true, true, true, "gradient_grid"},
        {"matcher sampling a fixed pattern", 1, true, true, true, "fixed_pattern"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SemanticFloorDetector::Settings settings = remoteSettings(service);
        settings.mode = c.mode;
        if (!c.endpoint)
            settings.endpoint.clear();
        // Replaces the mask sampling chosen by remoteSettings. A matcher that does not sample
        // inside a mask has no use for one, and the service is then not asked.
        settings.matcherOptions = kvjson::Json(kvjson::Json::object{{"plane_height_sampling", c.sampling}});
        SemanticFloorDetector detector(settings);
        auto snapshot = c.ready ? readySnapshot(detector) : bareSnapshot(detector);
        // A bare snapshot has no images. It is given a colour frame so that the matcher's state is
        // the one thing missing in this case.
        if (!c.ready)
            snapshot->colorFrame = multiCameraFrame(2.0);
        // The frame is dropped after readySnapshot because making the matcher ready needs its
        // image.
        if (!c.colour)
            snapshot->colorFrame.reset();
        detector.detect({PlaneKind::Floor}, snapshot);
        EXPECT_FALSE(snapshot->segmentation);
    }
    // One service is shared by all the cases, so a single check after the loop covers them. The
    // missing mask checked inside the loop could also come from a failed request, which this count
    // rules out.
    EXPECT_EQ(service.service.requestCount(), 0u);
}

TEST(SemanticFloorSegmentation, AStoppedServiceOrAFailedClientLeavesNoMask)
{
    // A silent service: the request gives up at its deadline and the request goes on.
    Service silent(parsed(R"({"12": "floor"})"), cv::Mat(), true);
    SemanticFloorDetector::Settings settings = remoteSettings(silent);
    // The service never answers, so the test waits this long for the deadline; 0.2 seconds keeps
    // it short.
    settings.timeoutSeconds = 0.2;
    SemanticFloorDetector detector(settings);
    auto snapshot = readySnapshot(detector);
    EXPECT_NO_THROW(detector.detect({PlaneKind::Floor}, snapshot));
    EXPECT_FALSE(snapshot->segmentation);

    // A client that cannot be made: plaintext to a host off the loopback interface.
    settings.endpoint = "tcp://192.0.2.1:7788";
    // Without a server key the connection would be plaintext, which is refused for a host other
    // than this machine.
    settings.serverPublicKey.clear();
    // segmentFloor takes its settings from the snapshot and not from the detector, so changing
    // them here is enough. The matcher stays ready and the colour frame stays in place, which
    // leaves the client as the reason for the missing mask.
    snapshot->settings = settings;
    EXPECT_NO_THROW(SemanticFloorDetector::segmentFloor(*snapshot));
    EXPECT_FALSE(snapshot->segmentation);
}

TEST(SemanticFloorSegmentation, ARepeatedRequestComesFromTheCache)
{
    Service service(parsed(R"({"12": "floor"})"));
    SemanticFloorDetector::Settings settings = remoteSettings(service);
    // The folder must hold no reply from an earlier run, or the first pass would be served from it
    // and the count at the end would be 0 instead of 1.
    settings.cacheRoot = learneddepthtest::freshFolder("semantic-floor-cache").string();
    settings.modelName = "segmenter";
    SemanticFloorDetector detector(settings);
    auto snapshot = readySnapshot(detector);
    for (int i = 0; i < 2; ++i) {
        // Clearing the mask makes the second pass produce its own; otherwise the one from the
        // first pass would satisfy the checks.
        snapshot->segmentation.reset();
        SemanticFloorDetector::segmentFloor(*snapshot);
        ASSERT_TRUE(snapshot->segmentation);
        EXPECT_EQ(maskCount(*snapshot->segmentation), kWidth / 2 * kHeight);
    }
    // Two masks from one request: the second pass sends the same image with the same settings and
    // is answered from the cache.
    EXPECT_EQ(service.service.requestCount(), 1u);
}

TEST(SemanticFloorDetectorPipeline, PreparesFromTheLiveColourFrameAndKeepsOldHelpersThroughAReset)
{
    bv::SparseConfig config;
    bv::SparseTracker tracker(config, nullptr);
    layouttest::PlaneDetectionDriver driver(bv::layout::createPlaneDetector(2));
    // The cast to a reference throws std::bad_cast if the factory returns another kind of detector
    // for 2, so the test stops here instead of using a null pointer.
    auto& detector = dynamic_cast<SemanticFloorDetector&>(driver.detector());
    // No colour data: no snapshot.
    EXPECT_FALSE(driver.onFrame(tracker, {PlaneKind::Floor}, true));
    // The helpers are made while preparing a snapshot, and no snapshot was made.
    EXPECT_FALSE(detector.matcher());

    tracker.world()->frameInput.colorFrame = learneddepthtest::colourFrame(4.0, kWidth, kHeight);
    // Nothing tracked yet: the pose is unset, and the matcher does not start from it.
    const auto untracked =
        std::dynamic_pointer_cast<SemanticFloorDetector::Snapshot>(detector.prepare({PlaneKind::Floor}, tracker));
    ASSERT_TRUE(untracked && untracked->grayImage);
    // An unset pose is marked by NaN, which the matcher must not take in as a position.
    EXPECT_TRUE(untracked->cameraPose.hasNaN());
    // The live frame is a single camera, so it is passed on as colorData and the multi-camera
    // member stays empty.
    EXPECT_FALSE(untracked->colorFrame);
    EXPECT_EQ(untracked->colorData, tracker.world()->frameInput.colorFrame);
    detector.detect({PlaneKind::Floor}, untracked);
    EXPECT_FALSE(detector.matcher()->isReady());
    // Drops the helpers made so far, so that the checks below start from a new matcher.
    driver.reset();

    // The pose is stored for time 4.0, the time of the colour frame, so the next snapshot finds a
    // pose for its image.
    tracker.setPoseAtTime(Pose3f::fromTranslation(0, -1, 0), 4.0);
    // Other kinds do not run the matcher.
    ASSERT_TRUE(driver.onFrame(tracker, {PlaneKind::Wall}, true));
    // Preparing for a Wall request still makes the helpers; the matcher exists but has seen no
    // frame.
    ASSERT_TRUE(detector.matcher());
    EXPECT_FALSE(detector.matcher()->isReady());
    ASSERT_TRUE(driver.onFrame(tracker, {PlaneKind::Floor}, true));
    EXPECT_TRUE(detector.matcher()->isReady());
    EXPECT_FALSE(driver.busy());

    // A reset keeps the helpers of a snapshot already made alive for it.
    const auto snapshot =
        std::dynamic_pointer_cast<SemanticFloorDetector::Snapshot>(detector.prepare({PlaneKind::Floor}, tracker));
    ASSERT_TRUE(snapshot);
    // A weak pointer, so that the test does not itself keep the matcher alive. After the reset the
    // snapshot's own pointer is what holds it.
    const std::weak_ptr<bv::planes::PlaneHeightMatcher> old = detector.matcher();
    driver.reset();
    EXPECT_FALSE(detector.matcher());
    EXPECT_FALSE(old.expired());
    // The record goes into the snapshot's store, as the detector has let go of its own. Finding it
    // below shows that detect() works on the helpers of the snapshot it is given.
    snapshot->store->add(record(7, 1.0f, 1.0f, 1.0f));
    const std::vector<DetectedPlane> planes = detector.detect({PlaneKind::Floor}, snapshot);
    ASSERT_EQ(planes.size(), 1u);
    EXPECT_EQ(planes[0].timestamp, 4.0);
    ASSERT_TRUE(detector.prepare({PlaneKind::Floor}, tracker));
    // The snapshot still holds the old matcher, so lock() returns it and not null; comparing with
    // null would pass without proving that a new one was made.
    EXPECT_NE(detector.matcher(), old.lock());
    EXPECT_FALSE(detector.matcher()->isReady());
}

} // namespace semantic_floor_detector_test
