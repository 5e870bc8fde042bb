#pragma once

// Named options and the sets of them that every configurable component of the library describes
// its settings with. A set is filled from JSON, merged with other sets and written back as JSON;
// bad input raises the option errors (base/options/OptionErrors.h).
//
// A set may hold one Selector option whose text picks a variant: a set of option values that
// override the set's own when that choice is made (variant values apply before the JSON members,
// which override them).

#include "base/options/OptionValue.h"

#include <json/Json.h>

#include <map>
#include <string>
#include <vector>

namespace bv {

// A name (also the key in its set), a description for users and a value.
struct Option
{
    Option() = default;
    Option(std::string name, std::string description, OptionValue value)
        : name(std::move(name)), description(std::move(description)), value(std::move(value))
    {
    }

    std::string name;
    std::string description;
    OptionValue value;
};

class OptionSet
{
public:
    OptionSet() = default;
    explicit OptionSet(std::string name) : m_name(std::move(name)) {}
    // An unnamed set holding the options, added in list order.
    OptionSet(const std::vector<Option>& options);

    // Stores the option under its name, replacing an entry of that name. A Selector option makes
    // its name the selector key and stores an empty variant under its current text.
    void setOption(const Option& option);
    void addOptions(const std::vector<Option>& options);
    // Stores a copy of `variant` as the variant chosen by `text`.
    void setVariant(const std::string& text, const OptionSet& variant);

    bool has(const std::string& key) const { return m_options.count(key) != 0; }
    // The option stored under key; std::out_of_range ("invalid map<K, T> key") when absent.
    const Option& at(const std::string& key) const;
    Option& at(const std::string& key);

    // A copy with the variant `text` merged in; OptionInvalidValueException (selector key, text)
    // when the set has no such variant.
    OptionSet withVariant(const std::string& text) const;

    // Merges the options of `other` in, key by key: an unknown key is added when allowNew is set,
    // else OptionNotRecognizedException; a None option takes other's option whole; a kind
    // mismatch otherwise throws bv::exception("Exception"); nested sets merge recursively; JSON
    // objects merge member by member (mergeJson); other values take other's data (assignValue).
    void merge(const OptionSet& other, bool allowNew);

    // A copy of `base` (options, name, selector key and variants) with `extra` merged in, new
    // keys allowed.
    static OptionSet extendedWith(const OptionSet& base, const OptionSet& extra);

    // Fills the set from a JSON object:
    //  1. with a selector, a member named after it sets the selector first, and the variant it
    //     names (OptionInvalidValueException when there is none) is merged in;
    //  2. every other member sets the option of its name (OptionNotRecognizedException when
    //     there is none), in key order;
    //  3. an option still of kind None raises OptionMissingValueException.
    // A null JSON applies only the selector's current variant and the check of step 3. Members
    // assigned before an error stay assigned; a document of more than
    // OptionValue::kMaxJsonValues values raises OptionInvalidValueException (the set's name, or
    // "options") before any is.
    void assignFromJson(const kvjson::Json& json);

    // A JSON object with one member per option, in key order (variants are not written).
    kvjson::Json toJson() const;

    const std::string& name() const { return m_name; }
    const std::string& selectorKey() const { return m_selectorKey; }
    const std::map<std::string, Option>& options() const { return m_options; }
    const std::map<std::string, OptionSet>& variants() const { return m_variants; }

private:
    friend class OptionValue;

    void mergeVariant(const std::string& text);
    // assignFromJson of a document already checked (OptionValue::checkJsonSize).
    void assignFromCheckedJson(const kvjson::Json& json);

    std::map<std::string, Option> m_options;
    std::string m_name;
    std::string m_selectorKey;
    std::map<std::string, OptionSet> m_variants;
};

} // namespace bv
