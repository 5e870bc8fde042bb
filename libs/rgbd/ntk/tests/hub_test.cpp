#include <ntk/hub/hub.h>
#include <ntk/hub/hub_functions.h>
#include <ntk/hub/qoutlet.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/progressive.h>

#include <testsupport/HubRecorder.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <QHash>

#include <limits>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <vector>

using ntk::hub::Hub;
using testsupport::HubDelivery;
using testsupport::processHubEvents;
using testsupport::RecordingOutlet;

namespace {

class HubTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        testsupport::qtApplication();
        processHubEvents(); // nothing of an earlier test left on its way
    }
    Hub& hub() { return *Hub::instance(); }
};

QThread* guiThread()
{
    return testsupport::qtApplication()->thread();
}

} // namespace

// Values nobody observes are dropped at the publisher; an outlet activated later sees only what
// is published after its activation.
TEST_F(HubTest, UnobservedValuesAreDropped)
{
    // What an earlier test of this process left stays: the unobserved value does not replace it.
    const QString before = hub().string("status");
    ntk::hub::setStatus("before anyone listens");
    processHubEvents();
    EXPECT_EQ(hub().string("status"), before);

    RecordingOutlet outlet;
    outlet.observe({"status"});
    EXPECT_EQ(hub().subscriptionCount("status"), 1);
    processHubEvents();
    EXPECT_TRUE(outlet.deliveries.empty());
    ntk::hub::setStatus("scanning");
    processHubEvents();
    ASSERT_EQ(outlet.of("status").size(), 1u);
    EXPECT_EQ(outlet.of("status")[0].string, "scanning");
    EXPECT_EQ(hub().string("status"), "scanning");
}

// Ten progress reports from a worker before the GUI thread turns arrive as one delivery of the
// last value, on the GUI thread; other names queued meanwhile keep their own entries.
TEST_F(HubTest, BurstOfOneNameCollapsesAndArrivesOnTheGuiThread)
{
    RecordingOutlet outlet;
    outlet.observe({"progress", "status"});
    std::thread worker([] {
        for (int i = 1; i <= 10; ++i)
            ntk::hub::setStatusAndProgress(QString("step %1").arg(i), i / 10.0);
    });
    worker.join();
    processHubEvents();
    ASSERT_EQ(outlet.deliveries.size(), 2u);
    EXPECT_EQ(outlet.deliveries[0].name, "status"); // in the order of each name's first update
    EXPECT_EQ(outlet.deliveries[0].string, "step 10");
    EXPECT_EQ(outlet.deliveries[1].name, "progress");
    EXPECT_DOUBLE_EQ(outlet.deliveries[1].real, 1.0);
    for (const HubDelivery& d : outlet.deliveries)
        EXPECT_EQ(d.thread, guiThread());

    ntk::hub::finish();
    processHubEvents();
    EXPECT_EQ(outlet.deliveries.back().name, "progress");
    EXPECT_DOUBLE_EQ(outlet.deliveries.back().real, 0.0);
    EXPECT_EQ(hub().string("status"), QString());
}

// Appended log lines are never replaced; a later replacement of the whole log still comes after
// the lines appended before it.
TEST_F(HubTest, LogAppendsAreNeverCoalesced)
{
    RecordingOutlet outlet;
    outlet.observe({"log"});
    ntk::hub::resetLog();
    processHubEvents();

    ntk::hub::appendLog("first");
    ntk::hub::appendLog("second");
    processHubEvents();
    EXPECT_EQ(hub().strings("log"), (QStringList{"first", "second"}));
    ASSERT_EQ(outlet.of("log").size(), 3u);
    EXPECT_EQ(outlet.of("log")[1].strings, QStringList{"first"});

    const struct
    {
        std::function<void()> publish;
        QStringList expected;
    } cases[] = {
        {[] { ntk::hub::setLog({"a"}); ntk::hub::appendLog("b"); }, {"a", "b"}},
        {[] { ntk::hub::setLog({"a"}); ntk::hub::appendLog("b"); ntk::hub::setLog({"c"}); }, {"c"}},
        {[] { ntk::hub::setLog({"a"}); ntk::hub::setLog({"c"}); ntk::hub::appendLog("d"); }, {"c", "d"}},
    };
    for (const auto& c : cases) {
        c.publish();
        processHubEvents();
        EXPECT_EQ(hub().strings("log"), c.expected);
        EXPECT_EQ(outlet.deliveries.back().strings, c.expected);
    }
}

// Two names whose hashes are equal are still two names: neither replaces the other.
TEST_F(HubTest, PendingUpdatesAreKeyedByName)
{
    // Qt's byte-array hash with seed 0 is h = 31·h + byte: "Aa" and "BB" both give 2112.
    const QString first = "value-Aa", second = "value-BB";
    if (qHash(first.toLatin1(), 0) != qHash(second.toLatin1(), 0))
        GTEST_SKIP() << "this Qt hashes differently";

    RecordingOutlet outlet;
    outlet.observe({first, second});
    hub().setReal(first, 1);
    hub().setReal(second, 2);
    processHubEvents();
    ASSERT_EQ(outlet.deliveries.size(), 2u);
    EXPECT_EQ(outlet.of(first).at(0).real, 1);
    EXPECT_EQ(outlet.of(second).at(0).real, 2);
}

