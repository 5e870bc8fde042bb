/*
 * Checks loading a bounding box from YAML and XML, the exact texts of its failures, computing a
 * box from points, and small rectangle and triangle helpers. The file tests share a fixture that
 * writes a text to a temporary directory, loads it and reduces the outcome to a string for
 * comparison. Truncated and randomly altered copies of one valid file extend the hand-written
 * failure cases.
 */
#include <ntk/geometry/bounding_box.h>
#include <ntk/geometry/shape_helpers.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/file_storage.h>

#include <opencv2/core.hpp>

#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace {

class BoundingBoxFileTest : public ::testing::Test
{
protected:
    QString writeFile(const char* name, const std::string& text) const
    {
        // Truncate replaces an earlier file of the same name, which the loops over scratch.yml
        // rely on; the QFile destructor closes and flushes the file on return, before a caller
        // loads it.
        QFile file(m_dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.data(), static_cast<qint64>(text.size()));
        return file.fileName();
    }

    std::string loadError(const QString& path) const
    {
        try {
            ntk::loadBoundingBox(path);
        } catch (const ntk::exception& e) {
            return e.what();
        } catch (const cv::Exception&) {
            return "parse error";
        }
        return "loaded";
    }

    static std::string storageText(const char* name, const cv::Mat& value, const char* format)
    {
        // In memory mode nothing is written to disk; the file name only selects the format by its
        // extension.
        cv::FileStorage fs(format, cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
        ntk::writeFileStorageMat(fs, name, value);
        return fs.releaseAndGetString();
    }

    QTemporaryDir m_dir;
};

TEST_F(BoundingBoxFileTest, ReadsYamlAndXmlFiles)
{
    // Row 0 is the origin and row 1 the size, not the opposite corner: the expected width is 1,
    // not 1 - (-0.5) = 1.5.
    const cv::Mat box = (cv::Mat_<float>(2, 3) << -0.5f, -0.5f, 0.2f, 1, 1, 1.5f);
    const cv::Mat asDouble = (cv::Mat_<double>(2, 3) << -0.5, -0.5, 0.2, 1, 1, 1.5);
    const struct
    {
        const char* file;
        std::string text;
    } cases[] = {
        {"box.yml", storageText("bounding_box", box, "box.yml")},
        {"box.xml", storageText("bounding_box", box, "box.xml")},
        {"double.yml", storageText("bounding_box", asDouble, "box.yml")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const ntk::BoundingBox read = ntk::loadBoundingBox(writeFile(c.file, c.text));
        EXPECT_EQ(read.box.x, -0.5f);
        EXPECT_EQ(read.box.y, -0.5f);
        EXPECT_EQ(read.box.z, 0.2f);
        EXPECT_EQ(read.box.width, 1.0f);
        EXPECT_EQ(read.box.height, 1.0f);
        EXPECT_EQ(read.box.depth, 1.5f);
        EXPECT_EQ(read.rx, 0.0f);
        EXPECT_EQ(read.ry, 0.0f);
        EXPECT_EQ(read.rz, 0.0f);
    }
}

TEST_F(BoundingBoxFileTest, FailuresCarryTheirTexts)
{
    EXPECT_EQ(loadError(m_dir.filePath("absent.yml")), ": Could not find bounding box file.");
    EXPECT_EQ(loadError(m_dir.path()), ": Could not find bounding box file.");
    const cv::Mat box = cv::Mat::ones(2, 3, CV_32F);
    EXPECT_EQ(loadError(writeFile("other.yml", storageText("box", box, "b.yml"))),
              ": Could not read field bounding_box from yml file.");
    EXPECT_EQ(loadError(writeFile("row.yml", storageText("bounding_box", cv::Mat::ones(1, 3, CV_32F), "b.yml"))),
              ": Could not read field bounding_box from yml file.");
    EXPECT_EQ(loadError(writeFile("scalar.yml", "%YAML:1.0\n---\nbounding_box: 2\n")), ": Bad CvMat obj.");
    // A forged size with too little data is refused before anything is allocated.
    EXPECT_EQ(loadError(writeFile("forged.yml", "%YAML:1.0\n---\nbounding_box: !!opencv-matrix\n"
                                                "   rows: 100000\n   cols: 100000\n   dt: f\n"
                                                "   data: [ 1., 2. ]\n")),
              ": Bad CvMat obj.");
    EXPECT_EQ(loadError(writeFile("negative.yml", "%YAML:1.0\n---\nbounding_box: !!opencv-matrix\n"
                                                  "   rows: -2\n   cols: 3\n   dt: f\n   data: [ ]\n")),
              ": Bad CvMat obj.");
    EXPECT_EQ(loadError(writeFile("type.yml", "%YAML:1.0\n---\nbounding_box: !!opencv-matrix\n"
                                              "   rows: 1\n   cols: 1\n   dt: q\n   data: [ 1 ]\n")),
              ": Bad CvMat obj.");

    const std::string text = storageText("bounding_box", box, "box.yml");
    const QString scratch = m_dir.filePath("scratch.yml");
    // Length just past the bracket that closes the data list; a shorter prefix is incomplete and
    // must not load.
    const size_t complete = text.rfind(']') + 1;
    for (size_t length = 0; length < text.size(); ++length) {
        writeFile("scratch.yml", text.substr(0, length));
        // A "parse error" outcome is not among the accepted ones, so an OpenCV exception escaping
        // from loadBoundingBox fails this loop. The rfind call with position 0 tests whether the
        // message starts with the file's path after ": ".
        const std::string outcome = loadError(scratch);
        // Texts that are not a box file our writers could produce are refused naming the file.
        const bool known = (outcome == "loaded" && length >= complete) || outcome == ": Bad CvMat obj." ||
                           outcome == ": Could not read field bounding_box from yml file." ||
                           outcome.rfind(": " + scratch.toStdString() + ": ", 0) == 0;
        EXPECT_TRUE(known) << length << ": " << outcome;
    }
    // The fixed seed repeats the same damage in each run; every round starts from the intact text
    // and overwrites up to three bytes.
    std::mt19937 random(5);
    for (int i = 0; i < 300; ++i) {
        std::string mutated = text;
        for (int k = 0; k < 3; ++k)
            mutated[random() % mutated.size()] = static_cast<char>(random() % 256);
        writeFile("scratch.yml", mutated);
        loadError(scratch); // must only return or throw
    }
}

TEST(BoxTest, ComputedBoxesGrowFromAPointAndIgnoreNaN)
{
    const ntk::BoundingBox none = ntk::computeBoundingBox({});
    EXPECT_TRUE(none.box.isEmpty());
    EXPECT_EQ(none.box.width, -1.0f);
    EXPECT_EQ(none.box.x, 0.0f);

    // A single point gets a tiny extent instead of 0, whereas an empty input gives width -1, which
    // counts as empty.
    const ntk::BoundingBox single = ntk::computeBoundingBox({{1, 2, 3}});
    EXPECT_EQ(single.box.x, 1.0f);
    EXPECT_EQ(single.box.z, 3.0f);
    EXPECT_EQ(single.box.width, 1e-5f);
    EXPECT_EQ(single.box.depth, 1e-5f);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN drops one coordinate, not the whole point: x spans -1 to 2, y 0 to 5 and z 3 to 4, where
    // the 4 comes from the point with a NaN y.
    const ntk::BoundingBox several =
        ntk::computeBoundingBox({{1, 2, 3}, {-1, 5, 3}, {0, nan, 4}, {2, 0, nan}});
    EXPECT_EQ(several.box.x, -1.0f);
    EXPECT_FLOAT_EQ(several.box.width, 3.0f);
    EXPECT_EQ(several.box.y, 0.0f);
    EXPECT_FLOAT_EQ(several.box.height, 5.0f);
    EXPECT_EQ(several.box.z, 3.0f);
    EXPECT_FLOAT_EQ(several.box.depth, 1.0f);
    EXPECT_EQ(several.rx, 0.0f);
}

TEST(ShapeHelpersTest, RectanglesAndTriangleAreas)
{
    // An empty rectangle takes on the first point as a 1x1 area instead of stretching from the
    // origin. Bounds include the end pixels: columns 2 to 4 give width 3, rows 5 to 9 give height
    // 5.
    cv::Rect rect;
    ntk::extendRect(rect, {4, 5});
    EXPECT_EQ(rect, cv::Rect(4, 5, 1, 1));
    ntk::extendRect(rect, {2, 9});
    EXPECT_EQ(rect, cv::Rect(2, 5, 3, 5));
    ntk::extendRect(rect, {3, 6}); // inside: unchanged
    EXPECT_EQ(rect, cv::Rect(2, 5, 3, 5));

    // Only sizes are compared, per side and with equality allowed: the offset of 50 is ignored,
    // and 11x1 fails against 10x10 despite its smaller area.
    EXPECT_FALSE(ntk::rectSizeFits({0, 0, 10, 10}, {0, 0, 10, 9}));
    EXPECT_TRUE(ntk::rectSizeFits({50, 50, 10, 10}, {0, 0, 10, 10}));
    EXPECT_FALSE(ntk::rectSizeFits({0, 0, 11, 1}, {0, 0, 10, 10}));

    EXPECT_DOUBLE_EQ(ntk::triangleArea({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), 0.5);
    // The legs are 3 and 4, so the area is 12 / 2 = 6; the collinear corners below give 0.
    EXPECT_DOUBLE_EQ(ntk::triangleArea({1, 1, 1}, {1, 4, 1}, {1, 1, 5}), 6.0);
    EXPECT_DOUBLE_EQ(ntk::triangleArea({0, 0, 0}, {1, 1, 1}, {2, 2, 2}), 0.0);
    EXPECT_DOUBLE_EQ(ntk::triangleArea2D({0, 0}, {1, 0}, {0, 1}), 0.5);
    EXPECT_DOUBLE_EQ(ntk::triangleArea2D({0, 1}, {0, 0}, {1, 0}), 0.5); // orientation does not matter
    EXPECT_DOUBLE_EQ(ntk::triangleArea2D({0, 0}, {4, 0}, {0, 3}), 6.0);
}

} // namespace
