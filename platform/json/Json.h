#pragma once

// An immutable JSON value: null, number, boolean, string, array or object. Copies share their
// data, so values are cheap to pass around.
//
// Numbers are either integers or doubles. Parsed numbers written without fraction and exponent in
// at most nine characters (sign included) are integers, all others doubles. Text form: integers
// with "%d", finite doubles with "%.25g", non-finite doubles as the string "NAN". The strings
// "NAN", "NaN" and "nan" read back as a NaN number. A second text form, for peers that read
// standard JSON (the remote inference service), writes finite doubles with "%.17g" and
// non-finite ones as null.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kvjson {

class Json
{
public:
    enum class Type { Null, Number, Bool, String, Array, Object };

    // What the parser accepts beyond strict JSON.
    enum class ParseMode
    {
        Strict = 0,
        Comments = 1,                  // "//" line comments and "/* */" block comments
        CommentsAndTrailingCommas = 2, // also one comma before a closing "]" or "}"
    };

    using array = std::vector<Json>;
    using object = std::map<std::string, Json>;

    // Deepest nesting of arrays and objects that the parser accepts.
    static constexpr int kMaxParseDepth = 512;
    // Memory the parsed values of one text may take: this many bytes per byte of text, and at
    // least the floor. Every value costs about a hundred bytes, however short its text (a "[]"),
    // so a crafted text of millions of tiny values is refused instead of taking hundreds of
    // times its size; configuration documents stay far below the floor.
    static constexpr std::size_t kMaxParseBytesPerTextByte = 48;
    static constexpr std::size_t kParseMemoryFloor = std::size_t(32) << 20;

    Json() noexcept = default;
    Json(std::nullptr_t) noexcept {}
    Json(double value);
    Json(int value);
    Json(bool value);
    Json(const std::string& value);
    Json(std::string&& value);
    Json(const char* value);
    Json(const array& values);
    Json(array&& values);
    Json(const object& values);
    Json(object&& values);
    // Pointers would otherwise turn into booleans.
    Json(void*) = delete;

    Type type() const;
    bool isNull() const { return type() == Type::Null; }
    bool isNumber() const { return type() == Type::Number; }
    bool isInteger() const; // a number held as an integer
    bool isBool() const { return type() == Type::Bool; }
    bool isString() const { return type() == Type::String; }
    bool isArray() const { return type() == Type::Array; }
    bool isObject() const { return type() == Type::Object; }

    // Conversions; none of them fails.
    // Number: integers and doubles as double, booleans 0 or 1, the strings "NAN", "NaN" and "nan"
    // NaN, anything else 0.
    double numberValue() const;
    // Integer: integers as they are, doubles truncated toward zero (NaN gives 0, values beyond the
    // int range the nearest limit), booleans 0 or 1, anything else 0.
    int intValue() const;
    // Boolean: booleans as they are, integers true when non-zero, anything else false.
    bool boolValue() const;
    // The string, or an empty one for other kinds.
    const std::string& stringValue() const;
    // The elements or members, or an empty list for other kinds.
    const array& arrayItems() const;
    const object& objectItems() const;

    // Element or member, or a null value when there is none.
    const Json& operator[](std::size_t index) const;
    const Json& operator[](const std::string& key) const;
    bool hasMember(const std::string& key) const;

    // How the text form writes doubles: the library's form, or the standard one (see above).
    enum class NumberForm { Library, Standard };

    // The text form (see above); objects list their members in key order, separated by ", ",
    // with ": " after each key.
    std::string dump(NumberForm form = NumberForm::Library) const;
    void dump(std::string& out, NumberForm form = NumberForm::Library) const;
    // The same values spread over lines, as the library writes its documents: each member of an
    // object on a line of its own, indented four spaces per level; an array on one line unless
    // it holds an object, then each element on a line of its own. An empty object is "{}".
    std::string dumpIndented(NumberForm form = NumberForm::Library) const;

    // Parses a whole text. On failure the result is null and `error` says what went wrong; on
    // success `error` is cleared.
    static Json parse(const std::string& text, std::string& error,
                      ParseMode mode = ParseMode::Strict);

    // Same kind and value; numbers compare by value, so the integer 1 equals the double 1.0.
    bool operator==(const Json& other) const;
    bool operator!=(const Json& other) const { return !(*this == other); }

private:
    struct Node;
    explicit Json(std::shared_ptr<const Node> node) : m_node(std::move(node)) {}
    void dumpIndented(std::string& out, NumberForm form, int depth) const;

    std::shared_ptr<const Node> m_node; // null for the null value
};

} // namespace kvjson
