/*
 * Measures the row shift between strips of two cameras on a worker thread and turns it into row
 * offsets for both. submitPair fills a single slot; workerLoop wakes, runs processPair on it,
 * reports and empties it. processPair forms an estimate on every twelfth measurement, and the
 * others are only collected. The slot, the report and the counters are guarded by m_mutex. Every
 * report but the first goes out while that mutex is held, so a handler must not call a method here
 * that locks it. After convergence or the iteration limit, pairs go unmeasured until stop and a
 * new start.
 */
#include "calibration/device/StereoTwistEstimator.h"

#include "base/Exception.h"

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <limits>

namespace bv {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kStableRows = 0.125f;
constexpr double kSmoothing = 0.85;

// False for NaN, infinities and subnormal values, and also for exactly 0.
bool isNormal(float value)
{
    return std::isnormal(value);
}

// A cv::Mat header over the image's own pixels, without a copy, so the image must outlive it.
// cv::Mat takes a non-const pointer, hence the const_cast; the callers here only read.
cv::Mat wrap(const CameraImage& image)
{
    return cv::Mat(image.height, image.width, CV_8UC1,
                   const_cast<uint8_t*>(image.pixels.data()), size_t(image.stride));
}

bool usable(const CameraImage& image)
{
    return image.width > 0 && image.height > 0 && image.stride >= image.width &&
           image.holdsRows(image.width);
}

} // namespace

float matchRowSubpixel(const CameraImage& match, const CameraImage& templ)
{
    if (!usable(match) || !usable(templ) || templ.width > match.width ||
        templ.height > match.height)
        return kNaN;
    cv::Mat scores;
    // With squared differences the best fit is the minimum. The score map has match.height -
    // templ.height + 1 rows, so strips of equal height leave one row and the result is 0.
    cv::matchTemplate(wrap(match), wrap(templ), scores, cv::TM_SQDIFF);
    cv::Point best;
    cv::minMaxLoc(scores, nullptr, nullptr, &best, nullptr);
    const int y = best.y;
    // At the first and last row the row is taken as it is: there is no neighbour on one side.
    if (y == 0 || y == scores.rows - 1)
        return float(y);
    const double l = scores.at<float>(y - 1, best.x);
    const double m = scores.at<float>(y, best.x);
    const double h = scores.at<float>(y + 1, best.x);
    // The vertex of the parabola through the three scores lies (l - h) / (2(l - 2m + h)) rows from
    // y. Scores 4, 1, 2 give 2 / 8, so the fit is at y + 0.25. Equal scores have no vertex, and
    // the whole row stands.
    const double curvature = 2 * (l - 2 * m + h);
    if (!(curvature != 0))
        return float(y);
    return float(y + (l - h) / curvature);
}

StereoTwistEstimator::StereoTwistEstimator()
    : m_leftOffset(kNaN), m_rightOffset(kNaN), m_smoothed(kNaN)
{
    m_report.leftOffset = m_report.rightOffset = m_report.fractionalOffset = kNaN;
    for (float& v : m_ring)
        v = kNaN;
}

StereoTwistEstimator::~StereoTwistEstimator()
{
    stop();
}

void StereoTwistEstimator::start(KV::TwistCompDelegate* delegate)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!delegate || m_worker.joinable())
        return;
    // Both members are set before the thread exists, since the loop ends as soon as it sees
    // m_running false. The delegate is kept as a plain pointer and must stay alive until stop has
    // joined the worker.
    m_delegate = delegate;
    m_running.store(true);
    m_worker = std::thread(&StereoTwistEstimator::workerLoop, this);
}

void StereoTwistEstimator::stop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_worker.joinable() && m_worker.get_id() == std::this_thread::get_id())
        throwNamedException("ResourceDeadlockWouldOccur",
                            "the twist estimator cannot be stopped from its own worker");
    m_smoothed = kNaN;
    m_ringIndex = 0;
    m_stableCount = 0;
    m_report = {KV::TwistIdle, kNaN, kNaN, kNaN};
    clearPair();
    // Changed under the lock, so the worker cannot test its wait condition, miss the change and
    // then sleep through the notification.
    m_running.exchange(false);
    if (m_delegate) {
        m_delegate->handleReport(m_report);
        m_delegate = nullptr;
    }
    m_wake.notify_all();
    // The worker needs m_mutex to leave its wait, so the lock is released before join; joining
    // while holding it would hang.
    std::thread worker = std::move(m_worker);
    lock.unlock();
    if (worker.joinable())
        worker.join();
    lock.lock();
    m_maxIterations = kDefaultMaxIterations;
}

void StereoTwistEstimator::setMaxIterations(int limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_maxIterations = limit;
}

void StereoTwistEstimator::submitPair(const CameraImage& match, const CameraImage& templ,
                                      int referenceRow, float leftOffset, float rightOffset)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running.load() || m_busy.load())
        return;
    // A pair the worker has not taken yet is overwritten, so it gets the newest one.
    m_match.copyFrom(match);
    m_template.copyFrom(templ);
    m_referenceRow = referenceRow;
    m_leftOffset = leftOffset;
    m_rightOffset = rightOffset;
    m_wake.notify_all();
}

