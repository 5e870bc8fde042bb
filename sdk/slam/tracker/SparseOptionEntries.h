/*
 * Shortens the listing of options: each builder turns its text number into a name through key and
 * forwards the rest to the base library's maker for that kind of value. The template builders also
 * take a table that pairs names with values, and codeNames makes such a table for plain integer
 * codes.
 */
#pragma once

// Internal to the sparse configuration's option sections: entry builders keyed by text-table
// number, every entry carrying the undocumented-option description.

#include "base/options/OptionEntries.h"
#include "base/options/TextTable.h"

#include <initializer_list>
#include <string>

namespace bv {
namespace sparseoptions {

inline std::string key(int text) { return textTableEntry(text); }

inline Option flag(int text, bool* field)
{
    return makeBoolOptionEntry(key(text), field, kUndocumentedOption);
}
inline Option integer(int text, int* field)
{
    return makeIntOptionEntry(key(text), field, kUndocumentedOption);
}
inline Option single(int text, float* field)
{
    return makeFloatOptionEntry(key(text), field, kUndocumentedOption);
}
inline Option number(int text, double* field)
{
    return makeDoubleOptionEntry(key(text), field, kUndocumentedOption);
}
inline Option text(int text, std::string* field)
{
    return makeStringOptionEntry(key(text), field, kUndocumentedOption);
}
// Takes a starting value rather than a field; boundJson is the form that is given the caller's own
// object.
inline Option json(int text, const kvjson::Json& initial = kvjson::Json())
{
    return makeJsonOptionEntry(key(text), initial, kUndocumentedOption);
}
inline Option boundJson(int text, kvjson::Json* field)
{
    return makeBoundJsonOptionEntry(key(text), field, kUndocumentedOption);
}
inline Option subset(int text, const OptionSet& set)
{
    return makeSubsetOptionEntry(key(text), set, kUndocumentedOption);
}
// E is deduced from both the field and the table, so a table of another type does not compile.
template <class E>
Option enumeration(int text, E& field, const EnumNameTable<E>& table)
{
    return makeEnumOptionEntry(key(text), field, table, kUndocumentedOption);
}
template <class F>
Option function(int text, F& field, const EnumNameTable<F>& table)
{
    return makeFunctionOptionEntry(key(text), field, table, kUndocumentedOption);
}

// A name table whose names are the given texts, for the codes lowestCode, lowestCode + 1, ...
inline EnumNameTable<int> codeNames(int lowestCode, std::initializer_list<int> texts)
{
    // Codes follow list order: codeNames(-1, {10, 11}) pairs text 10 with -1 and text 11 with 0.
    // Inserting a text shifts every code after it.
    EnumNameTable<int> table;
    int code = lowestCode;
    for (int t : texts)
        table.push_back(nameCodePair(key(t), code++));
    return table;
}

} // namespace sparseoptions
} // namespace bv
