/*
 * Saves objects as XML elements and loads them back, with helpers for number, boolean and
 * three-vector fields. Writing builds a top node, lets writeXmlElement fill it and turns the tree
 * into text, which writeXmlFile stores as UTF-8. Reading parses text or a file, checks the name of
 * the main element and then hands it to readXmlElement. Failures found along the way are raised as
 * exceptions.
 */
#include "xml_serializable.h"

#include <ntk/utils/debug.h>
#include <ntk/utils/file_output.h>

#include <opencv2/core/matx.hpp>

#include <QByteArray>
#include <QFileInfo>
#include <QString>
#include <QTextStream>

namespace ntk {

namespace {

// Numbers as a default-configured text stream writes them: six significant digits.
QString numberText(double value)
{
    // For example 1234567.0 becomes 1.23457e+06, so a value written and read back may differ from
    // the seventh digit on.
    QString text;
    QTextStream stream(&text);
    stream << value;
    stream.flush();
    return text;
}

// Reads one number from `text` as a default-configured text stream does; false when the text
// does not start with a number.
bool readNumber(QTextStream& stream, double& value)
{
    stream >> value;
    return stream.status() == QTextStream::Ok;
}

} // namespace

XmlSerializable::~XmlSerializable() = default;

void XmlSerializable::readXmlElement(const xml::XmlNode& element, void* /*context*/)
{
    // By default the context is dropped and the one-argument form does the reading.
    readXmlElement(element);
}

void XmlSerializable::readXmlElement(const xml::XmlNode& /*element*/) {}

QString XmlSerializable::toXmlText(const char* elementName) const
{
    xml::XmlNode element = xml::XmlNode::createTopNode(elementName);
    writeXmlElement(element);
    const std::string text = element.toXmlString(true);
    // An empty document becomes a null string, which writeXmlFile tests for and turns into an
    // exception.
    if (text.empty())
        return QString();
    return QString::fromLatin1(text.data(), static_cast<int>(text.size()));
}

void XmlSerializable::writeXmlFile(const QFileInfo& file, const char* elementName) const
{
    const QString text = toXmlText(elementName);
    if (text.isNull())
        ntk_throw_exception("Empty xml document.");
    const QString path = file.absoluteFilePath();
    const QByteArray bytes = text.toUtf8();
    QString why;
    if (!writeWholeFile(path, bytes.constData(), static_cast<std::size_t>(bytes.size()), &why)) {
        // The detailed reason goes to the log only; the exception carries just the path.
        ntk_log_error("%s.", localPath(why).c_str());
        ntk_throw_exception("Cannot write into file " + path.toStdString());
    }
}

void XmlSerializable::readXmlElementChecked(const xml::XmlNode& element, const char* elementName,
                                            void* context)
{
    // A std::string must not be built from a null pointer, so a null name is compared as the empty
    // string.
    const std::string expected = elementName ? elementName : "";
    if (expected != element.name())
        ntk_throw_exception("Main element is not `" + expected + "'.");
    // A null context selects the one-argument form, so the other form receives a non-null pointer
    // from here.
    if (context)
        readXmlElement(element, context);
    else
        readXmlElement(element);
}

void XmlSerializable::readXmlText(const QString& text, const char* elementName, void* context)
{
    const QByteArray bytes = text.toUtf8();
    xml::XmlError error = xml::XmlError::None;
    const xml::XmlNode element = xml::XmlNode::parseText(
        bytes.constData(), static_cast<std::size_t>(bytes.size()), elementName, &error);
    // A failed parse shows as an empty node; `error` then supplies the reason for the message.
    if (element.isEmpty())
        ntk_throw_exception(std::string("Could not parse xml file: ") + xml::errorText(error));
    readXmlElementChecked(element, elementName, context);
}

void XmlSerializable::readXmlFile(const QFileInfo& file, const char* elementName, void* context)
{
    // Tested before parsing so that a missing file, or a path naming a directory, gets its own
    // message instead of a parser error.
    if (!file.exists() || !file.isFile())
        ntk_throw_exception("Xml file does not exist.");
    const QByteArray path = file.absoluteFilePath().toUtf8();
    xml::XmlError error = xml::XmlError::None;
    const xml::XmlNode element = xml::XmlNode::parseFile(path.constData(), elementName, &error);
    if (element.isEmpty())
        ntk_throw_exception(std::string("Could not parse xml file: ") + xml::errorText(error));
    readXmlElementChecked(element, elementName, context);
}

void writeXmlAttribute(xml::XmlNode& element, const char* name, double value)
{
    element.addAttribute(name, numberText(value).toUtf8().constData());
}

void writeXmlAttribute(xml::XmlNode& element, const char* name, bool value)
{
    element.addAttribute(name, value ? "1" : "0");
}

void readXmlAttribute(const xml::XmlNode& element, const char* name, double& value)
{
    const char* text = element.attribute(name);
    if (!text)
        ntk_throw_exception(std::string("Missing attribute: ") + name);
    // The stream keeps a pointer to this string, so it has to be a named variable that outlives
    // the stream.
    QString source = QString::fromLatin1(text);
    QTextStream stream(&source);
    double parsed = 0.0;
    if (!readNumber(stream, parsed))
        ntk_throw_exception(std::string("Bad value of attribute: ") + name);
    // Assigned only after a successful parse: when an exception is raised, the caller's value is
    // unchanged.
    value = parsed;
}

void readXmlAttribute(const xml::XmlNode& element, const char* name, bool& value)
{
    const char* text = element.attribute(name);
    if (!text)
        ntk_throw_exception(std::string("Missing attribute: ") + name);
    QString source = QString::fromLatin1(text);
    QTextStream stream(&source);
    // Parsed as an integer, not as a word: "0" gives false and "2" gives true, but the text "true"
    // raises the exception below.
    qlonglong parsed = 0;
    stream >> parsed;
    if (stream.status() != QTextStream::Ok)
        ntk_throw_exception(std::string("Bad value of attribute: ") + name);
    value = parsed != 0;
}

void writeXmlTextChild(xml::XmlNode& element, const char* name, const cv::Vec<float, 3>& value)
{
    QString text;
    QTextStream stream(&text);
    // The vector (0.5, 1, -2) becomes "0.5 1 -2". The spaces are what lets readXmlTextChild tell
    // the numbers apart, and each keeps six significant digits, as in numberText.
    stream << value[0] << ' ' << value[1] << ' ' << value[2];
    stream.flush();
    xml::XmlNode child = element.addChild(name);
    child.addText(text.toUtf8().constData());
}

void readXmlTextChild(const xml::XmlNode& element, const char* name, cv::Vec<float, 3>& value)
{
    const xml::XmlNode child = element.childNode(name);
    const char* text = child.text();
    if (child.isEmpty() || !text)
        ntk_throw_exception(std::string("Could not find raw data for tag ") + name);
    QString source = QString::fromUtf8(text);
    QTextStream stream(&source);
    // Collected here first, so that a text with too few numbers, such as "1 2", fails at the third
    // read and leaves `value` as it was.
    double numbers[3] = {0.0, 0.0, 0.0};
    for (double& number : numbers) {
        if (!readNumber(stream, number))
            ntk_throw_exception(std::string("Could not find raw data for tag ") + name);
    }
    value = cv::Vec<float, 3>(static_cast<float>(numbers[0]), static_cast<float>(numbers[1]),
                              static_cast<float>(numbers[2]));
}

} // namespace ntk
