#include "frames/codecs/AvcodecLibrary.h"

#include <libavcodec/version.h>
#include <libavutil/macros.h>
#include <libavutil/version.h>

#include <dlfcn.h>

namespace avcodec_loading {

const char* const kAvcodecName = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
const char* const kAvutilName = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);

struct LoadedLibrary {
    AvcodecLibrary entryPoints;
    bool loaded = false;
    std::string error;
};

// Opened local to the library: their symbols stay out of the program's global lookup scope.
void* openLibrary(const char* name, std::string& error)
{
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!library) {
        const char* reason = dlerror();
        error = std::string("cannot load ") + name + (reason ? std::string(": ") + reason : std::string());
    }
    return library;
}

template <typename Function>
bool bindEntryPoint(void* library, const char* libraryName, const char* name, Function& function,
                    std::string& error)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (!function && error.empty())
        error = std::string(libraryName) + " has no " + name;
    return function != nullptr;
}

LoadedLibrary load()
{
    LoadedLibrary result;
    void* avutil = openLibrary(kAvutilName, result.error);
    void* avcodec = avutil ? openLibrary(kAvcodecName, result.error) : nullptr;
    if (!avcodec)
        return result;
    AvcodecLibrary& e = result.entryPoints;
    bool bound = true;
#define KV_AV_BIND_AVCODEC(name) bound = bindEntryPoint(avcodec, kAvcodecName, #name, e.name, result.error) && bound;
#define KV_AV_BIND_AVUTIL(name) bound = bindEntryPoint(avutil, kAvutilName, #name, e.name, result.error) && bound;
    KV_AVCODEC_ENTRY_POINTS(KV_AV_BIND_AVCODEC)
    KV_AVUTIL_ENTRY_POINTS(KV_AV_BIND_AVUTIL)
#undef KV_AV_BIND_AVUTIL
#undef KV_AV_BIND_AVCODEC
    result.loaded = bound;
    return result;
}

} // namespace avcodec_loading

const AvcodecLibrary* avcodecLibrary(std::string* error)
{
    static const avcodec_loading::LoadedLibrary library = avcodec_loading::load(); // once, thread-safe
    if (!library.loaded && error)
        *error = library.error;
    return library.loaded ? &library.entryPoints : nullptr;
}
