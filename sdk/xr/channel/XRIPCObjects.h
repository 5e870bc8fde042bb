#pragma once

// The process-wide objects of the XR channel, made on first use and kept until the process ends:
// the activities that tell each end the other lives, and the system-wide mutexes that let one
// client process at a time use a channel.

#include <KV/SystemWideObjects.h>

#include <string>

namespace KV {

// A suffix appended to the name of every object of the channel (buffers, activities and
// mutexes), empty by default. Set once, before the first channel object is used; programs that
// run their own service beside others (tests) keep their channels apart with it.
void setXRChannelScope(const std::string& suffix);
const std::string& xrChannelScope();

// "Global\Borvane_XRClient_owo", held while a client is initialised.
SystemWideActivity& mutableClientActivity();
// "Global\Borvane_XRService_owo", held while the service is initialised.
SystemWideActivity& mutableServerActivity();
// "Global\Borvane_XRClient_aaaa" to "..._dddd" for channel kinds 2 to 5; null for other kinds.
SystemWideMutex* channelMutex(int kind);

// The client activity is shared by every client of the process: each initialised client counts
// once, and the activity stops with the last one. True when the activity runs.
bool acquireClientActivity();
void releaseClientActivity();

} // namespace KV
