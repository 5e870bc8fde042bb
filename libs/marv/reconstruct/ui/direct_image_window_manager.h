#pragma once

// Debug image windows that any thread can feed: images are queued by window name and shown by the
// user interface on the GUI thread.

#include <opencv2/core/mat.hpp>

#include <map>
#include <mutex>
#include <string>

namespace ntk {

class DirectImageWindowManager
{
public:
    // The process-wide manager, created on first use.
    static DirectImageWindowManager& instance();

    // Queues a deep copy of `image` for the window `name` and returns at once; a newer image of
    // the same window replaces one not yet shown.
    void showImage(const std::string& name, const cv::Mat& image);

    // The window side: takes the images queued since the last call, newest per window.
    std::map<std::string, cv::Mat> takePendingImages();

private:
    std::mutex m_mutex;
    std::map<std::string, cv::Mat> m_pending;
};

} // namespace ntk
