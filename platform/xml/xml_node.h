#pragma once

// A small XML tree: build elements, render them as indented text, parse files and texts, and look
// up children, attributes and texts. A node is a handle: copies share the same element and keep
// its document alive.

#include <cstddef>
#include <memory>
#include <string>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

namespace xml {

// Outcome of a parse. errorText() gives the text reported to users.
enum class XmlError {
    None,
    WarningUnmatchedEndTag,
    WarningNoXmlTagFound,
    NoXmlData,
    MissingStartTagName,
    MissingEndTagName,
    UnmatchedEndTag,
    UnmatchedClearTagEnd,
    UnexpectedToken,
    NoElementsFound,
    FileNotFound,
    FirstTagNotFound,
    UnknownCharacterEntity,
    CharCodeAbove255,
    CharConversionError,
    CannotOpenWriteFile,
    CannotWriteFile,
    Base64DataSizeNotMultipleOf4,
    Base64DecodeTruncated,
    Base64DecodeIllegalCharacter,
    Base64DecodeBufferTooSmall,
};

// "No error", "Error: File not found", "Error: First Tag not found", ...; "Unknown" for a value
// outside the enumeration.
const char* errorText(XmlError error);

class XmlNode
{
public:
    // An empty node: no element. Every query on it returns "nothing".
    XmlNode();
    ~XmlNode();
    XmlNode(const XmlNode& other);
    XmlNode& operator=(const XmlNode& other);

    // A new document holding one top element named `name` (no XML declaration).
    static XmlNode createTopNode(const char* name);

    // Parse the file at `utf8Path` / the `length` bytes at `text`, and return the top-level
    // element named `tag` (the first top-level element when `tag` is null or empty). On failure
    // the result is empty and *error (when given) says why.
    static XmlNode parseFile(const char* utf8Path, const char* tag, XmlError* error);
    static XmlNode parseText(const char* text, std::size_t length, const char* tag, XmlError* error);

    bool isEmpty() const { return m_element == nullptr; }

    // Building. Each adds at the end; on an empty node they do nothing (addChild returns empty).
    XmlNode addChild(const char* name);
    void addAttribute(const char* name, const char* value);
    void addText(const char* text);

    // The element as XML text, indented when `formatted`. Empty for an empty node.
    std::string toXmlString(bool formatted = true) const;

    // Queries. name(): "" for an empty node. childNode(): the first child element with that name
    // (empty when there is none). attribute(): null when missing. text(): the element's first
    // text, null when it has none.
    const char* name() const;
    XmlNode childNode(const char* name) const;
    const char* attribute(const char* name) const;
    const char* text() const;

private:
    XmlNode(std::shared_ptr<tinyxml2::XMLDocument> document, tinyxml2::XMLElement* element);
    static XmlNode selectTopElement(std::shared_ptr<tinyxml2::XMLDocument> document,
                                    const char* tag, XmlError* error);

    std::shared_ptr<tinyxml2::XMLDocument> m_document;
    tinyxml2::XMLElement* m_element = nullptr;
};

} // namespace xml
