/*
 * Implements a tagged value in which the kind selects one storage slot, and reads and writes go
 * through that slot's target pointer. The target is either the slot's own value or a caller's
 * variable, so the same code serves owned and bound options. Nested sets and enumerations live
 * behind owning pointers instead. JSON input is measured once at the entry point and then assigned
 * recursively, with OptionSet and this class calling each other for nested sets. The typed
 * accessors demand the exact kind and do not convert.
 */
#include "base/options/OptionValue.h"

#include "base/Exception.h"
#include "base/options/JsonOptions.h"
#include "base/options/OptionErrors.h"
#include "base/options/OptionSet.h"

namespace bv {

using kvjson::Json;

// Eigen leaves a default-constructed vector uninitialized, so it is zeroed here. The constructors
// that set a kind delegate to this one and then fill only the storage that their kind uses.
OptionValue::OptionValue() { m_vector3f.value.setZero(); }

OptionValue::OptionValue(bool value) : OptionValue()
{
    m_type = Type::Bool;
    m_bool.value = value;
}

OptionValue::OptionValue(int value) : OptionValue()
{
    m_type = Type::Int;
    m_int.value = value;
}

OptionValue::OptionValue(float value) : OptionValue()
{
    m_type = Type::Float;
    m_float.value = value;
}

OptionValue::OptionValue(double value) : OptionValue()
{
    m_type = Type::Double;
    m_double.value = value;
}

OptionValue::OptionValue(const std::string& value) : OptionValue()
{
    m_type = Type::String;
    m_string.value = value;
}

// Without this overload a string literal would pick the bool constructor, because pointer to bool
// is a standard conversion and ranks above the one to std::string. A null pointer becomes empty
// text.
OptionValue::OptionValue(const char* value) : OptionValue(std::string(value ? value : "")) {}

OptionValue::OptionValue(const Json& value) : OptionValue()
{
    m_type = Type::Json;
    m_json.value = value;
}

OptionValue::OptionValue(const Eigen::Vector3f& value) : OptionValue()
{
    m_type = Type::Vector3f;
    m_vector3f.value = value;
}

OptionValue::OptionValue(const Pose3f& value) : OptionValue()
{
    m_type = Type::Pose;
    m_pose.value = value;
}

OptionValue::OptionValue(std::vector<OptionValue> values) : OptionValue()
{
    m_type = Type::List;
    m_list.value = std::move(values);
}

OptionValue::OptionValue(const OptionSet& set) : OptionValue()
{
    m_type = Type::Set;
    m_nestedSet = std::make_unique<OptionSet>(set);
}

OptionValue::OptionValue(std::unique_ptr<EnumValue::BaseHolder> holder, bool bound)
    : OptionValue()
{
    m_type = Type::Enum;
    // The flag has to be given by the caller, as the holder keeps its target to itself;
    // assignValue relies on it to choose between replacing the holder and writing through it.
    m_bound = bound;
    m_enumHolder = std::move(holder);
}

OptionValue OptionValue::selector(const std::string& text)
{
    // Built as a String and then retagged: both kinds share the string slot, and only the tag
    // makes OptionSet::setOption treat the option as a selector.
    OptionValue value(text);
    value.m_type = Type::Selector;
    return value;
}

// Binding redirects the slot without touching the variable, so its present content is the option's
// current value. The pointer must not be null, as later reads and writes dereference it; this
// holds for the other pointer constructors as well.
OptionValue::OptionValue(bool* target) : OptionValue()
{
    m_type = Type::Bool;
    m_bound = true;
    m_bool.bind(target);
}

OptionValue::OptionValue(int* target) : OptionValue()
{
    m_type = Type::Int;
    m_bound = true;
    m_int.bind(target);
}

OptionValue::OptionValue(float* target) : OptionValue()
{
    m_type = Type::Float;
    m_bound = true;
    m_float.bind(target);
}

OptionValue::OptionValue(double* target) : OptionValue()
{
    m_type = Type::Double;
    m_bound = true;
    m_double.bind(target);
}

OptionValue::OptionValue(std::string* target) : OptionValue()
{
    m_type = Type::String;
    m_bound = true;
    m_string.bind(target);
}

OptionValue::OptionValue(Json* target) : OptionValue()
{
    m_type = Type::Json;
    m_bound = true;
    m_json.bind(target);
}

OptionValue::OptionValue(Eigen::Vector3f* target) : OptionValue()
{
    m_type = Type::Vector3f;
    m_bound = true;
    m_vector3f.bind(target);
}

OptionValue::OptionValue(Pose3f* target) : OptionValue()
{
    m_type = Type::Pose;
    m_bound = true;
    m_pose.bind(target);
}

OptionValue::OptionValue(const OptionValue& other) { copyFrom(other); }

OptionValue::OptionValue(OptionValue&& other) noexcept { moveFrom(std::move(other)); }

OptionValue& OptionValue::operator=(const OptionValue& other)
{
    if (this != &other)
        copyFrom(other);
    return *this;
}

OptionValue& OptionValue::operator=(OptionValue&& other) noexcept
{
    if (this != &other)
        moveFrom(std::move(other));
    return *this;
}

// Defined here, where OptionSet is a complete type, because destroying the unique_ptr to it needs
// the full definition.
OptionValue::~OptionValue() = default;

void OptionValue::copyFrom(const OptionValue& other)
{
    m_type = other.m_type;
    // Copied together with the slots, whose own copy rule keeps an outside target and otherwise
    // points at the new storage. Two copies of a bound value therefore write the same variable.
    m_bound = other.m_bound;
    m_bool = other.m_bool;
    m_int = other.m_int;
    m_double = other.m_double;
    m_float = other.m_float;
    m_string = other.m_string;
    m_json = other.m_json;
    m_list = other.m_list;
    m_pose = other.m_pose;
    m_vector3f = other.m_vector3f;
    m_nestedSet = other.m_nestedSet ? std::make_unique<OptionSet>(*other.m_nestedSet) : nullptr;
    m_enumHolder = other.m_enumHolder ? other.m_enumHolder->clone() : nullptr;
}

void OptionValue::moveFrom(OptionValue&& other)
{
    // The source keeps its kind although its set or enum holder is moved away below. That is why
    // other methods test those pointers even when the kind is Set or Enum.
    m_type = other.m_type;
    m_bound = other.m_bound;
    m_bool = std::move(other.m_bool);
    m_int = std::move(other.m_int);
    m_double = std::move(other.m_double);
    m_float = std::move(other.m_float);
    m_string = std::move(other.m_string);
    m_json = std::move(other.m_json);
    m_list = std::move(other.m_list);
    m_pose = std::move(other.m_pose);
    m_vector3f = std::move(other.m_vector3f);
    m_nestedSet = std::move(other.m_nestedSet);
    m_enumHolder = std::move(other.m_enumHolder);
}

namespace {

// The values below json (array elements and object members, at any depth), counting no further
// than past `limit`.
std::size_t countJsonValues(const Json& json, std::size_t limit)
{
    std::size_t count = 0;
    auto add = [&](const Json& child) {
        count += 1;
        // The guard keeps limit - count from wrapping below zero. For [1, [2, 3]] the full count
        // is 4; with limit 2 the inner array is the second value, its first item makes 3, and both
        // loops stop there.
        if (count <= limit)
            count += countJsonValues(child, limit - count);
    };
    if (json.isArray()) {
        for (const Json& item : json.arrayItems()) {
            add(item);
            if (count > limit)
                break;
        }
    } else if (json.isObject()) {
        for (const auto& [name, member] : json.objectItems()) {
            add(member);
            if (count > limit)
                break;
        }
    }
    return count;
}

} // namespace

void OptionValue::checkJsonSize(const Json& json, const std::string& key)
{
    // The document's top value is not counted itself. Exactly 65536 values below it pass and 65537
    // are refused.
    if (countJsonValues(json, kMaxJsonValues) > kMaxJsonValues)
        throwOptionInvalidValue(key, "a document of more than " + std::to_string(kMaxJsonValues) +
                                         " values");
}

void OptionValue::assignFromJson(const Json& json, const std::string& key)
{
    checkJsonSize(json, key);
    assignFromCheckedJson(json, key);
}

void OptionValue::assignFromCheckedJson(const Json& json, const std::string& key)
{
    // Picks the kind only; scalars and arrays are then stored by the second switch. A number
    // becomes a Double even when it is whole, so 3 is later read with asDouble, while asInt
    // throws.
    if (m_type == Type::None) {
        switch (json.type()) {
        case Json::Type::Number:
            m_type = Type::Double;
            break;
        case Json::Type::Bool:
            m_type = Type::Bool;
            break;
        case Json::Type::String:
            m_type = Type::String;
            break;
        case Json::Type::Array:
            m_type = Type::List;
            break;
        case Json::Type::Object: {
            // An untyped object becomes a set of untyped options, one per member.
            OptionSet members;
            for (const auto& [name, member] : json.objectItems()) {
                OptionValue value;
                value.assignFromCheckedJson(member, name);
                // Moved in: a copy would copy every nested set below it again, level by level.
                members.m_options[name] = Option(name, std::string(), std::move(value));
            }
            m_type = Type::Set;
            m_nestedSet = std::make_unique<OptionSet>(std::move(members));
            // Returns because the members are already filled. Going on to the Set case would
            // assign them again and run the set's check for missing values, so {"a": null} would
            // raise an error instead of giving a None option "a".
            return;
        }
        case Json::Type::Null:
            return;
        }
    }

    switch (m_type) {
    case Type::None:
        return;
    case Type::Bool:
        *m_bool.target = json.boolValue();
        return;
    case Type::Int:
        *m_int.target = json.intValue();
        return;
    case Type::Float:
        *m_float.target = static_cast<float>(json.numberValue());
        return;
    case Type::Double:
        *m_double.target = json.numberValue();
        return;
    case Type::Enum:
        // The holder reports an unknown name by returning false. The error quotes a string as it
        // is and other JSON in its dumped form.
        if (m_enumHolder && !m_enumHolder->setFromString(json.stringValue()))
            throwOptionInvalidValue(key, json.isString() ? json.stringValue() : json.dump());
        return;
    case Type::String:
    // Stores the text only; finding and merging the variant is the job of the owning set, which
    // reads the selector first.
    case Type::Selector:
        *m_string.target = json.stringValue();
        return;
    case Type::Json:
        *m_json.target = mergeJsonValue(*m_json.target, json);
        return;
    case Type::Vector3f:
        *m_vector3f.target = jsonToVector3f(json, key);
        return;
    case Type::Pose:
        *m_pose.target = jsonToPose(json, key);
        return;
    case Type::List: {
        const Json::array& items = json.arrayItems();
        std::vector<OptionValue>& list = *m_list.target;
        // Elements that survive the resize keep their kind, and added ones start as None and take
        // theirs from the JSON. Two Int elements given [5, 6, 7.5] become Int 5, Int 6 and Double
        // 7.5.
        list.resize(items.size());
        for (std::size_t i = 0; i < items.size(); ++i)
            list[i].assignFromCheckedJson(items[i], key);
        return;
    }
    case Type::Set:
        if (m_nestedSet)
            m_nestedSet->assignFromCheckedJson(json);
        return;
    }
}

Json OptionValue::toJson() const
{
    switch (m_type) {
    case Type::None:
        return Json();
    case Type::Pose:
        return poseToJson(*m_pose.target);
    case Type::Bool:
        return Json(*m_bool.target);
    case Type::Int:
        return Json(*m_int.target);
    case Type::Float:
        // Widening is exact, so the float nearest to 0.1 is written as about 0.10000000149, not as
        // 0.1.
        return Json(static_cast<double>(*m_float.target));
    case Type::Double:
        return Json(*m_double.target);
    case Type::Enum:
        return Json(m_enumHolder ? m_enumHolder->toString() : std::string(EnumValue::kInvalidName));
    case Type::String:
    case Type::Selector:
        return Json(*m_string.target);
    case Type::Json:
        return *m_json.target;
    case Type::Vector3f:
        return vector3fToJson(*m_vector3f.target);
    case Type::List: {
        Json::array items;
        for (const OptionValue& item : *m_list.target)
            items.push_back(item.toJson());
        return Json(std::move(items));
    }
    case Type::Set:
        return m_nestedSet ? m_nestedSet->toJson() : Json(Json::object());
    }
    // Reached only by a tag outside the enumeration, since each listed kind returns above.
    return Json();
}

void OptionValue::assignValue(const OptionValue& other, const std::string& key)
{
    // Replaces everything, kind and binding included, so an unbound value can end up bound to the
    // variable of `other`.
    if (!m_bound) {
        *this = other;
        return;
    }
    // From here the slot is chosen by this value's own kind, and the kind of `other` is not
    // checked. Callers compare the kinds first, as OptionSet::merge does.
    switch (m_type) {
    // No constructor binds these two kinds; such values take the unbound path above.
    case Type::None:
    case Type::Set:
        return;
    case Type::Pose:
        *m_pose.target = *other.m_pose.target;
        return;
    case Type::Bool:
        *m_bool.target = *other.m_bool.target;
        return;
    case Type::Int:
        *m_int.target = *other.m_int.target;
        return;
    case Type::Float:
        *m_float.target = *other.m_float.target;
        return;
    case Type::Double:
        *m_double.target = *other.m_double.target;
        return;
    case Type::Enum:
        if (m_enumHolder && other.m_enumHolder) {
            // Passed on by name, because the two holders may convert through different tables; a
            // name that the receiving one does not know is an error.
            const std::string name = other.m_enumHolder->toString();
            if (!m_enumHolder->setFromString(name))
                throwOptionInvalidValue(key, name);
        }
        return;
    case Type::String:
    case Type::Selector:
        // Equal targets mean that both values are bound to the same variable, so the data is
        // already in place.
        if (m_string.target != other.m_string.target)
            *m_string.target = *other.m_string.target;
        return;
    case Type::Json:
        *m_json.target = *other.m_json.target;
        return;
    case Type::Vector3f:
        *m_vector3f.target = *other.m_vector3f.target;
        return;
    case Type::List:
        if (m_list.target != other.m_list.target)
            *m_list.target = *other.m_list.target;
        return;
    }
}

// Kinds must match exactly: a Float value read with asDouble throws, although the number would
// fit.
void OptionValue::requireKind(Type kind) const
{
    if (m_type != kind)
        throwBareException();
}

bool OptionValue::asBool() const
{
    requireKind(Type::Bool);
    return *m_bool.target;
}

int OptionValue::asInt() const
{
    requireKind(Type::Int);
    return *m_int.target;
}

float OptionValue::asFloat() const
{
    requireKind(Type::Float);
    return *m_float.target;
}

double OptionValue::asDouble() const
{
    requireKind(Type::Double);
    return *m_double.target;
}

const std::string& OptionValue::asString() const
{
    // Selector is let through because its text sits in the same slot as that of a String.
    if (m_type != Type::Selector)
        requireKind(Type::String);
    return *m_string.target;
}

// The reference leads to the live storage, either this value's own or the caller's variable, so
// later assignments show through it.
const Json& OptionValue::asJson() const
{
    requireKind(Type::Json);
    return *m_json.target;
}

const Pose3f& OptionValue::asPose() const
{
    requireKind(Type::Pose);
    return *m_pose.target;
}

const std::vector<OptionValue>& OptionValue::asList() const
{
    requireKind(Type::List);
    return *m_list.target;
}

const OptionSet& OptionValue::asOptionSet() const
{
    requireKind(Type::Set);
    // Covers a value whose set was moved away while its kind stayed Set.
    if (!m_nestedSet)
        throwBareException();
    return *m_nestedSet;
}

// Gives OptionSet::merge write access, so a nested set is merged in place and its bindings are
// kept.
OptionSet& OptionValue::asOptionSet()
{
    requireKind(Type::Set);
    if (!m_nestedSet)
        throwBareException();
    return *m_nestedSet;
}

// Returns the name from the holder, or the invalid name when the holder was moved away.
std::string OptionValue::asEnumName() const
{
    requireKind(Type::Enum);
    return m_enumHolder ? m_enumHolder->toString() : std::string(EnumValue::kInvalidName);
}

} // namespace bv
