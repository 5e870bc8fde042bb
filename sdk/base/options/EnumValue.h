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

    // What the holders share: a private copy of a name table, a value of their own and the
    // target they write (the own value, or a caller's variable). Copies keep a binding to a
    // caller's variable and point an own-value holder at their own copy. Derived is the holder.
    template <class T, class Derived>
    class TableHolder : public BaseHolder
    {
    public:
        // Bound to `target`, or to a value of its own (starting at `initial`) when target is null.
        TableHolder(EnumNameTable<T> table, T* target, T initial)
            : m_table(std::move(table)), m_own(std::move(initial)),
              m_target(target ? target : &m_own)
        {
        }

        TableHolder(const TableHolder& other)
            : BaseHolder(), m_table(other.m_table), m_own(other.m_own),
              m_target(other.m_target == &other.m_own ? &m_own : other.m_target)
        {
        }

        TableHolder& operator=(const TableHolder& other)
        {
            assign(other);
            return *this;
        }

        // Takes the table, the own value and the binding of another holder.
        void assign(const TableHolder& other)
        {
            if (this == &other)
                return;
            m_table = other.m_table;
            m_own = other.m_own;
            m_target = other.m_target == &other.m_own ? &m_own : other.m_target;
        }

        std::unique_ptr<BaseHolder> clone() const override
        {
            return std::make_unique<Derived>(static_cast<const Derived&>(*this));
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

        const T& value() const { return *m_target; }
        bool isBound() const { return m_target != &m_own; }

    protected:
        const EnumNameTable<T>& table() const { return m_table; }

    private:
        EnumNameTable<T> m_table;
        T m_own;
        T* m_target;
    };

    // The holder of one enumeration type E.
    template <class E>
    class Inner : public TableHolder<E, Inner<E>>
    {
    public:
        Inner(EnumNameTable<E> table, E* target, E initial = E())
            : TableHolder<E, Inner<E>>(std::move(table), target, initial)
        {
        }

        std::string toString() const override
        {
            for (const auto& [text, value] : this->table())
                if (value == this->value())
                    return text;
            return kInvalidName;
        }
    };

    // The holder of a function chosen by name: F is a std::function type. Setting a name
    // copy-assigns the table's function (which may be empty) to the target; the value is never
    // written back as a name (toString gives kFunctionText).
    template <class F>
    class FunctionHolder : public TableHolder<F, FunctionHolder<F>>
    {
    public:
        FunctionHolder(EnumNameTable<F> table, F* target)
            : TableHolder<F, FunctionHolder<F>>(std::move(table), target, F())
        {
        }

        std::string toString() const override { return kFunctionText; }
    };
};

} // namespace bv
