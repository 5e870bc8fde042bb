/*
 * Holds a JSON value behind a shared pointer to a variant node, reads it leniently and writes it
 * as text. A null value has no node, so the code tests the pointer before it looks at the variant.
 * Reads of the wrong kind, a missing key or an index past the end yield a neutral value instead of
 * throwing, which lets lookups be chained. Both writers append to one string passed down the
 * recursion, and the indented one hands scalars and empty objects to the compact one.
 */
#include "json/Json.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <variant>

namespace kvjson {

// There is no null alternative, since null is the absence of a node. The order of the alternatives
// is part of the contract: type() switches on the variant's index, so inserting or moving one
// means renumbering its cases. Indexes 1 and 2 both report Number; isInteger() tells them apart.
struct Json::Node
{
    // Held alternatives: boolean, integer, double, string, array, object.
    std::variant<bool, int, double, std::string, array, object> value;

    Type type() const
    {
        switch (value.index()) {
        case 0:
            return Type::Bool;
        case 1:
        case 2:
            return Type::Number;
        case 3:
            return Type::String;
        case 4:
            return Type::Array;
        default:
            return Type::Object;
        }
    }
};

namespace {

// The accessors return references, so their fallbacks need storage that outlives the call. This
// function-local static and the three below provide it, each built on first use.
const std::string& emptyString()
{
    static const std::string value;
    return value;
}

const Json::array& emptyArray()
{
    static const Json::array value;
    return value;
}

const Json::object& emptyObject()
{
    static const Json::object value;
    return value;
}

const Json& nullValue()
{
    static const Json value;
    return value;
}

// Appends the text in quotes. Bytes from 0x20 up, other than the quote and backslash, pass through
// unchanged, so UTF-8 sequences survive as they are.
void dumpString(const std::string& text, std::string& out)
{
    out += '"';
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (u < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

} // namespace

Json::Json(double value) : m_node(std::make_shared<Node>(Node{value})) {}
Json::Json(int value) : m_node(std::make_shared<Node>(Node{value})) {}
Json::Json(bool value) : m_node(std::make_shared<Node>(Node{value})) {}
Json::Json(const std::string& value) : m_node(std::make_shared<Node>(Node{value})) {}
Json::Json(std::string&& value) : m_node(std::make_shared<Node>(Node{std::move(value)})) {}
// Goes through std::string so that the pointer cannot convert to the bool alternative. A null
// pointer makes an empty string, not a JSON null.
Json::Json(const char* value) : Json(std::string(value ? value : "")) {}
Json::Json(const array& values) : m_node(std::make_shared<Node>(Node{values})) {}
Json::Json(array&& values) : m_node(std::make_shared<Node>(Node{std::move(values)})) {}
Json::Json(const object& values) : m_node(std::make_shared<Node>(Node{values})) {}
Json::Json(object&& values) : m_node(std::make_shared<Node>(Node{std::move(values)})) {}

Json::Type Json::type() const { return m_node ? m_node->type() : Type::Null; }

bool Json::isInteger() const { return m_node && std::holds_alternative<int>(m_node->value); }

// Converts rather than checks: true gives 1.0, and a string spelling NaN in one of three ways
// gives a NaN, which reads back what dump writes for non-finite numbers in the Library form. Other
// strings, even "12", give 0.
double Json::numberValue() const
{
    if (!m_node)
        return 0.0;
    if (const int* i = std::get_if<int>(&m_node->value))
        return *i;
    if (const double* d = std::get_if<double>(&m_node->value))
        return *d;
    if (const bool* b = std::get_if<bool>(&m_node->value))
        return *b ? 1.0 : 0.0;
    if (const std::string* s = std::get_if<std::string>(&m_node->value))
        if (*s == "NAN" || *s == "NaN" || *s == "nan")
            return std::numeric_limits<double>::quiet_NaN();
    return 0.0;
}

int Json::intValue() const
{
    if (!m_node)
        return 0;
    if (const int* i = std::get_if<int>(&m_node->value))
        return *i;
    if (const double* d = std::get_if<double>(&m_node->value)) {
        // NaN fails both range comparisons below and would reach the cast, which is undefined for
        // it.
        if (std::isnan(*d))
            return 0;
        // Saturates before the cast, because converting an out-of-range double to int is
        // undefined. 1e10 gives INT_MAX, while 2.9 and -2.9 truncate to 2 and -2.
        if (*d >= static_cast<double>(INT_MAX))
            return INT_MAX;
        if (*d <= static_cast<double>(INT_MIN))
            return INT_MIN;
        return static_cast<int>(*d);
    }
    if (const bool* b = std::get_if<bool>(&m_node->value))
        return *b ? 1 : 0;
    return 0;
}

// Integers count as true when nonzero, but doubles are not converted: 1 gives true and 1.0 gives
// false.
bool Json::boolValue() const
{
    if (!m_node)
        return false;
    if (const bool* b = std::get_if<bool>(&m_node->value))
        return *b;
    if (const int* i = std::get_if<int>(&m_node->value))
        return *i != 0;
    return false;
}

// The reference points into the node, so it must not be used after the last value sharing that
// node is gone. The same holds for arrayItems() and objectItems().
const std::string& Json::stringValue() const
{
    const std::string* s = m_node ? std::get_if<std::string>(&m_node->value) : nullptr;
    return s ? *s : emptyString();
}

const Json::array& Json::arrayItems() const
{
    const array* a = m_node ? std::get_if<array>(&m_node->value) : nullptr;
    return a ? *a : emptyArray();
}

const Json::object& Json::objectItems() const
{
    const object* o = m_node ? std::get_if<object>(&m_node->value) : nullptr;
    return o ? *o : emptyObject();
}

const Json& Json::operator[](std::size_t index) const
{
    const array& items = arrayItems();
    return index < items.size() ? items[index] : nullValue();
}

const Json& Json::operator[](const std::string& key) const
{
    const object& members = objectItems();
    const auto it = members.find(key);
    return it == members.end() ? nullValue() : it->second;
}

// Tells a member that holds null from an absent one, which operator[] returns alike.
bool Json::hasMember(const std::string& key) const { return objectItems().count(key) != 0; }

std::string Json::dump(NumberForm form) const
{
    std::string out;
    dump(out, form);
    return out;
}

void Json::dump(std::string& out, NumberForm form) const
{
    switch (type()) {
    case Type::Null:
        out += "null";
        return;
    case Type::Bool:
        out += boolValue() ? "true" : "false";
        return;
    case Type::Number: {
        char text[64];
        if (isInteger()) {
            std::snprintf(text, sizeof text, "%d", std::get<int>(m_node->value));
            out += text;
        } else {
            const double value = std::get<double>(m_node->value);
            // printf would write inf or nan, which JSON has no number for. The Library form's
            // quoted text loses the difference between infinity and NaN.
            if (!std::isfinite(value)) {
                out += form == NumberForm::Library ? "\"NAN\"" : "null";
                return;
            }
            // 17 significant digits are enough to read the same double back; 25 print more of its
            // exact binary value. 0.1 comes out as 0.10000000000000001 or
            // 0.1000000000000000055511151. A whole double such as 3.0 prints as 3.
            std::snprintf(text, sizeof text, form == NumberForm::Library ? "%.25g" : "%.17g", value);
            out += text;
        }
        return;
    }
    case Type::String:
        dumpString(stringValue(), out);
        return;
    case Type::Array: {
        out += '[';
        bool first = true;
        for (const Json& item : arrayItems()) {
            if (!first)
                out += ", ";
            first = false;
            item.dump(out, form);
        }
        out += ']';
        return;
    }
    case Type::Object: {
        out += '{';
        bool first = true;
        for (const auto& [key, value] : objectItems()) {
            if (!first)
                out += ", ";
            first = false;
            dumpString(key, out);
            out += ": ";
            value.dump(out, form);
        }
        out += '}';
        return;
    }
    }
}

std::string Json::dumpIndented(NumberForm form) const
{
    std::string out;
    dumpIndented(out, form, 0);
    return out;
}

// The caller has already placed the cursor, so a value writes no indentation before itself; depth
// is the level its closing bracket returns to.
void Json::dumpIndented(std::string& out, NumberForm form, int depth) const
{
    constexpr int kIndentSpaces = 4;
    const auto newLine = [&out](int level) {
        out += '\n';
        out.append(std::size_t(level * kIndentSpaces), ' ');
    };
    if (isObject() && !objectItems().empty()) {
        out += '{';
        bool first = true;
        for (const auto& [key, value] : objectItems()) {
            if (!first)
                out += ',';
            first = false;
            newLine(depth + 1);
            dumpString(key, out);
            out += ": ";
            value.dumpIndented(out, form, depth + 1);
        }
        newLine(depth);
        out += '}';
        return;
    }
    if (isArray()) {
        const array& items = arrayItems();
        // An array goes one item per line when it directly contains an object; otherwise it stays
        // on one line, as in [1, 2]. Objects deeper down do not count: in [[{"a": 1}]] the inner
        // array is spread and the outer is not.
        const bool spread = std::any_of(items.begin(), items.end(),
                                        [](const Json& item) { return item.isObject(); });
        out += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0)
                out += spread ? "," : ", ";
            if (spread)
                newLine(depth + 1);
            items[i].dumpIndented(out, form, depth + 1);
        }
        if (spread)
            newLine(depth);
        out += ']';
        return;
    }
    dump(out, form);
}

bool Json::operator==(const Json& other) const
{
    // Values sharing a node are equal without a walk through their contents. This also makes a NaN
    // equal to itself through a shared node, while NaNs in separate nodes differ.
    if (m_node == other.m_node)
        return true;
    const Type kind = type();
    if (kind != other.type())
        return false;
    switch (kind) {
    case Type::Null:
        return true;
    case Type::Number:
        // Compares as doubles, so integer 1 equals 1.0 although they are stored differently; every
        // int is exact as a double.
        return numberValue() == other.numberValue();
    case Type::Bool:
        return boolValue() == other.boolValue();
    case Type::String:
        return stringValue() == other.stringValue();
    case Type::Array:
        return arrayItems() == other.arrayItems();
    case Type::Object:
        return objectItems() == other.objectItems();
    }
    return false;
}

} // namespace kvjson
