/*
 * Exercises ntk::XmlSerializable through a small object that is written to XML and read back as
 * text, as a file and as a ready element. The object's writer and plain reader use the same
 * attribute and child names, and the reader that takes a context records it and then hands over to
 * the plain one. Failures are turned into strings, so the tests compare exact messages. The file
 * test also lowers the global log level and puts it back later.
 */
#include <ntk/utils/debug.h>
#include <ntk/utils/xml_serializable.h>

#include <testsupport/FileSizeLimit.h>

#include <opencv2/core/matx.hpp>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// A serialisable object with one number, one flag and one vector; records the context it got.
class Sample : public ntk::XmlSerializable
{
public:
    double focal = 0.0;
    bool flag = false;
    cv::Vec3f vector{0, 0, 0};
    void* seenContext = nullptr;
    // Counts every plain read, including those forwarded by the context reader, so one read gives
    // 1 by either route.
    int plainReads = 0;

    void writeXmlElement(xml::XmlNode& element) const override
    {
        ntk::writeXmlAttribute(element, "focal_x", focal);
        ntk::writeXmlAttribute(element, "flag", flag);
        ntk::writeXmlTextChild(element, "vector", vector);
    }
    using ntk::XmlSerializable::readXmlElement;
    void readXmlElement(const xml::XmlNode& element, void* context) override
    {
        seenContext = context;
        readXmlElement(element);
    }
    // The order matters to the failure test: focal_x is read first and the vector last, so an
    // element lacking both reports focal_x.
    void readXmlElement(const xml::XmlNode& element) override
    {
        ++plainReads;
        ntk::readXmlAttribute(element, "focal_x", focal);
        ntk::readXmlAttribute(element, "flag", flag);
        ntk::readXmlTextChild(element, "vector", vector);
    }
};

// Only ntk::exception is turned into text; any other type escapes and fails the test. An action
// that does not throw yields a text that no expected message equals.
std::string failureText(const std::function<void()>& action)
{
    try {
        action();
    } catch (const ntk::exception& e) {
        return e.what();
    }
    return "no failure";
}

// A file that cannot be opened gives a marker text, so it is not mistaken for an empty one.
QByteArray readAll(const QFileInfo& file)
{
    QFile in(file.absoluteFilePath());
    if (!in.open(QIODevice::ReadOnly))
        return QByteArray("unreadable");
    return in.readAll();
}

TEST(XmlSerializableTest, NumbersUseSixSignificantDigitsAndFlagsIntegers)
{
    Sample sample;
    sample.focal = 1234.5678;
    sample.flag = true;
    sample.vector = cv::Vec3f(1.0f / 3.0f, -2.5f, 1e-7f);
    const QString text = sample.toXmlText("pose");
    // The QString length serves as the byte count because Latin-1 stores one byte per character.
    const xml::XmlNode element = xml::XmlNode::parseText(text.toLatin1().constData(),
                                                         static_cast<size_t>(text.size()), "pose", nullptr);
    ASSERT_FALSE(element.isEmpty());
    EXPECT_STREQ(element.attribute("focal_x"), "1234.57");
    EXPECT_STREQ(element.attribute("flag"), "1");
    EXPECT_STREQ(element.childNode("vector").text(), "0.333333 -2.5 1e-07");

    Sample read;
    read.readXmlText(text, "pose");
    // The digits lost in writing stay lost: 1234.5678 became "1234.57", so that is the value read
    // back.
    EXPECT_EQ(read.focal, 1234.57);
    EXPECT_TRUE(read.flag);
    EXPECT_FLOAT_EQ(read.vector[0], 0.333333f);
    EXPECT_FLOAT_EQ(read.vector[2], 1e-7f);

    // Any non-zero integer is true.
    read.readXmlText("<pose focal_x=\"525.5\" flag=\"2\"><vector>1 2 3</vector></pose>", "pose");
    EXPECT_TRUE(read.flag);
    read.readXmlText("<pose focal_x=\"525.5\" flag=\"0\"><vector>1 2 3</vector></pose>", "pose");
    EXPECT_FALSE(read.flag);
}

TEST(XmlSerializableTest, ContextReachesTheContextReaderOnlyWhenGiven)
{
    Sample sample;
    const QString text = "<pose focal_x=\"1\" flag=\"0\"><vector>1 2 3</vector></pose>";
    int context = 0;
    sample.readXmlText(text, "pose", &context);
    EXPECT_EQ(sample.seenContext, &context);
    EXPECT_EQ(sample.plainReads, 1);

    Sample plain;
    plain.readXmlText(text, "pose");
    EXPECT_EQ(plain.seenContext, nullptr);
    EXPECT_EQ(plain.plainReads, 1);
}

TEST(XmlSerializableTest, FilesAndFailures)
{
    QTemporaryDir dir;
    Sample sample;
    // Four significant digits, so the value survives the six-digit text unchanged.
    sample.focal = 525.5;
    const QFileInfo file(dir.filePath("sample.xml"));
    sample.writeXmlFile(file, "pose");
    Sample read;
    read.readXmlFile(file, "pose");
    EXPECT_EQ(read.focal, 525.5);

    EXPECT_EQ(failureText([&] { read.readXmlFile(file, "camera"); }),
              ": Could not parse xml file: Error: First Tag not found");
    // A folder exists but is refused with the same message as an absent file.
    EXPECT_EQ(failureText([&] { read.readXmlFile(QFileInfo(dir.path()), "pose"); }),
              ": Xml file does not exist.");
    const QFileInfo unwritable(dir.filePath("missing-folder/sample.xml"));
    const int savedLevel = ntk::logLevel;
    ntk::logLevel = -1;
    EXPECT_EQ(failureText([&] { sample.writeXmlFile(unwritable, "pose"); }),
              ": Cannot write into file " + unwritable.absoluteFilePath().toStdString());

    // A write that fails half-way (the file-size limit stands for a full disk) leaves the earlier
    // file as it was, with nothing beside it.
    const QByteArray before = readAll(file);
    Sample larger;
    larger.focal = 1234.5678;
    larger.vector = cv::Vec3f(1.5f, 2.5f, 3.5f);
    {
        // The limit of 16 is hit early: the start of the element, <pose focal_x="1234.57", already
        // takes 23 characters.
        testsupport::FileSizeLimit full(16);
        EXPECT_EQ(failureText([&] { larger.writeXmlFile(file, "pose"); }),
                  ": Cannot write into file " + file.absoluteFilePath().toStdString());
    }
    ntk::logLevel = savedLevel;
    EXPECT_EQ(readAll(file), before);
    // Hidden entries are listed too, so a leftover file with a leading dot would show up.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"sample.xml"});

    // The element name check is exact.
    const xml::XmlNode camera = xml::XmlNode::createTopNode("camera");
    EXPECT_EQ(failureText([&] { read.readXmlElementChecked(camera, "pose", nullptr); }),
              ": Main element is not `pose'.");
    // Differs from "pose" only in case, which is enough to be rejected.
    const xml::XmlNode upper = xml::XmlNode::createTopNode("Pose");
    EXPECT_EQ(failureText([&] { read.readXmlElementChecked(upper, "pose", nullptr); }),
              ": Main element is not `pose'.");

    EXPECT_EQ(failureText([&] { read.readXmlText("<pose flag=\"1\"/>", "pose"); }),
              ": Missing attribute: focal_x");
    // Both attributes are present here, so reading gets as far as the absent vector.
    EXPECT_EQ(failureText([&] { read.readXmlText("<pose focal_x=\"1\" flag=\"1\"/>", "pose"); }),
              ": Could not find raw data for tag vector");
}

} // namespace
