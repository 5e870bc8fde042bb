#pragma once

// The base of every uplink message and the helpers that archive routines share.

#include "uplink/log.h"
#include "uplink/serializer.h"

#include <string>
#include <type_traits>

namespace uplink {

// A message of one of the fifteen kinds. `sessionId` is not part of the payload: the frame
// header carries it. 0 and 1 mean any session; other values name the session set-up the message
// belongs to.
class Message : public virtual Serializable
{
public:
    virtual Message* clone() const = 0;
    virtual MessageKind_Enum kind() const = 0;
    // "<" + the kind's name + ">" unless the kind says more.
    virtual std::string toString() const;

    int32_t sessionId = -1;
};

// Gives a message class its kind and its copying clone.
template <typename Derived, MessageKind_Enum Kind>
class MessageOf : public Message
{
public:
    static constexpr MessageKind_Enum staticKind = Kind;
    Message* clone() const override { return new Derived(static_cast<const Derived&>(*this)); }
    MessageKind_Enum kind() const override { return Kind; }
};

// Archives one member; on failure logs `failureText` (unless null) at error level.
template <typename T>
bool archiveMember(Serializer& s, T& member, const char* failureText)
{
    bool ok;
    if constexpr (std::is_base_of_v<Serializable, T>)
        ok = member.archive(s);
    else
        ok = s.archive(member);
    if (!ok && failureText)
        uplinkLog(UplinkLogLevel_Error, failureText);
    return ok;
}

// Same, with the failure text made of a prefix and the member's name.
template <typename T>
bool archiveNamed(Serializer& s, T& member, const char* prefix, const char* name)
{
    if (archiveMember(s, member, nullptr))
        return true;
    uplinkLog(UplinkLogLevel_Error, std::string(prefix) + name);
    return false;
}

} // namespace uplink
