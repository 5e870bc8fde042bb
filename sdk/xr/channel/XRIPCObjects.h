#pragma once

// The process-wide objects of the XR channel, made on first use and kept until the process ends:
// the activities that tell each end the other lives, and the system-wide mutexes that let one
// client process at a time use a channel.

#include <KV/SystemWideObjects.h>

namespace KV {

// "Global\Borvane_XRClient_owo", held while a client is initialised.
SystemWideActivity& mutableClientActivity();
// "Global\Borvane_XRService_owo", held while the service is initialised.
SystemWideActivity& mutableServerActivity();
// "Global\Borvane_XRClient_aaaa" to "..._dddd" for channel kinds 2 to 5; null for other kinds.
SystemWideMutex* channelMutex(int kind);

} // namespace KV
