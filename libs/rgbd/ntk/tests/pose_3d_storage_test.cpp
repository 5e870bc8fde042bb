/*
 * Checks how a camera pose is written to and read from three text forms: XML, YAML and AVS. One
 * pose with known values is compared with a golden text per form, then read back and compared as a
 * transform plus intrinsics. Failing reads are run through a helper that turns the exception into
 * its text, so the tests can compare exact messages. The fixture supplies a temporary folder for
 * the forms that go through files. The last test feeds cut and randomly changed texts to the three
 * readers.
 */
#include <ntk/geometry/pose_3d.h>
#include <ntk/utils/debug.h>

#include <testsupport/FileSizeLimit.h>

#include <opencv2/core.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>

namespace {

// The pose all golden texts below describe.
ntk::Pose3D goldenPose()
{
    ntk::Pose3D pose;
    // These four values are exact in binary and short in decimal, so they come back unchanged and
    // can be compared for equality.
    pose.setCameraParameters(525.5, 526.0, 319.5, 239.5);
    // Applied to an identity transform, so the translation and the angles in radians appear in the
    // texts as given here, apart from float rounding.
    pose.applyTransformAfter(cv::Vec3f(0.1f, -0.2f, 1.5f), cv::Vec3f(0.1f, 0.2f, 0.3f));
    return pose;
}

// The rotation is written as Euler angles in radians, in the order x, y, z.
const char* const kGoldenXml =
    "<pose has_camera_params=\"1\" focal_x=\"525.5\" focal_y=\"526\" image_center_x=\"319.5\" "
    "image_center_y=\"239.5\" orthographic=\"0\">\n"
    "    <rotation>0.1 0.2 0.3</rotation>\n"
    "    <translation>0.1 -0.2 1.5</translation>\n"
    "</pose>\n";

// The vectors are stored as floats with nine significant digits, which is why 0.1f appears as
// 1.00000001e-01. The intrinsics are doubles, and a whole one is written as "526.".
const char* const kGoldenYaml = "%YAML:1.0\n"
                                "---\n"
                                "pose:\n"
                                "   rotation: !!opencv-matrix\n"
                                "      rows: 1\n"
                                "      cols: 3\n"
                                "      dt: f\n"
                                "      data: [ 1.00000001e-01, 2.00000003e-01, 3.00000012e-01 ]\n"
                                "   translation: !!opencv-matrix\n"
                                "      rows: 1\n"
                                "      cols: 3\n"
                                "      dt: f\n"
                                "      data: [ 1.00000001e-01, -2.00000003e-01, 1.50000000e+00 ]\n"
                                "   has_camera_params: 1\n"
                                "   focal_x: 5.2550000000000000e+02\n"
                                "   focal_y: 526.\n"
                                "   image_center_x: 3.1950000000000000e+02\n"
                                "   image_center_y: 2.3950000000000000e+02\n"
                                "   orthographic: 0\n";

// Angles in degrees on the last line.
const char* const kGoldenAvs = "525.5 526\n"
                               "319.5 239.5\n"
                               "0.1 -0.2 1.5\n"
                               "5.72958 11.4592 17.1887\n";

// The tolerance applies to the largest difference between elements of the 4 x 4 transforms.
// Intrinsics and flags must match exactly, whatever the tolerance.
void expectSamePose(const ntk::Pose3D& actual, const ntk::Pose3D& expected, double tolerance)
{
    EXPECT_LE(cv::norm(actual.cameraTransformMatDouble(), expected.cameraTransformMatDouble(),
                       cv::NORM_INF),
              tolerance);
    EXPECT_EQ(actual.focalX(), expected.focalX());
    EXPECT_EQ(actual.focalY(), expected.focalY());
    EXPECT_EQ(actual.imageCenterX(), expected.imageCenterX());
    EXPECT_EQ(actual.imageCenterY(), expected.imageCenterY());
    EXPECT_EQ(actual.hasCameraParams(), expected.hasCameraParams());
    EXPECT_EQ(actual.isOrthographic(), expected.isOrthographic());
}

// Returns the message of an ntk::exception, or "no failure" if the action completes. Other
// exception types pass through, and the running test then fails unless it catches them itself.
std::string failureText(const std::function<void()>& action)
{
    try {
        action();
    } catch (const ntk::exception& e) {
        return e.what();
    }
    return "no failure";
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty folder, which is
// removed with the fixture.
class PoseStorageTest : public ::testing::Test
{
protected:
    // Truncates, so a shorter text leaves no tail of an earlier one under the same name. The file
    // is closed when the function returns, so the caller can read it at once.
    QString writeFile(const char* name, const std::string& text) const
    {
        QFile file(m_dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.data(), static_cast<qint64>(text.size()));
        return file.fileName();
    }

    std::string readFile(const QString& path) const
    {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll().toStdString();
    }

    QTemporaryDir m_dir;
};

TEST_F(PoseStorageTest, XmlMatchesGoldenTextAndReadsBack)
{
    EXPECT_EQ(goldenPose().toXmlText("pose").toStdString(), kGoldenXml);

    ntk::Pose3D read;
    read.readXmlText(QString::fromLatin1(kGoldenXml), "pose");
    expectSamePose(read, goldenPose(), 1e-6);

    // Through a file as well; an orthographic pose keeps its flag.
    ntk::Pose3D orthographic = goldenPose();
    // The golden text covers just orthographic="0"; this covers the other value.
    orthographic.setCameraParameters(100, 100, 0, 0, true);
    const QFileInfo file(m_dir.filePath("pose.xml"));
    // The element name is the caller's choice, and the read below has to ask for the same one.
    orthographic.writeXmlFile(file, "camera");
    ntk::Pose3D fromFile;
    fromFile.readXmlFile(file, "camera");
    expectSamePose(fromFile, orthographic, 1e-6);
}

TEST_F(PoseStorageTest, XmlFailuresCarryTheirTexts)
{
    struct Case
    {
        const char* name;
        std::string xml;
        const char* expected;
    };
    const std::string attributes = "has_camera_params=\"1\" focal_x=\"1\" focal_y=\"2\" "
                                   "image_center_x=\"3\" image_center_y=\"4\" orthographic=\"0\"";
    // The expected texts also fix the order of reading. In "no focal_y" the later attributes are
    // missing too, but focal_y is reported because it is the first one not found. A vector with
    // too few numbers gives the same message as a missing tag.
    const Case cases[] = {
        {"no rotation", "<pose " + attributes + "><translation>1 2 3</translation></pose>",
         ": Could not find raw data for tag rotation"},
        {"short translation",
         "<pose " + attributes + "><rotation>0 0 0</rotation><translation>1 2</translation></pose>",
         ": Could not find raw data for tag translation"},
        {"no focal_y",
         "<pose has_camera_params=\"1\" focal_x=\"1\"><rotation>0 0 0</rotation>"
         "<translation>5 0 0</translation></pose>",
         ": Missing attribute: focal_y"},
        {"not a number",
         "<pose has_camera_params=\"x\"><rotation>0 0 0</rotation><translation>1 2 3</translation></pose>",
         ": Bad value of attribute: has_camera_params"},
        {"other element", "<camera " + attributes + "/>",
         ": Could not parse xml file: Error: First Tag not found"},
        {"truncated", "<pose " + attributes + "><rotation>0 0", ": Could not parse xml file: Error: Unexpected token found"},
        {"cut in a tag", "<pose " + attributes + "><rotation>0 0 0</rot", ": Could not parse xml file: Error: Missing end tag name"},
        {"empty", "", ": Could not parse xml file: Error: No XML data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ntk::Pose3D pose;
        EXPECT_EQ(failureText([&] { pose.readXmlText(QString::fromStdString(c.xml), "pose"); }),
                  c.expected);
    }

    // A missing attribute is found after the transform was replaced.
    ntk::Pose3D partly;
    // The returned text is ignored; the helper serves here to catch the exception, so that the
    // half-read pose can be inspected.
    failureText([&] {
        partly.readXmlText("<pose has_camera_params=\"1\" focal_x=\"7\"><rotation>0 0 0</rotation>"
                           "<translation>5 0 0</translation></pose>",
                           "pose");
    });
    EXPECT_EQ(partly.cameraTranslation(), cv::Vec3f(5, 0, 0));
    // focal_x was stored before focal_y was found missing. Reading XML is therefore not all or
    // nothing, unlike reading AVS.
    EXPECT_EQ(partly.focalX(), 7.0);

    ntk::Pose3D pose;
    // The folder itself exists, yet it is reported like a missing file, because it is not a
    // regular file.
    EXPECT_EQ(failureText([&] { pose.readXmlFile(QFileInfo(m_dir.path()), "pose"); }),
              ": Xml file does not exist.");
    EXPECT_EQ(failureText([&] { pose.readXmlFile(QFileInfo(m_dir.filePath("none.xml")), "pose"); }),
              ": Xml file does not exist.");
}

TEST_F(PoseStorageTest, YamlMatchesGoldenTextAndReadsBack)
{
    // With MEMORY nothing goes to disk; the name just selects YAML by its extension.
    cv::FileStorage out("pose.yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    // The caller opens and closes the map, and writeYaml adds the entries inside it.
    out << "pose" << "{";
    goldenPose().writeYaml(out);
    out << "}";
    EXPECT_EQ(out.releaseAndGetString(), kGoldenYaml);

    cv::FileStorage in(kGoldenYaml, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    ntk::Pose3D read;
    read.readYaml(in["pose"]);
    expectSamePose(read, goldenPose(), 1e-6);
}

TEST_F(PoseStorageTest, YamlScalarKindsAndMissingEntries)
{
    // The two vectors differ from what the writer produces: a row of doubles and a column of
    // integers. Both have to be accepted and converted.
    const std::string head = "%YAML:1.0\n---\npose:\n"
                             "   rotation: !!opencv-matrix\n      rows: 1\n      cols: 3\n      dt: d\n"
                             "      data: [ 0., 0., 0.5 ]\n"
                             "   translation: !!opencv-matrix\n      rows: 3\n      cols: 1\n      dt: i\n"
                             "      data: [ 1, 2, 3 ]\n";
    // Integers convert, reals round for flags, other kinds give 1e300 or true.
    const std::string scalars = "   has_camera_params: 0.4\n   focal_x: 500\n   focal_y: text\n"
                                "   image_center_x: 1.5\n   image_center_y: [ 1 ]\n   orthographic: text\n";
    cv::FileStorage in(head + scalars, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    ntk::Pose3D pose;
    pose.readYaml(in["pose"]);
    // 0.4 rounds to 0, so the flag is false.
    EXPECT_FALSE(pose.hasCameraParams());
    EXPECT_EQ(pose.focalX(), 500.0);
    EXPECT_EQ(pose.focalY(), 1e300);
    EXPECT_EQ(pose.imageCenterX(), 1.5);
    EXPECT_EQ(pose.imageCenterY(), 1e300);
    EXPECT_TRUE(pose.isOrthographic());
    EXPECT_EQ(pose.cameraTranslation(), cv::Vec3f(1, 2, 3));
    EXPECT_NEAR(pose.eulerAngles()[2], 0.5f, 1e-6f);

    struct Case
    {
        const char* name;
        std::string yaml;
        const char* expected;
    };
    // Entries are looked up in a fixed order, rotation first, so a node that is no map is reported
    // as an unreadable rotation. In the first case both vectors and the flag are read, and focal_x
    // is the first entry missing.
    const Case cases[] = {
        {"no focal_x", head + "   has_camera_params: 1\n", ": Could not read focal_x from yaml file."},
        {"rotation not a matrix", "%YAML:1.0\n---\npose:\n   rotation: 3\n",
         ": Could not read rotation from yaml file."},
        {"rotation too short",
         "%YAML:1.0\n---\npose:\n   rotation: !!opencv-matrix\n      rows: 1\n      cols: 2\n"
         "      dt: f\n      data: [ 1., 2. ]\n",
         ": Could not read rotation from yaml file."},
        {"not a map", "%YAML:1.0\n---\npose: [ 1, 2 ]\n", ": Could not read rotation from yaml file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::FileStorage storage(c.yaml, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        ntk::Pose3D target;
        EXPECT_EQ(failureText([&] { target.readYaml(storage["pose"]); }), c.expected);
    }
}

// A disk that fills while a pose is written: the writer fails naming the file and errno's reason,
// and the earlier file stays as it was with nothing beside it. A device is written in place and its
// failure said too.
TEST_F(PoseStorageTest, AnAvsWriteThatFailsKeepsTheEarlierFileAndSaysWhy)
{
    // The level is a global that other tests in the process share, so it is put back at the end.
    const int savedLevel = ntk::logLevel;
    ntk::logLevel = -1;
    const QString path = m_dir.filePath("pose.avs");
    ntk::Pose3D earlier;
    earlier.setCameraParameters(500, 500, 320, 240, false);
    QString error;
    ASSERT_TRUE(earlier.saveToAvsFile(path, &error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    // The earlier file's bytes, to be found unchanged after the failed write.
    const std::string before = readFile(path);
    {
        // The golden text has 59 characters, so it cannot fit within a limit of 16. The block
        // limits the object's life to this one write, so the checks below run after it is gone.
        testsupport::FileSizeLimit full(16);
        EXPECT_FALSE(goldenPose().saveToAvsFile(path, &error));
    }
    // EFBIG is the system's error for a write beyond the file size limit.
    EXPECT_EQ(error, QString("Could not write `%1': %2").arg(path, QString::fromLocal8Bit(std::strerror(EFBIG))));
    EXPECT_EQ(readFile(path), before);
    // Hidden files are listed too, so a leftover temporary file whose name starts with a dot would
    // be noticed.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"pose.avs"});
    // On Linux this device refuses each write with ENOSPC. Systems without it skip this part.
    if (QFileInfo::exists("/dev/full")) {
        EXPECT_FALSE(goldenPose().saveToAvsFile("/dev/full", &error));
        EXPECT_EQ(error, QString("Could not write `/dev/full': %1").arg(QString::fromLocal8Bit(std::strerror(ENOSPC))));
    }
    ntk::logLevel = savedLevel;
}

TEST_F(PoseStorageTest, AvsMatchesGoldenTextAndAlwaysLoadsPerspective)
{
    const QString path = m_dir.filePath("pose.avs");
    ASSERT_TRUE(goldenPose().saveToAvsFile(path));
    EXPECT_EQ(readFile(path), kGoldenAvs);
    // The text form puts the angles first, in degrees, and the translation after them, the reverse
    // of the AVS order.
    EXPECT_EQ(goldenPose().toString().toStdString(), "5.72958 11.4592 17.1887 0.1 -0.2 1.5");

    ntk::Pose3D loaded;
    loaded.loadFromAvsFile(path);
    // Looser than for the other forms because AVS keeps six significant digits. For 17.1887
    // degrees the rounding can reach 0.00005 degrees, or about 9e-7 radians.
    EXPECT_LE(cv::norm(loaded.cameraTransformMatDouble(), goldenPose().cameraTransformMatDouble(),
                       cv::NORM_INF),
              1e-5);

    // Six significant digits; the flags come back as perspective with camera parameters.
    ntk::Pose3D orthographic;
    // 525.123456 is written as "525.123", hence the exact comparison below. The text has no place
    // for the orthographic flag, so the true given here is lost.
    orthographic.setCameraParameters(525.123456, 1.0, 0.5, 2.0, true);
    ASSERT_TRUE(orthographic.saveToAvsFile(path));
    loaded.loadFromAvsFile(path);
    EXPECT_EQ(loaded.focalX(), 525.123);
    EXPECT_TRUE(loaded.hasCameraParams());
    EXPECT_FALSE(loaded.isOrthographic());

    // Any white space separates the numbers.
    loaded.loadFromAvsFile(writeFile("spaced.avs", "1\t2 3\n4\n\n0 0 0    0 0 90"));
    EXPECT_EQ(loaded.imageCenterY(), 4.0);
    EXPECT_NEAR(loaded.eulerAngles()[2], M_PI / 2, 1e-6);
}

TEST_F(PoseStorageTest, AvsFailuresLeaveThePoseAlone)
{
    ntk::Pose3D pose = goldenPose();
    const std::string missing = m_dir.filePath("missing.avs").toStdString();
    EXPECT_EQ(failureText([&] { pose.loadFromAvsFile(QString::fromStdString(missing)); }),
              ": Could not open" + missing);
    // Nine numbers, where a pose needs ten: two focal lengths, two centre coordinates, three for
    // the translation and three angles.
    const QString shortFile = writeFile("short.avs", "525 525\n320 240\n0 0 0\n10 20\n");
    EXPECT_EQ(failureText([&] { pose.loadFromAvsFile(shortFile); }),
              ": Could not read camera pose from " + shortFile.toStdString());
    // Reading stops at the fourth number, after three good ones, and none of those may reach the
    // pose.
    const QString wordy = writeFile("wordy.avs", "525 525\n320 two-forty\n0 0 0\n0 0 0\n");
    EXPECT_EQ(failureText([&] { pose.loadFromAvsFile(wordy); }),
              ": Could not read camera pose from " + wordy.toStdString());
    // With tolerance 0 the pose has to be exactly as it was, so the reader must have all ten
    // numbers before it changes anything.
    expectSamePose(pose, goldenPose(), 0);
}

TEST_F(PoseStorageTest, TruncatedAndCorruptedTextsNeverCrash)
{
    const std::string xml = kGoldenXml;
    const std::string yaml = kGoldenYaml;
    const std::string avs = kGoldenAvs;
    // The fixed seed gives the same changes on each run, so a failure can be repeated.
    std::mt19937 random(99);
    // Overwrites three random positions in its own copy and keeps the length. The text must not be
    // empty, since the position is taken modulo its size.
    auto mutate = [&](std::string text) {
        for (int k = 0; k < 3; ++k)
            text[random() % text.size()] = static_cast<char>(random() % 256);
        return text;
    };

    auto readXml = [](const std::string& text) -> std::string {
        ntk::Pose3D pose;
        // The size is passed along because a changed byte may be zero, which would otherwise end
        // the text early.
        return failureText([&] { pose.readXmlText(QString::fromLatin1(text.data(), int(text.size())), "pose"); });
    };
    // The closing tag completes the document and the newline after it is not needed, so the loop
    // stops one character short of this length and each cut must fail.
    const size_t complete = xml.find("</pose>") + std::string("</pose>").size();
    for (size_t length = 0; length < complete; ++length) {
        const std::string outcome = readXml(xml.substr(0, length));
        // rfind with position 0 looks at the start alone, so this tests for a prefix.
        EXPECT_EQ(outcome.rfind(": Could not parse xml file: Error: ", 0), 0u) << length << " " << outcome;
    }
    // The result is not checked, because a changed digit may still give a valid pose. An exception
    // of another type would fail the test.
    for (int i = 0; i < 300; ++i)
        readXml(mutate(xml));

    // OpenCV may reject the text while opening the storage, before readYaml is reached, and
    // failureText does not catch its exception type. Such texts are reported as "parse error".
    auto readYaml = [](const std::string& text) -> std::string {
        try {
            cv::FileStorage storage(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
            ntk::Pose3D pose;
            return failureText([&] { pose.readYaml(storage["pose"]); });
        } catch (const cv::Exception&) {
            return "parse error";
        }
    };
    for (size_t length = 1; length < yaml.size(); ++length) {
        const std::string outcome = readYaml(yaml.substr(0, length));
        // A cut text may still read without failure, for example when just the final newline is
        // gone, so three kinds of outcome are accepted.
        const bool known = outcome == "parse error" || outcome == "no failure" ||
                           (outcome.rfind(": Could not read ", 0) == 0 &&
                            outcome.find(" from yaml file.") != std::string::npos);
        EXPECT_TRUE(known) << length << " " << outcome;
    }
    for (int i = 0; i < 300; ++i)
        readYaml(mutate(yaml));

    const QString path = m_dir.filePath("fuzz.avs");
    // Runs up to and including the full length, so the last round loads the intact text.
    for (size_t length = 0; length <= avs.size(); ++length) {
        writeFile("fuzz.avs", avs.substr(0, length));
        ntk::Pose3D pose;
        const std::string outcome = failureText([&] { pose.loadFromAvsFile(path); });
        // The last number may be cut short but still reads; anything shorter fails cleanly.
        if (outcome != "no failure") {
            EXPECT_EQ(outcome, ": Could not read camera pose from " + path.toStdString());
        }
    }
    for (int i = 0; i < 300; ++i) {
        writeFile("fuzz.avs", mutate(avs));
        ntk::Pose3D pose;
        const std::string outcome = failureText([&] { pose.loadFromAvsFile(path); });
        // A changed digit still reads, while a letter in a number makes the load fail. Both are
        // accepted, but a failure has to carry this exact message.
        EXPECT_TRUE(outcome == "no failure" || outcome == ": Could not read camera pose from " + path.toStdString())
            << outcome;
    }
}

} // namespace
