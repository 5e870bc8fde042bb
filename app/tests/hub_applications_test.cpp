// The hub outlives the applications of the process: an application that ends while a delivery is
// on its way to it takes the waiting updates with it, and a later application still receives
// what is published under it.

#include <testsupport/HubRecorder.h>

#include <ntk/hub/hub.h>
#include <ntk/hub/hub_functions.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <optional>

namespace hub_applications_test {

class HubAcrossApplications : public ::testing::Test
{
protected:
    void startApplication()
    {
        ASSERT_EQ(QCoreApplication::instance(), nullptr) << "another test left its application";
        app.emplace(argc, argv);
    }

    int argc = 1;
    char arg0[8] = "maravel";
    char* argv[2] = {arg0, nullptr};
    std::optional<QCoreApplication> app;
};

TEST_F(HubAcrossApplications, AnApplicationEndingWithADeliveryOnItsWayLeavesTheNextOneServed)
{
    testsupport::RecordingOutlet outlet;
    outlet.observe({"status"});
    startApplication();
    ntk::hub::setStatus("meant for the first application");
    app.reset(); // the delivery event goes with it

    startApplication();
    ntk::hub::setStatus("published under the second");
    testsupport::processHubEvents();
    const std::vector<testsupport::HubDelivery> seen = outlet.of("status");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].string, "published under the second");
    EXPECT_EQ(ntk::hub::Hub::instance()->string("status"), "published under the second");
    app.reset();
}

} // namespace hub_applications_test
