// Engraving text into the plane cut's cap, which renders the cap offscreen from the task's
// thread.

#include "gl_test_support.h"

#include <marv/mesh/plane_cut.h>

#include <ntk/mesh/mesh.h>
#include <ntk/utils/debug.h>

#include <testsupport/MeshShapes.h>
#include <testsupport/TempDir.h>

#include <QDir>
#include <QFileInfo>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr float kRadius = 0.1f;

TEST(PlaneCutEngraving, sinksTheTextIntoTheCapAwayFromItsBorder)
{
    const ntk::Mesh sphere = testsupport::uvSphere(kRadius, cv::Point3f(0, 0, 0), 41, 60, true);
    ntk::Mesh plain = sphere;
    ntk::Mesh engraved = sphere;
    testsupport::TempDir dir("plane_cut");
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    const int previousLevel = ntk::debugLevel;
    ntk::debugLevel = 2;
    QString error;
    gltest::runOnWorker([&] {
        marv::PlaneCut withoutText;
        withoutText.setParameter("plane_cut_ymin", 0.f);
        withoutText.refine(plain);
        marv::PlaneCut withText;
        withText.setParameter("plane_cut_ymin", 0.f);
        withText.setParameter("plane_cut_text", "ABC");
        withText.refine(engraved);
        error = withText.lastError();
    });
    ntk::debugLevel = previousLevel;
    QDir::setCurrent(previous);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();

    // The engraved cap is subdivided and merged in: more vertices; nothing below the plane, and
    // nothing raised by more than the engraving depth.
    ASSERT_GT(engraved.vertices.size(), plain.vertices.size());
    int displaced = 0;
    // Raster: 640 pixels over the cap's 0.2 m, so 13 pixels are about 4 mm.
    const float pixel = 2 * kRadius / float(marv::PlaneCut::kRasterSize);
    for (const ntk::Face& f : engraved.faces)
        for (int k = 0; k < 3; ++k)
            ASSERT_GE(engraved.vertices[f[k]].y, -1e-6f);
    for (const cv::Point3f& v : engraved.vertices) {
        const float ring = std::hypot(v.x, v.z);
        if (v.y > 1e-6f && v.y < 0.0031f && ring < kRadius * 0.999f) {
            // A raised cap vertex (hemisphere vertices this low lie on the rim).
            ++displaced;
            EXPECT_LT(ring, kRadius - 12 * pixel);
        }
        ASSERT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z));
    }
    EXPECT_GT(displaced, 100);
    float highest = 0;
    for (const cv::Point3f& v : engraved.vertices)
        if (std::hypot(v.x, v.z) < kRadius - 12 * pixel && v.y < 0.01f)
            highest = std::max(highest, v.y);
    EXPECT_LE(highest, 0.003f + 1e-6f);
    EXPECT_GT(highest, 0.002f);

    // The debug files, and the text readable in the text image: every pixel of the thin stroke
    // of "ABC" drawn the same way is at full value there.
    for (const char* name : {"debug_textimage.png", "debug_meshrenderer.png", "debug_mask.png",
                             "debug_projimage.png", "debug_bottom_withtext.ply"})
        EXPECT_TRUE(QFileInfo::exists(dir.file(name))) << name;
    const cv::Mat text = cv::imread(dir.fileUtf8("debug_textimage.png"), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(text.empty());
    cv::Mat1b stroke(text.rows, text.cols, uchar(0));
    int baseline = 0;
    const cv::Size size = cv::getTextSize("ABC", cv::FONT_HERSHEY_TRIPLEX, 1.5, 4, &baseline);
    cv::putText(stroke, "ABC", cv::Point((text.cols - size.width) / 2, (text.rows + size.height) / 2),
                cv::FONT_HERSHEY_TRIPLEX, 1.5, cv::Scalar(255), 1, cv::LINE_8);
    int strokePixels = 0, matching = 0;
    for (int r = 0; r < text.rows; ++r)
        for (int c = 0; c < text.cols; ++c)
            if (stroke(r, c)) {
                ++strokePixels;
                matching += text.at<uchar>(r, c) == 255 ? 1 : 0;
            }
    EXPECT_GT(strokePixels, 200);
    EXPECT_EQ(matching, strokePixels);
    EXPECT_EQ(text.cols, 640);
    EXPECT_EQ(text.rows, 640);
}

TEST(PlaneCutEngraving, aCapWithoutExtentGoesInPlain)
{
    // A sliver cut: the loop's points all have the same z, so the cap has no area to engrave.
    ntk::Mesh mesh;
    mesh.vertices = {{0, -1, 0}, {1, -1, 0}, {2, -1, 0}, {1, 1, 0}};
    mesh.faces = {{0, 1, 3}, {1, 2, 3}};
    QString error;
    gltest::runOnWorker([&] {
        marv::PlaneCut planeCut;
        planeCut.setParameter("plane_cut_text", "A");
        planeCut.refine(mesh);
        error = planeCut.lastError();
    });
    EXPECT_TRUE(error.isEmpty());
    for (const ntk::Face& f : mesh.faces)
        for (int k = 0; k < 3; ++k)
            EXPECT_GE(mesh.vertices[f[k]].y, 0.f);
}

} // namespace
