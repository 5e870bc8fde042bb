// Parsing of JSON text: comments and trailing commas are taken out first (according to the parse
// mode), then nlohmann's event parser checks the text and the events build the value.

#include "json/Json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>

namespace kvjson {

namespace {

// Integers of at most nine characters, sign included.
constexpr std::int64_t kLargestInteger = 999999999;
constexpr std::int64_t kSmallestInteger = -99999999;
constexpr std::size_t kMaxIntegerTextLength = 9;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What one parsed value costs in memory, estimated: its shared node and control block, its slot
// in an array, or its member node and key in an object.
constexpr std::size_t kValueBytes = 96;
constexpr std::size_t kArraySlotBytes = sizeof(Json);
constexpr std::size_t kMemberBytes = 64;

// Replaces comments (and, when asked, trailing commas) by blanks, so that positions in error
// messages still point into the caller's text. Returns false with `error` set for an unterminated
// block comment.
bool removeLenientSyntax(std::string& text, bool trailingCommas, std::string& error)
{
    // Positions of the last two significant characters outside comments.
    std::size_t last = std::string::npos;
    std::size_t beforeLast = std::string::npos;
    auto significant = [&](std::size_t position) {
        beforeLast = last;
        last = position;
    };

    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            significant(i);
            ++i;
            while (i < text.size() && text[i] != '"') {
                if (text[i] == '\\' && i + 1 < text.size())
                    ++i;
                ++i;
            }
            if (i < text.size()) {
                significant(i);
                ++i;
            }
            continue;
        }
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n')
                text[i++] = ' ';
            continue;
        }
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const std::size_t end = text.find("*/", i + 2);
            if (end == std::string::npos) {
                error =
                    std::string("unterminated comment starting at byte ") + std::to_string(i + 1);
                return false;
            }
            for (; i < end + 2; ++i)
                if (text[i] != '\n')
                    text[i] = ' ';
            continue;
        }
        if (isBlank(c)) {
            ++i;
            continue;
        }
        if (trailingCommas && (c == ']' || c == '}') && last != std::string::npos
            && text[last] == ',' && beforeLast != std::string::npos) {
            const char before = text[beforeLast];
            if (before != '[' && before != '{' && before != ',' && before != ':')
                text[last] = ' ';
        }
        significant(i);
        ++i;
    }
    return true;
}

// Builds a Json value from the parser's events.
class Builder
{
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    bool null() { return add(Json()); }
    bool boolean(bool value) { return add(Json(value)); }
    bool number_integer(number_integer_t value)
    {
        if (value >= kSmallestInteger && value <= kLargestInteger)
            return add(Json(static_cast<int>(value)));
        return add(Json(static_cast<double>(value)));
    }
    bool number_unsigned(number_unsigned_t value)
    {
        if (value <= static_cast<number_unsigned_t>(kLargestInteger))
            return add(Json(static_cast<int>(value)));
        return add(Json(static_cast<double>(value)));
    }
    bool number_float(number_float_t value, const string_t& text)
    {
        // "-0" and the like: no fraction, no exponent and short enough for an integer.
        const bool plain = text.find_first_of(".eE") == string_t::npos;
        if (plain && text.size() <= kMaxIntegerTextLength)
            return add(Json(static_cast<int>(value)));
        return add(Json(value));
    }
    explicit Builder(std::size_t memoryBudget) : m_budget(memoryBudget) {}

    bool string(string_t& value)
    {
        if (!charge(value.size()))
            return false;
        return add(Json(std::move(value)));
    }
    bool binary(binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(true); }
    bool key(string_t& name)
    {
        if (!charge(name.size()))
            return false;
        m_stack.back().key = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure)
    {
        std::string message = failure.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (!message.empty() && message[0] == '[') {
            const std::size_t end = message.find("] ");
            if (end != std::string::npos)
                message = message.substr(end + 2);
        }
        return fail(message);
    }

    Json result() const { return m_result; }
    const std::string& error() const { return m_error; }

private:
    struct Container
    {
        bool isObject = false;
        Json::array items;
        Json::object members;
        std::string key;
    };

    bool fail(const std::string& message)
    {
        if (m_error.empty())
            m_error = message;
        return false;
    }

    // Counts `extra` bytes beyond the value's own cost against the budget.
    bool charge(std::size_t extra)
    {
        m_used += extra;
        if (m_used <= m_budget)
            return true;
        return fail(std::string("the document's values would take more than ") + std::to_string(m_budget >> 20)
                    + " MiB of memory, far more than a document of its size needs");
    }

    bool open(bool isObject)
    {
        if (m_stack.size() >= static_cast<std::size_t>(Json::kMaxParseDepth))
            return fail(std::string("nesting deeper than ") + std::to_string(Json::kMaxParseDepth)
                        + " levels");
        m_stack.emplace_back();
        m_stack.back().isObject = isObject;
        return true;
    }

    bool close()
    {
        Container done = std::move(m_stack.back());
        m_stack.pop_back();
        return done.isObject ? add(Json(std::move(done.members)))
                             : add(Json(std::move(done.items)));
    }

    bool add(Json value)
    {
        const bool inObject = !m_stack.empty() && m_stack.back().isObject;
        if (!charge(kValueBytes + (inObject ? kMemberBytes : kArraySlotBytes)))
            return false;
        if (m_stack.empty()) {
            m_result = std::move(value);
            return true;
        }
        Container& top = m_stack.back();
        if (top.isObject)
            top.members[top.key] = std::move(value); // a repeated key keeps its last value
        else
            top.items.push_back(std::move(value));
        return true;
    }

    std::vector<Container> m_stack;
    std::size_t m_budget;
    std::size_t m_used = 0;
    Json m_result;
    std::string m_error;
};

} // namespace

Json Json::parse(const std::string& text, std::string& error, ParseMode mode)
{
    error.clear();
    try {
        std::string prepared = text;
        if (mode != ParseMode::Strict
            && !removeLenientSyntax(prepared, mode == ParseMode::CommentsAndTrailingCommas, error))
            return Json();
        Builder builder(std::max(Json::kParseMemoryFloor, Json::kMaxParseBytesPerTextByte * text.size()));
        const bool ok =
            nlohmann::json::sax_parse(prepared, &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
        if (!ok) {
            error = builder.error().empty() ? "malformed JSON" : builder.error();
            return Json();
        }
        return builder.result();
    } catch (const std::exception& failure) {
        error = failure.what();
        return Json();
    }
}

} // namespace kvjson
