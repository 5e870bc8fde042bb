/*
 * Checks how marv::MultiScanner holds one scene scanner at a time and replaces it with the one
 * named in its next parameters. A test writes scannerId, and where needed scanPath, into those
 * parameters, calls switchToNextScanner or newScan, and then inspects currentScanner. Pause
 * switches belong to the multi-scanner and are passed on to the scanners it creates. The tests
 * also cover a swap while running and calls made when there is no scanner.
 */
#include "scanner_test_doubles.h"

#include <marv/scan/scan.h>
#include <marv/scan/scanner/multi_scanner.h>
#include <marv/scan/scanner/scene_scanners.h>

#include <testsupport/LogCapture.h>
#include <testsupport/TempDir.h>

#include <gtest/gtest.h>

#include <QVariant>

using marv::ScannerParameters;

namespace {

class PathController : public scannertest::KeepingController
{
public:
    void onScanPathChanged(const QString& path) override { paths.push_back(path); }
    std::vector<QString> paths;
};

TEST(MultiScanner, SwitchesToTheNextSceneScanner)
{
    testsupport::TempDir dir("multi");
    PathController controller;
    marv::MultiScanner multi;
    EXPECT_FALSE(multi.scan()) << "no scan without a scanner";
    EXPECT_EQ(multi.scannerId(), ScannerParameters::InvalidScannerId);
    multi.setScannerController(&controller);
    std::vector<int> ids;
    QObject::connect(&multi, &marv::MultiScanner::scannerIdChanged, [&](int id) { ids.push_back(id); });

    multi.getNextScannerParameters()->scannerId = ScannerParameters::HalfRoomScannerId;
    multi.getNextScannerParameters()->scanPath = dir.file("half.mrvs");
    multi.switchToNextScanner();
    EXPECT_EQ(multi.scannerId(), 2);
    EXPECT_EQ(multi.getParameter("room-mode").toString(), "half-room");
    EXPECT_EQ(ids, std::vector<int>{-1});
    ASSERT_TRUE(multi.scan());
    EXPECT_EQ(multi.scan()->scannerId(), 2);
    ASSERT_EQ(controller.paths.size(), 1u);
    // The path was given through the next parameters and reaches the controller in absolute form.
    EXPECT_EQ(controller.paths[0], QDir(dir.file("half.mrvs")).absolutePath());
    EXPECT_FALSE(multi.currentScanner()->isRunning()) << "the multi-scanner's thread does not run";
}

TEST(MultiScanner, CopiesTheValuesWrittenToItsNextParameters)
{
    marv::MultiScanner multi;
    ScannerParameters other;
    other.maxDepth = 3.5f;
    other.scannerId = ScannerParameters::RoomScannerId;
    // The property takes a pointer, here to a local object. Its values must be copied, as a kept
    // pointer would dangle once that object is gone; changing maxDepth to 9 afterwards shows that
    // the two are separate.
    ASSERT_TRUE(multi.setProperty("nextScannerParameters", QVariant::fromValue(&other)));
    EXPECT_EQ(multi.getNextScannerParameters()->maxDepth, 3.5f);
    EXPECT_NE(multi.getNextScannerParameters(), &other) << "values, never the pointer";
    other.maxDepth = 9.0f;
    EXPECT_EQ(multi.getNextScannerParameters()->maxDepth, 3.5f);
    EXPECT_EQ(multi.property("nextScannerParameters").value<ScannerParameters*>(), multi.getNextScannerParameters());
}

TEST(MultiScanner, NewScanWhileRunningLeavesExactlyOneScannerRunning)
{
    testsupport::TempDir dir("multi-run");
    PathController controller;
    marv::MultiScanner multi;
    multi.setScannerController(&controller);
    // Set while no scanner exists yet, so the multi-scanner has to remember it for both scanners
    // created below.
    multi.setCapturePaused(true);
    multi.newScan(QDir(dir.file("first.mrvs")));
    // This pointer keeps the first scanner alive after the swap, so it can still be asked whether
    // it runs. It also stops the second scanner from getting the same address, which would spoil
    // the comparison.
    const ntk::Ptr<marv::Scanner> first = multi.currentScanner();
    ASSERT_TRUE(first);
    // Nothing was written to the next parameters, so the body scanner is the default.
    EXPECT_EQ(first->scannerId(), ScannerParameters::BodyScannerId);
    multi.start();
    // The thread starts the current scanner.
    for (int i = 0; i < 3000 && !first->isRunning(); ++i)
        QThread::msleep(10);
    ASSERT_TRUE(first->isRunning());

    multi.getNextScannerParameters()->scannerId = ScannerParameters::SmallObjectScannerId;
    // The swap is complete when newScan returns: the checks below do not wait for the old scanner
    // to stop or the new one to run.
    multi.newScan(QDir(dir.file("second.mrvs")));
    const ntk::Ptr<marv::Scanner> second = multi.currentScanner();
    ASSERT_TRUE(second);
    EXPECT_NE(second.get(), first.get());
    EXPECT_FALSE(first->isRunning()) << "the old scanner was stopped before it was released";
    EXPECT_TRUE(second->isRunning());
    EXPECT_TRUE(second->isCapturePaused()) << "with the pause switches last forwarded";
    EXPECT_EQ(second->scannerId(), ScannerParameters::SmallObjectScannerId);
    // Two newScan calls, each reported by the scene scanner and by the multi-scanner, make 4.
    EXPECT_EQ(controller.newScans(), 2 * 2) << "each scene scanner and the multi-scanner report the new scan";
    EXPECT_EQ(controller.paths.back(), QDir(dir.file("second.mrvs")).absolutePath());

    multi.stopAndWait();
    EXPECT_FALSE(second->isRunning());
}

TEST(MultiScanner, RefusesSceneIdsWithoutAScannerAndForwardsNothingWithoutOne)
{
    testsupport::TempDir dir("multi-refuse");
    testsupport::LogCapture log;
    marv::MultiScanner multi;
    multi.getNextScannerParameters()->scannerId = ScannerParameters::GpuRoomScannerId;
    multi.newScan(QDir(dir.file("gpu.mrvs")));
    EXPECT_FALSE(multi.currentScanner());
    EXPECT_NE(log.text().find("WARNING: No scanner for the scene id 5."), std::string::npos);
    multi.switchToNextScanner();
    EXPECT_FALSE(multi.currentScanner());
    // With no current scanner these calls have nothing to act on and must return without using the
    // null pointer.
    multi.reset();
    multi.finalizeModel();
    multi.requestModelerUpdate();
    multi.setModelingPaused(false);
    EXPECT_FALSE(multi.hasUnfinalizedModel());
    EXPECT_FALSE(multi.isModelingPaused()) << "the switch is remembered for the next scanner";
}

} // namespace
