#pragma once

// Objects that store themselves as one XML element. A subclass fills an element and reads one
// back; the base class turns that into XML text and files and checks the element name on load.
// The helpers below write and read the two kinds of content such elements hold: attributes with
// one number, and child elements whose text is a vector of three numbers.

#include <xml/xml_node.h>

class QFileInfo;
class QString;

namespace cv {
template <typename T, int cn> class Vec;
}

namespace ntk {

class XmlSerializable
{
public:
    virtual ~XmlSerializable();

    // Fill `element` (already named by the caller) with the object's content.
    virtual void writeXmlElement(xml::XmlNode& element) const = 0;
    // Read the object from `element`; `context` is for subclasses that need one. The base
    // version ignores the context and calls readXmlElement(element).
    virtual void readXmlElement(const xml::XmlNode& element, void* context);
    // The base version does nothing.
    virtual void readXmlElement(const xml::XmlNode& element);

    // Writes toXmlText(elementName) to `file` as UTF-8 through ntk::FileOutput: the new file
    // replaces the earlier one only once written whole. Fails with "Empty xml document." or
    // "Cannot write into file <absolute path>", the reason ("Could not write `<path>': <reason>")
    // logged as an error first; after a failed write the earlier file is left as it was.
    virtual void writeXmlFile(const QFileInfo& file, const char* elementName) const;
    // The object as indented XML text with the top element `elementName`.
    virtual QString toXmlText(const char* elementName) const;

    // Checks that `element` is named `elementName` ("Main element is not `<name>'.") and reads it,
    // with the context when it is not null.
    virtual void readXmlElementChecked(const xml::XmlNode& element, const char* elementName,
                                       void* context);
    // Parses `text` and reads its top element `elementName`
    // ("Could not parse xml file: <parser error>").
    virtual void readXmlText(const QString& text, const char* elementName, void* context = nullptr);
    // Same from a file; a path that is not a regular file fails with "Xml file does not exist.".
    virtual void readXmlFile(const QFileInfo& file, const char* elementName, void* context = nullptr);
};

// Attribute with a number written with six significant digits (1234.5678 -> "1234.57").
void writeXmlAttribute(xml::XmlNode& element, const char* name, double value);
// Attribute with 0 or 1.
void writeXmlAttribute(xml::XmlNode& element, const char* name, bool value);
// Reads a number attribute. Fails with "Missing attribute: <name>", or with
// "Bad value of attribute: <name>" when its text is not a number.
void readXmlAttribute(const xml::XmlNode& element, const char* name, double& value);
// Reads an integer attribute: non-zero is true. Same failures as above.
void readXmlAttribute(const xml::XmlNode& element, const char* name, bool& value);

// Adds a child element whose text is the three numbers separated by single blanks.
void writeXmlTextChild(xml::XmlNode& element, const char* name, const cv::Vec<float, 3>& value);
// Reads three numbers from the first text of child `name`. Fails with
// "Could not find raw data for tag <name>" when the child is missing or holds fewer than three
// numbers.
void readXmlTextChild(const xml::XmlNode& element, const char* name, cv::Vec<float, 3>& value);

} // namespace ntk
