#pragma once

// One row of the option tables that map an option's name to a factory of a sparse-SLAM component
// (or, in the sibling tables, to an enumeration value). The tables are function-local statics
// built on first use.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace bv {

struct SparseConfig;
class World;
class SparseComponent;

template <typename Result>
struct OptionRow {
    using Function = Result (*)(const SparseConfig& config, World* world);

    std::string name;
    std::function<Result(const SparseConfig&, World*)> factory; // may be empty

    // Takes over the name (the argument is left empty); a null function leaves the factory empty.
    OptionRow(std::string&& rowName, Function function) : name(std::move(rowName))
    {
        rowName.clear();
        if (function)
            factory = function;
    }
    explicit OptionRow(std::string&& rowName) : name(std::move(rowName)) { rowName.clear(); }
};

// A row whose factory builds a component.
using OptionEntry = OptionRow<std::shared_ptr<SparseComponent>>;
// A row whose function answers an enumeration value.
using OptionEnumEntry = OptionRow<int32_t>;

} // namespace bv
