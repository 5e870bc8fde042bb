/*
 * Builds XML trees in memory, renders them to text and parses text or files back, checking the
 * node handles and the error code that comes with each parse. A parse yields either a filled node
 * with XmlError::None or an empty node with another code, and the later tests lean on that
 * pairing. Lookups on an empty or missing node must stay harmless, so calls can be chained without
 * checks. The last test holds the parser to this on deeply nested, truncated and randomly damaged
 * input.
 */
#include <xml/xml_node.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

namespace {

// Passes the length explicitly, so the text may contain zero bytes. A null tag asks for no
// particular element, and error may be null too.
xml::XmlNode parse(const std::string& text, const char* tag, xml::XmlError* error)
{
    return xml::XmlNode::parseText(text.data(), text.size(), tag, error);
}

TEST(XmlNodeTest, ErrorTextsCoverTheWholeSet)
{
    // The last two entries are casts from outside the set, below and above it, and must fall back
    // to "Unknown".
    const std::pair<xml::XmlError, const char*> cases[] = {
        {xml::XmlError::None, "No error"},
        {xml::XmlError::NoXmlData, "Error: No XML data"},
        {xml::XmlError::UnmatchedEndTag, "Error: Unmatched end tag"},
        {xml::XmlError::FileNotFound, "Error: File not found"},
        {xml::XmlError::FirstTagNotFound, "Error: First Tag not found"},
        {xml::XmlError::CharCodeAbove255, "Error: Character code above 255 is forbidden in MultiByte char mode."},
        {xml::XmlError::Base64DecodeBufferTooSmall, "Error: Base64 decode output buffer is too small"},
        {static_cast<xml::XmlError>(-1), "Unknown"},
        {static_cast<xml::XmlError>(21), "Unknown"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(xml::errorText(c.first), c.second);
}

TEST(XmlNodeTest, BuildsRendersAndParsesBack)
{
    xml::XmlNode top = xml::XmlNode::createTopNode("scan");
    top.addAttribute("version", "2");
    xml::XmlNode child = top.addChild("frame");
    child.addText("1 2 3");
    child.addAttribute("note", "a<b & \"c\"");
    // A second child of the same name: the lookups by name below must still find the first one.
    top.addChild("frame").addText("second");
    const std::string text = top.toXmlString();
    // rfind with position 0 can match only at the start, so this is a prefix test. It pins the
    // four-space indent of children.
    EXPECT_EQ(text.rfind("<scan version=\"2\">\n    <frame", 0), 0u) << text;

    // Starts as a failure code, so reading None afterwards proves that a successful parse writes
    // it.
    xml::XmlError error = xml::XmlError::UnexpectedToken;
    const xml::XmlNode read = parse(text, "scan", &error);
    ASSERT_FALSE(read.isEmpty());
    EXPECT_EQ(error, xml::XmlError::None);
    EXPECT_STREQ(read.name(), "scan");
    EXPECT_STREQ(read.childNode("frame").text(), "1 2 3");
    // The markup characters and quotes must be escaped when rendered and restored when parsed for
    // this value to survive.
    EXPECT_STREQ(read.childNode("frame").attribute("note"), "a<b & \"c\"");
    EXPECT_EQ(read.attribute("missing"), nullptr);
    EXPECT_TRUE(read.childNode("missing").isEmpty());
    // A missing node has a null text but an empty, non-null name, so the two need different
    // checks.
    EXPECT_EQ(read.childNode("missing").text(), nullptr);
    EXPECT_STREQ(read.childNode("missing").name(), "");

    // The first text counts even after a child element.
    const xml::XmlNode mixed = parse("<a><b/>text<c/>more</a>", "a", nullptr);
    EXPECT_STREQ(mixed.text(), "text");
    // Copies share the node: a handle outlives the one it was taken from.
    xml::XmlNode copy;
    {
        // The parent handle dies at the end of this block, before the copy is read.
        const xml::XmlNode temporary = parse("<a><b>kept</b></a>", nullptr, nullptr);
        copy = temporary.childNode("b");
    }
    EXPECT_STREQ(copy.text(), "kept");
}

TEST(XmlNodeTest, ParseFailuresReportTheirCodes)
{
    struct Case
    {
        const char* text;
        const char* tag;
        xml::XmlError expected;
    };
    // The tag matters as much as the text: "<camera/>" is well formed and fails only because
    // "pose" was asked for.
    const Case cases[] = {
        {"", "pose", xml::XmlError::NoXmlData},
        {"   \n", "pose", xml::XmlError::NoXmlData},
        {"<!-- only a comment -->", "pose", xml::XmlError::NoElementsFound},
        {"<camera/>", "pose", xml::XmlError::FirstTagNotFound},
        {"<a><b></a>", "a", xml::XmlError::UnmatchedEndTag},
        {"<a><b", "a", xml::XmlError::MissingEndTagName},
        {"<a x=1/>", "a", xml::XmlError::UnexpectedToken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        xml::XmlError error = xml::XmlError::None;
        EXPECT_TRUE(parse(c.text, c.tag, &error).isEmpty());
        EXPECT_EQ(error, c.expected);
    }

    xml::XmlError error = xml::XmlError::None;
    EXPECT_TRUE(xml::XmlNode::parseFile("/nonexistent/file.xml", "pose", &error).isEmpty());
    EXPECT_EQ(error, xml::XmlError::FileNotFound);
    // "/" exists but is a directory, and is reported like a missing file.
    EXPECT_TRUE(xml::XmlNode::parseFile("/", "pose", &error).isEmpty());
    EXPECT_EQ(error, xml::XmlError::FileNotFound);

    const std::string path = testing::TempDir() + "xml_node_test.xml";
    // The unnamed stream closes at the end of the statement, so the content is on disk before
    // parseFile opens it.
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<pose a=\"1\"/>\n";
    EXPECT_STREQ(xml::XmlNode::parseFile(path.c_str(), "pose", &error).attribute("a"), "1");
    EXPECT_EQ(error, xml::XmlError::None);
    std::remove(path.c_str());
}

TEST(XmlNodeTest, HostileInputNeverCrashes)
{
    // Deep nesting is refused instead of exhausting the stack.
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    xml::XmlError error = xml::XmlError::None;
    EXPECT_TRUE(parse(deep, "a", &error).isEmpty());
    EXPECT_NE(error, xml::XmlError::None);

    const std::string valid = "<pose has_camera_params=\"1\" focal_x=\"525.5\">\n"
                              "    <rotation>0.1 0.2 0.3</rotation>\n"
                              "    <translation>0.1 -0.2 1.5</translation>\n</pose>\n";
    // Not every prefix is broken: the longest lacks only the final newline. The check is therefore
    // that emptiness and error agree, not that parsing fails.
    for (size_t length = 0; length < valid.size(); ++length) {
        const xml::XmlNode node = parse(valid.substr(0, length), "pose", &error);
        EXPECT_EQ(node.isEmpty(), error != xml::XmlError::None);
        node.childNode("rotation").text();
    }
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) {
        std::string text = valid;
        // Changes 1 to 5 bytes, for instance 3 when i is 7. Some texts may stay valid, so again
        // only the agreement is checked.
        for (int k = 0; k < 1 + i % 5; ++k)
            text[random() % text.size()] = static_cast<char>(random() % 256);
        const xml::XmlNode node = parse(text, "pose", &error);
        EXPECT_EQ(node.isEmpty(), error != xml::XmlError::None);
        node.childNode("translation").attribute("x");
    }
}

} // namespace
