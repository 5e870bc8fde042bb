#pragma once

#include <functional>

namespace gltest {

// Runs `work` on a new thread while the main thread serves its event loop, as the program's
// GUI thread does for refiner and colouring tasks.
void runOnWorker(const std::function<void()>& work);

} // namespace gltest
