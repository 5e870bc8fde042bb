#include "xr/channel/XRIPCObjects.h"

namespace KV {

SystemWideActivity& mutableClientActivity()
{
    static SystemWideActivity activity("Global\\Borvane_XRClient_owo");
    return activity;
}

SystemWideActivity& mutableServerActivity()
{
    static SystemWideActivity activity("Global\\Borvane_XRService_owo");
    return activity;
}

SystemWideMutex* channelMutex(int kind)
{
    static SystemWideMutex kind2("Global\\Borvane_XRClient_aaaa");
    static SystemWideMutex kind3("Global\\Borvane_XRClient_bbbb");
    static SystemWideMutex kind4("Global\\Borvane_XRClient_cccc");
    static SystemWideMutex kind5("Global\\Borvane_XRClient_dddd");
    switch (kind) {
    case 2:
        return &kind2;
    case 3:
        return &kind3;
    case 4:
        return &kind4;
    case 5:
        return &kind5;
    default:
        return nullptr;
    }
}

} // namespace KV
