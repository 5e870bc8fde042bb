#pragma once

// Builders of options bound to the fields of a configuration record: each makes an Option whose
// value writes the field when the option is assigned and reads the field's current content as
// its default. Configuration readers build their option sets from these, apply a JSON object to
// the sets and drop them; the record must outlive the sets (bindings are plain addresses).

#include "base/options/EnumValue.h"
#include "base/options/OptionSet.h"
#include "base/options/OptionValue.h"

#include <json/Json.h>

#include <string>
#include <utility>

namespace bv {

// The description of options whose help text the library does not carry.
inline constexpr const char* kUndocumentedOption = "String removed in Release";

// The value part of an enumeration option: `value` becomes an enumeration bound to `field` that
// converts through a copy of `table`.
template <class E>
void makeEnumOptionValue(OptionValue& value, E& field, const EnumNameTable<E>& table)
{
    value = OptionValue::bindEnum(&field, table);
}

template <class E>
Option makeEnumOptionEntry(std::string name, E& field, const EnumNameTable<E>& table,
                           std::string description)
{
    Option option(std::move(name), std::move(description), OptionValue());
    makeEnumOptionValue(option.value, field, table);
    return option;
}

// A function chosen by name (EnumValue::FunctionHolder), bound to `field`.
template <class F>
Option makeFunctionOptionEntry(std::string name, F& field, const EnumNameTable<F>& table,
                               std::string description)
{
    return Option(std::move(name), std::move(description), OptionValue::bindFunction(&field, table));
}

inline Option makeBoolOptionEntry(std::string name, bool* field, std::string description)
{
    return Option(std::move(name), std::move(description), OptionValue(field));
}

inline Option makeIntOptionEntry(std::string name, int* field, std::string description)
{
    return Option(std::move(name), std::move(description), OptionValue(field));
}

inline Option makeFloatOptionEntry(std::string name, float* field, std::string description)
{
    return Option(std::move(name), std::move(description), OptionValue(field));
}

inline Option makeDoubleOptionEntry(std::string name, double* field, std::string description)
{
    return Option(std::move(name), std::move(description), OptionValue(field));
}

inline Option makeStringOptionEntry(std::string name, std::string* field, std::string description)
{
    return Option(std::move(name), std::move(description), OptionValue(field));
}

// A JSON option bound to a JSON field of the record.
inline Option makeBoundJsonOptionEntry(std::string name, kvjson::Json* field,
                                       std::string description)
{
    return Option(std::move(name), std::move(description), OptionValue(field));
}

// A JSON option holding its own value, starting as `initial` (a member captured raw for a later
// reader).
inline Option makeJsonOptionEntry(std::string name, const kvjson::Json& initial,
                                  std::string description)
{
    return Option(std::move(name), std::move(description), OptionValue(initial));
}

// A nested section: the option keeps its own copy of `set`, whose options stay bound to the
// record.
inline Option makeSubsetOptionEntry(std::string name, const OptionSet& set,
                                    std::string description)
{
    return Option(std::move(name), std::move(description), OptionValue(set));
}

} // namespace bv