// Matrices become opaque 32-bit RGB images; unsupported element types leave the image as it was;
// the stored image can be read from any thread.
TEST_F(HubTest, MatricesBecomeImages)
{
    RecordingOutlet outlet;
    outlet.observe({"depth"});
    const auto show = [&](const cv::Mat& matrix) {
        ntk::hub::setImage("depth", matrix);
        processHubEvents();
        return outlet.deliveries.back().image;
    };

    cv::Mat1b grey(2, 3, uchar(0));
    grey(1, 2) = 200;
    QImage image = show(grey);
    EXPECT_EQ(image.format(), QImage::Format_RGB32);
    ASSERT_EQ(image.size(), QSize(3, 2));
    EXPECT_EQ(image.pixel(2, 1), 0xFFC8C8C8u);
    EXPECT_EQ(image.pixel(0, 0), 0xFF000000u);

    cv::Mat1f depth(1, 4);
    depth << 1.f, 2.f, 3.f, std::numeric_limits<float>::quiet_NaN();
    image = show(depth);
    EXPECT_EQ(image.pixel(0, 0), 0xFF000000u);
    EXPECT_EQ(image.pixel(1, 0), 0xFF7F7F7Fu); // (2 - 1) × 255 / 2 = 127.5, truncated
    EXPECT_EQ(image.pixel(2, 0), 0xFFFFFFFFu);
    EXPECT_EQ(image.pixel(3, 0), 0xFF000000u); // NaN shows black

    image = show(cv::Mat1f(2, 2, 0.5f)); // all equal: black
    EXPECT_EQ(image.size(), QSize(2, 2));
    EXPECT_EQ(image.pixel(1, 1), 0xFF000000u);

    cv::Mat3b colour(1, 1, cv::Vec3b(10, 20, 30)); // blue, green, red
    image = show(colour);
    EXPECT_EQ(image.pixel(0, 0), 0xFF1E140Au);

    for (const cv::Mat& unsupported : {cv::Mat(cv::Mat1w(5, 5, ushort(7))), cv::Mat(cv::Mat4b(5, 5))}) {
        image = show(unsupported);
        EXPECT_EQ(image.size(), QSize(1, 1));
        EXPECT_EQ(image.pixel(0, 0), 0xFF1E140Au);
    }

    // The publisher may reuse its matrix at once: the hub converts its own copy.
    colour(0, 0) = cv::Vec3b(1, 2, 3);
    ntk::hub::setImage("depth", colour);
    colour(0, 0) = cv::Vec3b(0, 0, 0);
    processHubEvents();
    EXPECT_EQ(outlet.deliveries.back().image.pixel(0, 0), 0xFF030201u);

    QImage fromWorker;
    std::thread reader([&] { fromWorker = hub().image("depth"); });
    reader.join();
    EXPECT_EQ(fromWorker.pixel(0, 0), 0xFF030201u);
    EXPECT_TRUE(hub().image("never published").isNull());
}

// A published mesh is a copy taken at publication.
TEST_F(HubTest, MeshesArePublishedAsCopies)
{
    RecordingOutlet outlet;
    outlet.observe({"mesh"});
    ntk::Mesh mesh;
    mesh.addCube(cv::Point3f(0, 0, 0), cv::Point3f(1, 1, 1), cv::Vec3b(1, 2, 3));
    ntk::hub::setMesh("mesh", mesh);
    mesh.clear();
    processHubEvents();
    ASSERT_EQ(outlet.of("mesh").size(), 1u);
    ASSERT_TRUE(outlet.of("mesh")[0].mesh);
    EXPECT_EQ(outlet.of("mesh")[0].mesh->vertices.size(), 8u);
    EXPECT_EQ(hub().mesh("mesh").get(), outlet.of("mesh")[0].mesh.get());
}

// Commands go to the outlets in activation order until one takes them, and are always logged.
TEST_F(HubTest, CommandsStopAtTheFirstTaker)
{
    RecordingOutlet first, second, third;
    second.acceptedCommands = QStringList{"start"};
    first.activate();
    second.activate();
    third.activate();
    testing::internal::CaptureStdout();
    ntk::hub::sendCommand("start");
    ntk::hub::sendCommand("start"); // commands never replace each other
    ntk::hub::sendCommand("unknown");
    processHubEvents();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first.commandsSeen, (QStringList{"start", "start", "unknown"}));
    EXPECT_EQ(second.commandsSeen, (QStringList{"start", "start", "unknown"}));
    EXPECT_EQ(third.commandsSeen, QStringList{"unknown"});
    EXPECT_EQ(log, "INFO: Uplink command handled: start\nINFO: Uplink command handled: start\n"
                   "INFO: Uplink command handled: unknown\n");
}

