#pragma once

// Enumerated option values: a holder that converts one enumeration to and from its names, bound
// either to a variable of the caller (typically a field of a configuration record) or to an
// integer of its own.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bv {

// Names of an enumeration's values, in the order in which names are looked up for a value.
template <class E>
using EnumNameTable = std::vector<std::pair<std::string, E>>;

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
};

} // namespace bv
