/*
 * Keeps options in a map by name and fills them from JSON, from another set or from a stored
 * variant. OptionValue does the conversions and writes bound variables, and nested sets lead back
 * into this class. With a selector, its text is settled first, then the chosen variant is merged,
 * then the JSON members are applied. Merging and filling work in place, option by option, so an
 * error halfway leaves the earlier changes standing.
 */
#include "base/options/OptionSet.h"

#include "base/Exception.h"
#include "base/options/JsonOptions.h"
#include "base/options/OptionErrors.h"

#include <stdexcept>

namespace bv {

using kvjson::Json;

namespace {

// Text of the standard error for an absent key.
constexpr const char* kInvalidKey = "invalid map<K, T> key";

} // namespace

OptionSet::OptionSet(const std::vector<Option>& options) { addOptions(options); }

void OptionSet::setOption(const Option& option)
{
    Option& entry = m_options[option.name];
    entry = option;
    if (option.value.type() == OptionValue::Type::Selector) {
        m_selectorKey = option.name;
        // Resets any variant already stored under this text, so setVariant for the same text has
        // to come after this call. The empty entry lets the initial text pass the lookup in
        // mergeVariant.
        m_variants[option.value.asString()] = OptionSet();
    }
}

void OptionSet::addOptions(const std::vector<Option>& options)
{
    for (const Option& option : options)
        setOption(option);
}

void OptionSet::setVariant(const std::string& text, const OptionSet& variant)
{
    m_variants[text] = variant;
}

const Option& OptionSet::at(const std::string& key) const
{
    const auto it = m_options.find(key);
    if (it == m_options.end())
        throw std::out_of_range(kInvalidKey);
    return it->second;
}

Option& OptionSet::at(const std::string& key)
{
    const auto it = m_options.find(key);
    if (it == m_options.end())
        throw std::out_of_range(kInvalidKey);
    return it->second;
}

OptionSet OptionSet::extendedWith(const OptionSet& base, const OptionSet& extra)
{
    OptionSet extended(base);
    // Takes over only the options of `extra`; merge leaves the name, selector key and variants as
    // they came from `base`.
    extended.merge(extra, true);
    return extended;
}

OptionSet OptionSet::withVariant(const std::string& text) const
{
    OptionSet copy(*this);
    const auto it = copy.m_variants.find(text);
    if (it == copy.m_variants.end())
        throwOptionInvalidValue(m_selectorKey, text);
    const OptionSet variant = it->second;
    copy.merge(variant, false);
    return copy;
}

void OptionSet::merge(const OptionSet& other, bool allowNew)
{
    for (const auto& [key, theirs] : other.m_options) {
        const auto it = m_options.find(key);
        if (it == m_options.end()) {
            if (!allowNew)
                throwOptionNotRecognized(key);
            m_options.emplace(key, theirs);
            continue;
        }
        Option& mine = it->second;
        const OptionValue::Type kind = mine.value.type();
        // A None option adopts the other one whole, name and description included; with equal
        // kinds only the value changes. String and Selector count as different kinds here.
        if (kind != theirs.value.type()) {
            if (kind != OptionValue::Type::None)
                throwBareException();
            mine = theirs;
        } else if (kind == OptionValue::Type::Set) {
            mine.value.asOptionSet().merge(theirs.value.asOptionSet(), allowNew);
        } else if (kind == OptionValue::Type::Json && mine.value.asJson().isObject()) {
            // Written through the binding, like every other kind of value.
            const Json merged = mergeJsonValue(mine.value.asJson(), theirs.value.asJson());
            mine.value.assignValue(OptionValue(merged), key);
        } else {
            mine.value.assignValue(theirs.value, key);
        }
    }
}

void OptionSet::mergeVariant(const std::string& text)
{
    const auto it = m_variants.find(text);
    if (it == m_variants.end())
        throwOptionInvalidValue(m_selectorKey, text);
    const OptionSet variant = it->second;
    // New keys are refused, so a variant can override only options that the set already has.
    merge(variant, false);
}

void OptionSet::assignFromJson(const Json& json)
{
    OptionValue::checkJsonSize(json, m_name.empty() ? "options" : m_name);
    assignFromCheckedJson(json);
}

void OptionSet::assignFromCheckedJson(const Json& json)
{
    const bool hasSelector = !m_selectorKey.empty() && has(m_selectorKey);
    if (!json.isNull()) {
        // The selector goes ahead of key order so that members override the variant. With {"gain":
        // 2, "mode": "fast"}, selector "mode" and a "fast" variant holding gain 5, the merge
        // writes 5 and the loop below then writes 2.
        if (hasSelector) {
            OptionValue& selector = at(m_selectorKey).value;
            if (json.hasMember(m_selectorKey))
                selector.assignFromCheckedJson(json[m_selectorKey], m_selectorKey);
            mergeVariant(selector.asString());
        }
        for (const auto& [key, member] : json.objectItems()) {
            if (hasSelector && key == m_selectorKey)
                continue;
            const auto it = m_options.find(key);
            if (it == m_options.end())
                throwOptionNotRecognized(key);
            it->second.value.assignFromCheckedJson(member, key);
        }
    } else if (hasSelector) {
        // On this path a text without a variant raises std::out_of_range, not the invalid-value
        // error of mergeVariant.
        const std::string text = at(m_selectorKey).value.asString();
        if (m_variants.find(text) == m_variants.end())
            throw std::out_of_range(kInvalidKey);
        mergeVariant(text);
    }
    // Runs last, since the variant or a member may have supplied the value. A null member leaves a
    // None option as None and so ends here too. Nested sets make their own check when a member
    // fills them.
    for (const auto& [key, option] : m_options)
        if (option.value.type() == OptionValue::Type::None)
            throwOptionMissingValue(key);
}

Json OptionSet::toJson() const
{
    Json::object members;
    for (const auto& [key, option] : m_options)
        members.emplace(key, option.value.toJson());
    return Json(std::move(members));
}

} // namespace bv