// Observers are counted at activation; one going keeps values flowing to the other; an outlet
// may deactivate another while a value is being delivered.
TEST_F(HubTest, OutletsComeAndGo)
{
    auto first = std::make_unique<RecordingOutlet>();
    RecordingOutlet second;
    first->observe({"help"});
    second.observe({"help"});
    EXPECT_EQ(hub().subscriptionCount("help"), 2);
    first.reset();
    EXPECT_EQ(hub().subscriptionCount("help"), 1);
    ntk::hub::setHelp("press start");
    processHubEvents();
    ASSERT_EQ(second.of("help").size(), 1u);

    // Names change between deactivation and activation; a change while active waits for the
    // next activation, and the count never drifts.
    second.subscribe("message");
    EXPECT_EQ(hub().subscriptionCount("message"), 0);
    second.deactivate();
    EXPECT_EQ(hub().subscriptionCount("help"), 0);
    EXPECT_EQ(hub().subscriptionCount("message"), 0);
    second.activate();
    EXPECT_EQ(hub().subscriptionCount("message"), 1);
    ntk::hub::setMessage("hello", false);
    ntk::hub::setMessage("desktop", true); // another name, not observed
    processHubEvents();
    ASSERT_EQ(second.of("message").size(), 1u);
    EXPECT_EQ(second.of("message")[0].string, "hello");

    // An outlet that deactivates the next one from its delivery.
    struct Closing : RecordingOutlet
    {
        RecordingOutlet* other = nullptr;
        void onStringChanged(const QString& name, const QString& value) override
        {
            RecordingOutlet::onStringChanged(name, value);
            other->deactivate();
        }
    };
    Closing closing;
    RecordingOutlet closed;
    closing.other = &closed;
    closing.observe({"error"});
    closed.observe({"error"});
    ntk::hub::setError("disk full");
    processHubEvents();
    EXPECT_EQ(closing.of("error").size(), 1u);
    EXPECT_TRUE(closed.deliveries.empty());
    EXPECT_FALSE(closed.isActive());
}

// The user interface's outlet turns deliveries into signals and publishes through its methods;
// progress reports become a signal on the reporting object.
TEST_F(HubTest, QOutletAndProgressSignals)
{
    ntk::hub::registerMetaTypes();
    ntk::hub::QOutlet outlet;
    std::vector<std::pair<QString, double>> reals;
    std::vector<std::pair<QString, QString>> strings;
    QObject::connect(&outlet, &ntk::hub::QOutlet::realChanged,
                     [&](const QString& name, double value) { reals.emplace_back(name, value); });
    QObject::connect(&outlet, &ntk::hub::QOutlet::stringChanged,
                     [&](const QString& name, const QString& value) { strings.emplace_back(name, value); });
    outlet.subscribe("status");
    outlet.subscribe("progress");
    outlet.activate();
    outlet.report("fusing", 0.25);
    processHubEvents();
    ASSERT_EQ(strings.size(), 1u);
    EXPECT_EQ(strings[0], std::make_pair(QString("status"), QString("fusing")));
    ASSERT_EQ(reals.size(), 1u);
    EXPECT_EQ(reals[0], std::make_pair(QString("progress"), 0.25));

    struct Task : ntk::Progressive
    {
    };
    Task task;
    std::vector<std::tuple<QString, float, QString>> reports;
    QObject::connect(task.progressiveImpl(), &ntk::ProgressiveImpl::progressChanged,
                     [&](const QString& step, float value, const QString& message) {
                         reports.emplace_back(step, value, message);
                     });
    task.reportProgress("integrate", 0.5f, nullptr);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(std::get<0>(reports[0]), "integrate");
    EXPECT_FLOAT_EQ(std::get<1>(reports[0]), 0.5f);
    EXPECT_TRUE(std::get<2>(reports[0]).isNull());
}

// A hub first touched by a worker before any application exists (a writer thread reporting a
// failure, say) still delivers on the application's thread once there is one, after that worker
// has ended; a delivery posted while there was no application does not hold back later ones. The
// hub is made once per process, so this runs in a fresh child process.
TEST(HubMadeOnAWorker, DeliversOnTheApplicationThreadOnceOneExists)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::thread([] { ntk::hub::setStatus("nobody observes this"); }).join();
            RecordingOutlet outlet;
            outlet.observe({"status"});
            std::thread([] { ntk::hub::setStatus("no application yet"); }).join();
            testsupport::qtApplication();
            std::thread([] { ntk::hub::setStatus("written"); }).join();
            processHubEvents();
            const std::vector<HubDelivery> got = outlet.of("status");
            const bool delivered = got.size() == 1 && got[0].string == "written" && got[0].thread == guiThread();
            std::fprintf(stderr, "deliveries: %zu\n", got.size());
            std::exit(delivered ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "deliveries: 1");
}
