#pragma once

// The engine as an outside program sets one up for recorded RGB-D frames with accelerometer
// events: visual-only tracking, the accelerometer giving gravity, and no visual-inertial filter.

#include <KV/OpenGLContext.h>
#include <KV/PontraEngine.h>

#include <algorithm>
#include <iterator>
#include <memory>

namespace xrenginetest {

// An initialised engine in the mode, logging to the console at consoleVerbosity; null when it
// does not initialise in that mode.
inline std::unique_ptr<KV::PontraEngine> makeVisualOnlyEngine(int mode, KV::OpenGLContext* context,
                                                              int consoleVerbosity = 0)
{
    auto engine = std::make_unique<KV::PontraEngine>(0, consoleVerbosity);
    KV::PontraEngine::Options options;
    options.mode = mode;
    KV::PontraEngine::PrivateOptions privateOptions;
    privateOptions.setupFlag1 = true;
    privateOptions.useVisualInertialFilter = false;
    std::fill(std::begin(privateOptions.setupVector), std::end(privateOptions.setupVector), 3.0);
    engine->initialize(options, privateOptions, context, nullptr);
    if (!engine->isInitialized())
        return nullptr;
    return engine;
}

} // namespace xrenginetest
