// The uplink message reader: frames read one after another from the bytes as the server's
// receiver reads them from a socket, fragments put back together, and every message handed to an
// endpoint, which decompresses camera frames (depth codec, JPEG colour) and feedback images. The
// first byte picks the session settings' codecs.

#include "fuzz_common.h"

#include <uplink/endpoint.h>
#include <uplink/log.h>
#include <uplink/fragments.h>
#include <uplink/message_serializer.h>
#include <uplink/session_setup.h>

#include <vector>

namespace {

constexpr int kMaxMessages = 2000;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    uplink::setUplinkLogSink([](int, const std::string&) {});
    // Built once: they take milliseconds to set up, and reading leaves nothing in them that
    // the next input depends on (settings and session are set again below).
    static uplink::Endpoint endpoint;
    static uplink::MessageSerializer serializer;
    uplink::SessionSettings settings = endpoint.settings();
    settings.colorCameraCodec.value = uplink::ImageCodecId_Enum(data[0] % 3);
    settings.depthCameraCodec.value = uplink::ImageCodecId_Enum((data[0] >> 2) % 3);
    settings.colorFeedbackCodec.value = uplink::ImageCodecId_Enum((data[0] >> 4) % 3);
    endpoint.setSettings(settings);
    endpoint.setCurrentSessionId(7);

    uplink::FragmentReassembler reassembler;
    uplink::RawBufferInputStream stream(data + 1, size - 1);
    std::vector<uint8_t> reassembled;
    for (int i = 0; i < kMaxMessages; ++i) {
        uplink::Message* message = serializer.readMessage(stream);
        if (!message)
            break;
        if (message->kind() == uplink::MessageKind_MessageFragment) {
            const auto& fragment = static_cast<uplink::MessageFragment&>(*message);
            const auto result = reassembler.add(fragment, reassembled);
            if (result == uplink::FragmentReassembler::Failed)
                break;
            if (result == uplink::FragmentReassembler::Incomplete)
                continue;
            uplink::RawBufferInputStream whole(reassembled.data(), reassembled.size());
            uplink::MessageSerializer inner;
            message = inner.readMessage(whole);
            if (!message || !endpoint.receiveMessage(*message))
                break;
            continue;
        }
        if (!endpoint.receiveMessage(*message))
            break;
    }
    return 0;
}
