/*
 * Holds the newest image per window in a map under one mutex, filled by showImage and emptied by
 * takePendingImages.
 */
#include "direct_image_window_manager.h"

namespace ntk {

DirectImageWindowManager& DirectImageWindowManager::instance()
{
    static DirectImageWindowManager manager;
    return manager;
}

void DirectImageWindowManager::showImage(const std::string& name, const cv::Mat& image)
{
    // Cloned before locking, so copying pixels never holds up other threads.
    cv::Mat copy = image.clone();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending[name] = copy;
}

std::map<std::string, cv::Mat> DirectImageWindowManager::takePendingImages()
{
    std::map<std::string, cv::Mat> taken;
    std::lock_guard<std::mutex> lock(m_mutex);
    taken.swap(m_pending);
    return taken;
}

} // namespace ntk
