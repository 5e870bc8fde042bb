#pragma once

// One configurable value of the library: a tagged value of one of twelve kinds that either owns
// its storage or is bound to a variable of the caller (typically a field of a configuration
// record), so that filling the option from JSON fills the record.

#include "base/geometry/Pose3.h"
#include "base/options/EnumValue.h"

#include <json/Json.h>

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bv {

class OptionSet;

class OptionValue
{
public:
    enum class Type : std::int32_t
    {
        None = 0,     // no value yet: a mandatory option; JSON null
        Bool = 1,     // JSON true/false
        Int = 2,      // signed 32-bit; JSON number
        Float = 3,    // JSON number
        Double = 4,   // JSON number
        Enum = 5,     // the value's name as a JSON string
        String = 6,   // JSON string
        Json = 7,     // any JSON
        Vector3f = 8, // array of three numbers
        Pose = 9,     // six numbers: angles x, y, z in degrees, then tx, ty, tz
        List = 10,    // array, element by element
        Set = 11,     // a nested option set; JSON object, key by key
        Selector = 12 // text naming a variant of the owning set; JSON string
    };

    // The value of kind None.
    OptionValue();

    // Values that own their storage.
    explicit OptionValue(bool value);
    explicit OptionValue(int value);
    explicit OptionValue(float value);
    explicit OptionValue(double value);
    explicit OptionValue(const std::string& value);
    explicit OptionValue(const char* value);
    explicit OptionValue(const kvjson::Json& value);
    explicit OptionValue(const Eigen::Vector3f& value);
    explicit OptionValue(const Pose3f& value);
    explicit OptionValue(std::vector<OptionValue> values);
    // A nested set: the value keeps its own deep copy.
    explicit OptionValue(const OptionSet& set);
    // An enumeration: the value takes over the holder; `bound` tells that the holder writes a
    // variable of the caller.
    explicit OptionValue(std::unique_ptr<EnumValue::BaseHolder> holder, bool bound = false);
    // A selector option with its current text.
    static OptionValue selector(const std::string& text);

    // Values bound to a variable of the caller, which must outlive the value and its copies.
    explicit OptionValue(bool* target);
    explicit OptionValue(int* target);
    explicit OptionValue(float* target);
    explicit OptionValue(double* target);
    explicit OptionValue(std::string* target);
    explicit OptionValue(kvjson::Json* target);
    explicit OptionValue(Eigen::Vector3f* target);
    explicit OptionValue(Pose3f* target);

    // An enumerated option bound to `target` that converts through `table`.
    template <class E>
    static OptionValue bindEnum(E* target, const EnumNameTable<E>& table)
    {
        return OptionValue(std::make_unique<EnumValue::Inner<E>>(table, target), true);
    }
    // A function option bound to `target` that chooses through `table` (EnumValue::FunctionHolder).
    template <class F>
    static OptionValue bindFunction(F* target, const EnumNameTable<F>& table)
    {
        return OptionValue(std::make_unique<EnumValue::FunctionHolder<F>>(table, target), true);
    }
    // An enumerated option holding its own value.
    template <class E>
    static OptionValue makeEnum(E initial, const EnumNameTable<E>& table)
    {
        return OptionValue(std::make_unique<EnumValue::Inner<E>>(table, nullptr, initial));
    }

    // Copies keep a binding to an outside variable and copy owned values into their own storage;
    // nested sets are copied deeply and enum holders cloned. Moves take them over.
    OptionValue(const OptionValue& other);
    OptionValue(OptionValue&& other) noexcept;
    OptionValue& operator=(const OptionValue& other);
    OptionValue& operator=(OptionValue&& other) noexcept;
    ~OptionValue();

    Type type() const { return m_type; }
    bool isBound() const { return m_bound; }

    // Reads a JSON value. A None value first takes its kind from the JSON (number: Double,
    // boolean: Bool, string: String, array: List, object: Set; null stays None). Then the value
    // is written through its target with the JSON conversions: Json values merge the new JSON
    // into the current one, lists take the array's length, sets fill their options.
    // `key` names the option in errors: an unknown enumeration name, or a 3-vector or pose that
    // is not an array of three or six numbers, raises OptionInvalidValueException. So does a
    // document of more than kMaxJsonValues values, before anything is assigned.
    void assignFromJson(const kvjson::Json& json, const std::string& key = "unknown");

    // The most values one JSON document may fill in: every array element and object member
    // counts, at any depth (each can become an option value of its own, nested sets included).
    // Option documents hold hundreds; this keeps a hostile one to a few tens of MiB.
    static constexpr std::size_t kMaxJsonValues = std::size_t(1) << 16;

    // The JSON form of the value (see Type).
    kvjson::Json toJson() const;

    // Takes the data of a value of the same kind. An unbound value becomes a copy of `other`
    // (binding included); a bound one keeps its targets and writes the data through them.
    void assignValue(const OptionValue& other, const std::string& key = "unknown");

    // Typed access. Each throws bv::exception("Exception") for a value of another kind.
    bool asBool() const;
    int asInt() const;
    float asFloat() const;
    double asDouble() const;
    const std::string& asString() const; // String and Selector
    const kvjson::Json& asJson() const;
    const Pose3f& asPose() const;
    const std::vector<OptionValue>& asList() const;
    const OptionSet& asOptionSet() const;
    OptionSet& asOptionSet();
    std::string asEnumName() const;

private:
    friend class OptionSet;

    // OptionInvalidValueException (key) when json holds more than kMaxJsonValues values.
    static void checkJsonSize(const kvjson::Json& json, const std::string& key);
    // assignFromJson of a document already checked.
    void assignFromCheckedJson(const kvjson::Json& json, const std::string& key);

    // Storage of one kind: `target` points at `value` (owned) or at a caller's variable (bound).
    template <class T>
    struct Slot
    {
        T value{};
        T* target = &value;

        Slot() = default;
        Slot(const Slot& other) { copyFrom(other); }
        Slot(Slot&& other) noexcept { moveFrom(std::move(other)); }
        Slot& operator=(const Slot& other)
        {
            if (this != &other)
                copyFrom(other);
            return *this;
        }
        Slot& operator=(Slot&& other) noexcept
        {
            if (this != &other)
                moveFrom(std::move(other));
            return *this;
        }
        bool owned() const { return target == &value; }
        void bind(T* variable) { target = variable; }

    private:
        void copyFrom(const Slot& other)
        {
            if (other.owned()) {
                value = other.value;
                target = &value;
            } else {
                target = other.target;
            }
        }
        void moveFrom(Slot&& other)
        {
            if (other.owned()) {
                value = std::move(other.value);
                target = &value;
            } else {
                target = other.target;
            }
        }
    };

    void copyFrom(const OptionValue& other);
    void moveFrom(OptionValue&& other);
    void requireKind(Type kind) const;

    Type m_type = Type::None;
    bool m_bound = false;
    Slot<bool> m_bool;
    Slot<int> m_int;
    Slot<double> m_double;
    Slot<float> m_float;
    Slot<std::string> m_string;
    Slot<kvjson::Json> m_json;
    Slot<std::vector<OptionValue>> m_list;
    Slot<Pose3f> m_pose;
    Slot<Eigen::Vector3f> m_vector3f;
    std::unique_ptr<OptionSet> m_nestedSet;
    std::unique_ptr<EnumValue::BaseHolder> m_enumHolder;
};

} // namespace bv
