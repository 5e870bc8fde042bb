#include "xml_node.h"

#include <tinyxml2.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace xml {

namespace {

const char* const kErrorTexts[] = {
    "No error",
    "Warning: Unmatched end tag",
    "Warning: No XML tag found",
    "Error: No XML data",
    "Error: Missing start tag name",
    "Error: Missing end tag name",
    "Error: Unmatched end tag",
    "Error: Unmatched clear tag end",
    "Error: Unexpected token found",
    "Error: No elements found",
    "Error: File not found",
    "Error: First Tag not found",
    "Error: Unknown character entity",
    "Error: Character code above 255 is forbidden in MultiByte char mode.",
    "Error: unable to convert between WideChar and MultiByte chars",
    "Error: unable to open file for writing",
    "Error: cannot write into file",
    "Warning: Base64-string length is not a multiple of 4",
    "Warning: Base64-string is truncated",
    "Error: Base64-string contains an illegal character",
    "Error: Base64 decode output buffer is too small",
};
constexpr std::size_t kErrorTextCount = sizeof(kErrorTexts) / sizeof(kErrorTexts[0]);

bool isBlank(const char* text, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return false;
    }
    return true;
}

// Maps the parser's failure onto the error set reported to users.
XmlError errorFromParser(tinyxml2::XMLError code, const char* text, std::size_t length)
{
    switch (code) {
    case tinyxml2::XML_SUCCESS:
        return XmlError::None;
    case tinyxml2::XML_ERROR_FILE_NOT_FOUND:
    case tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED:
    case tinyxml2::XML_ERROR_FILE_READ_ERROR:
        return XmlError::FileNotFound;
    case tinyxml2::XML_ERROR_EMPTY_DOCUMENT:
        return isBlank(text, length) ? XmlError::NoXmlData : XmlError::NoElementsFound;
    case tinyxml2::XML_ERROR_MISMATCHED_ELEMENT:
        return XmlError::UnmatchedEndTag;
    case tinyxml2::XML_ERROR_PARSING_ELEMENT:
        return XmlError::MissingEndTagName;
    default:
        return XmlError::UnexpectedToken;
    }
}

void setError(XmlError* error, XmlError value)
{
    if (error)
        *error = value;
}

} // namespace

const char* errorText(XmlError error)
{
    const auto index = static_cast<std::size_t>(error);
    return index < kErrorTextCount ? kErrorTexts[index] : "Unknown";
}

XmlNode::XmlNode() = default;
XmlNode::~XmlNode() = default;
XmlNode::XmlNode(const XmlNode& other) = default;
XmlNode& XmlNode::operator=(const XmlNode& other) = default;

XmlNode::XmlNode(std::shared_ptr<tinyxml2::XMLDocument> document, tinyxml2::XMLElement* element)
    : m_document(std::move(document)), m_element(element)
{
}

XmlNode XmlNode::createTopNode(const char* name)
{
    auto document = std::make_shared<tinyxml2::XMLDocument>();
    tinyxml2::XMLElement* element = document->NewElement(name ? name : "");
    document->InsertEndChild(element);
    return XmlNode(std::move(document), element);
}

XmlNode XmlNode::selectTopElement(std::shared_ptr<tinyxml2::XMLDocument> document,
                                  const char* tag, XmlError* error)
{
    const bool anyTag = tag == nullptr || *tag == '\0';
    tinyxml2::XMLElement* element = document->FirstChildElement(anyTag ? nullptr : tag);
    if (!element) {
        const bool noElements = document->FirstChildElement() == nullptr;
        setError(error, noElements ? XmlError::NoElementsFound : XmlError::FirstTagNotFound);
        return XmlNode();
    }
    setError(error, XmlError::None);
    return XmlNode(std::move(document), element);
}

XmlNode XmlNode::parseText(const char* text, std::size_t length, const char* tag, XmlError* error)
{
    if (text == nullptr || length == 0) {
        setError(error, XmlError::NoXmlData);
        return XmlNode();
    }
    auto document = std::make_shared<tinyxml2::XMLDocument>();
    const tinyxml2::XMLError code = document->Parse(text, length);
    if (code != tinyxml2::XML_SUCCESS) {
        setError(error, errorFromParser(code, text, length));
        return XmlNode();
    }
    return selectTopElement(std::move(document), tag, error);
}

XmlNode XmlNode::parseFile(const char* utf8Path, const char* tag, XmlError* error)
{
    // Only regular files are read: a directory or a device is reported as a missing file.
    struct stat info;
    if (utf8Path == nullptr || ::stat(utf8Path, &info) != 0 || !S_ISREG(info.st_mode)) {
        setError(error, XmlError::FileNotFound);
        return XmlNode();
    }
    std::ifstream in(utf8Path, std::ios::binary);
    if (!in) {
        setError(error, XmlError::FileNotFound);
        return XmlNode();
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parseText(bytes.data(), bytes.size(), tag, error);
}

XmlNode XmlNode::addChild(const char* name)
{
    if (!m_element)
        return XmlNode();
    tinyxml2::XMLElement* child = m_document->NewElement(name ? name : "");
    m_element->InsertEndChild(child);
    return XmlNode(m_document, child);
}

void XmlNode::addAttribute(const char* name, const char* value)
{
    if (m_element && name)
        m_element->SetAttribute(name, value ? value : "");
}

void XmlNode::addText(const char* text)
{
    if (m_element)
        m_element->InsertEndChild(m_document->NewText(text ? text : ""));
}

std::string XmlNode::toXmlString(bool formatted) const
{
    if (!m_element)
        return std::string();
    tinyxml2::XMLPrinter printer(nullptr, !formatted);
    m_element->Accept(&printer);
    return std::string(printer.CStr());
}

const char* XmlNode::name() const
{
    return m_element ? m_element->Name() : "";
}

XmlNode XmlNode::childNode(const char* name) const
{
    if (!m_element || !name)
        return XmlNode();
    tinyxml2::XMLElement* child = m_element->FirstChildElement(name);
    return child ? XmlNode(m_document, child) : XmlNode();
}

const char* XmlNode::attribute(const char* name) const
{
    return (m_element && name) ? m_element->Attribute(name) : nullptr;
}

const char* XmlNode::text() const
{
    if (!m_element)
        return nullptr;
    for (const tinyxml2::XMLNode* child = m_element->FirstChild(); child;
         child = child->NextSibling()) {
        if (const tinyxml2::XMLText* textNode = child->ToText())
            return textNode->Value();
    }
    return nullptr;
}

} // namespace xml