// A NaN offset marks the slot as empty, so a pair submitted with one is not processed.
bool StereoTwistEstimator::pairReady() const
{
    return m_match.width > 0 && m_match.height > 0 && m_template.width > 0 &&
           m_template.height > 0 && !std::isnan(m_leftOffset) && !std::isnan(m_rightOffset);
}

void StereoTwistEstimator::clearPair()
{
    m_match = CameraImage();
    m_template = CameraImage();
    m_leftOffset = m_rightOffset = kNaN;
}

void StereoTwistEstimator::workerLoop()
{
    // The first report goes out without the lock, so the delegate may still stop the run.
    KV::TwistCompDelegate* delegate = nullptr;
    KV::TwistReport started;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_report.state = KV::TwistStarted;
        started = m_report;
        delegate = m_delegate;
    }
    if (delegate)
        delegate->handleReport(started);
    int processed = 0;
    while (m_running.load()) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait_for(lock, std::chrono::seconds(1),
                        [this] { return !m_running.load() || pairReady(); });
        const int32_t state = m_report.state;
        if (!m_running.load() || state == KV::TwistIdle || state == KV::TwistIterationLimit ||
            state == KV::TwistConverged || !pairReady())
            continue;
        m_busy.exchange(true);
        m_report.state = processPair() ? KV::TwistUpdated : KV::TwistSampled;
        // Two stable estimates in a row, from twelve measurements each, end the run after 24 pairs
        // at the earliest. Otherwise the default limit ends it at the 100th pair, and pairs
        // without a measurement count too. With -1 neither test is made.
        if (m_maxIterations != -1) {
            if (m_stableCount >= 2) {
                m_report.state = KV::TwistConverged;
            } else if (++processed >= m_maxIterations) {
                m_report.state = KV::TwistIterationLimit;
            }
        }
        if (m_delegate)
            m_delegate->handleReport(m_report);
        // Without this the same pair would satisfy pairReady again and be measured twice.
        clearPair();
        m_busy.exchange(false);
    }
}

bool StereoTwistEstimator::processPair()
{
    if (!usable(m_match) || !usable(m_template) || m_template.width > m_match.width ||
        m_template.height > m_match.height)
        return false; // no measurement: the ring does not advance
    const float row = matchRowSubpixel(m_match, m_template);
    m_ring[m_ringIndex] = row - float(m_referenceRow);
    if (++m_ringIndex < kRingSize)
        return false;
    m_ringIndex = 0;

    int n = 0;
    double sum = 0;
    for (float x : m_ring)
        if (isNormal(x)) {
            sum += x;
            ++n;
        }
    const double mean = n ? sum / n : std::nan("");
    double squares = 0;
    for (float x : m_ring)
        if (isNormal(x))
            squares += (x - mean) * (x - mean);
    const double deviation = n ? std::sqrt(squares / n) : 0;
    double estimate = mean;
    // Values two deviations or more from the mean are dropped. Eleven shifts of 1 and one of 13
    // have mean 2 and deviation about 3.3; 13 lies 11 away and goes, leaving 1. Fewer than three
    // inliers give no estimate.
    if (deviation > 0) {
        int inliers = 0;
        double inlierSum = 0;
        for (float& x : m_ring) {
            if (!isNormal(x))
                continue;
            if (std::fabs(x - mean) < 2 * deviation) {
                inlierSum += x;
                ++inliers;
            } else {
                x = kNaN;
            }
        }
        estimate = inliers < 3 ? std::nan("") : inlierSum / inliers;
    }
    float c = float(estimate);
    if (!isNormal(c))
        return false;
    // Estimates less than one row apart are blended: after 2.0, a new 2.4 becomes 0.85 · 2.0 +
    // 0.15 · 2.4 = 2.06. A larger jump replaces the old value at once.
    if (isNormal(m_smoothed) && std::fabs(c - m_smoothed) < 1.0f)
        c = float(kSmoothing * double(m_smoothed) + (1 - kSmoothing) * double(c));
    m_smoothed = c;

    if (std::fabs(c) <= kStableRows) {
        ++m_stableCount;
        // Offsets already reported stay as they are; only those still NaN are filled in.
        if (std::isnan(m_report.leftOffset))
            m_report.leftOffset = m_leftOffset;
        if (std::isnan(m_report.rightOffset))
            m_report.rightOffset = m_rightOffset;
        if (std::isnan(m_report.fractionalOffset))
            m_report.fractionalOffset = 0;
        return true;
    }
    m_stableCount = 0;
    // The cast cuts toward zero: c = 2.3 gives g = -2, and the remaining 0.3 becomes the
    // fractional offset.
    const int g = int(-c);
    const int L = int(m_leftOffset), R = int(m_rightOffset);
    int left = L, right = R;
    // Each branch changes left - right by g and, for input offsets of at least 0, keeps both from
    // going negative. With L = 1, R = 0 and g = -3 the left side can give up only one row, so left
    // becomes 0 and right 2: the difference goes from 1 to -2.
    if (g < 0) {
        if (float(g) + m_leftOffset >= 0) {
            left = L + g;
        } else {
            left = 0;
            right = R - L - g;
        }
    } else if (g > 0) {
        if (m_rightOffset - float(g) >= 0) {
            right = R - g;
        } else {
            right = 0;
            left = L + g - R;
        }
    }
    m_report.leftOffset = float(left);
    m_report.rightOffset = float(right);
    m_report.fractionalOffset = c + float(g);
    return true;
}

} // namespace bv
