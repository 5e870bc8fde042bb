#pragma once

// Enumerated option values: a holder that converts one enumeration to and from its names, bound
// either to a variable of the caller (typically a field of a configuration record) or to an
// integer of its own.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bv {

// Names of an enumeration's values, in the order in which names are looked up for a value.
// Every name of one table is distinct, and so is every value; a name may recur across tables.
template <class E>
using EnumNameTable = std::vector<std::pair<std::string, E>>;

// One element of a name table: a name and the code it stands for.
inline std::pair<std::string, int> nameCodePair(std::string name, int code)
{
    return {std::move(name), code};
}

// One element of a function table: a name and the function it chooses (F is the std::function
// type of the table; an empty function is allowed and chooses none).
template <class F, class Function>
std::pair<std::string, F> namedFunction(std::string name, Function function)
{
    return {std::move(name), F(function)};
}

struct EnumValue
{
    // Name given for a value that no entry of the table has.
    static constexpr const char* kInvalidName = "ERROR_Invalid__Enum_Value";

    class BaseHolder
    {
    public:
        virtual ~BaseHolder() = default;
        // A new holder with the same table and value; a holder bound to a caller's variable
        // stays bound to it, one that holds its own value gets its own copy.
        virtual std::unique_ptr<BaseHolder> clone() const = 0;
        // Writes the value of `name` (exact, case-sensitive match); false, with nothing changed,
        // when the table has no such name.
        virtual bool setFromString(const std::string& name) = 0;
        // Name of the current value (first entry of the table that has it), or kInvalidName.
        virtual std::string toString() const = 0;
    };

    // What a function holder gives for its value: a function has no name to write back.
    static constexpr const char* kFunctionText = "ERROR: cannot convert functions back to strings.";

    // The holder of one enumeration type E.
    template <class E>
    class Inner : public BaseHolder
    {
    public:
        // Bound to `target`, or to a value of its own (starting at `initial`) when target is null.
        Inner(EnumNameTable<E> table, E* target, E initial = E())
            : m_table(std::move(table)), m_own(initial), m_target(target ? target : &m_own)
        {
        }

        Inner(const Inner& other)
            : m_table(other.m_table), m_own(other.m_own),
              m_target(other.m_target == &other.m_own ? &m_own : other.m_target)
        {
        }

        Inner& operator=(const Inner& other)
        {
            assign(other);
            return *this;
        }

        // Takes the table, the own value and the binding of another holder.
        void assign(const Inner& other)
        {
            if (this == &other)
                return;
            m_table = other.m_table;
            m_own = other.m_own;
            m_target = other.m_target == &other.m_own ? &m_own : other.m_target;
        }

        std::unique_ptr<BaseHolder> clone() const override
        {
            return std::make_unique<Inner>(*this);
        }

        bool setFromString(const std::string& name) override
        {
            for (const auto& [text, value] : m_table)
                if (text == name) {
                    *m_target = value;
                    return true;
                }
            return false;
        }

        std::string toString() const override
        {
            for (const auto& [text, value] : m_table)
                if (value == *m_target)
                    return text;
            return kInvalidName;
        }

        E value() const { return *m_target; }
        bool isBound() const { return m_target != &m_own; }

    private:
        EnumNameTable<E> m_table;
        E m_own;
        E* m_target;
    };

    // The holder of a function chosen by name: F is a std::function type. Setting a name
    // copy-assigns the table's function (which may be empty) to the target; the value is never
    // written back as a name (toString gives kFunctionText). Binding and cloning follow Inner.
    template <class F>
    class FunctionHolder : public BaseHolder
    {
    public:
        FunctionHolder(EnumNameTable<F> table, F* target)
            : m_table(std::move(table)), m_target(target ? target : &m_own)
        {
        }

        FunctionHolder(const FunctionHolder& other)
            : m_table(other.m_table), m_own(other.m_own),
              m_target(other.m_target == &other.m_own ? &m_own : other.m_target)
        {
        }

        FunctionHolder& operator=(const FunctionHolder&) = delete;

        std::unique_ptr<BaseHolder> clone() const override
        {
            return std::make_unique<FunctionHolder>(*this);
        }

        bool setFromString(const std::string& name) override
        {
            for (const auto& [text, function] : m_table)
                if (text == name) {
                    *m_target = function;
                    return true;
                }
            return false;
        }

        std::string toString() const override { return kFunctionText; }

        const F& value() const { return *m_target; }
        bool isBound() const { return m_target != &m_own; }

    private:
        EnumNameTable<F> m_table;
        F m_own;
        F* m_target;
    };
};

} // namespace bv
