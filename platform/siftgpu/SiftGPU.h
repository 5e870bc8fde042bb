#pragma once

// SiftGPU: the SIFT kit that the "GPUSIFT" feature detector drives. It is set up from a list of
// command-line style arguments, checks that it can run, runs on one 8-bit grey image at a time and
// hands out the keypoints and descriptors of the last run. This platform has no GPU kit, so the
// work is done on the CPU with OpenCV's SIFT; the "context" calls only check that the kit was
// set up.

#include <vector>

class SiftGPU
{
public:
    // One keypoint: position in input pixels, scale (Gaussian sigma in input pixels) and
    // orientation in radians.
    struct SiftKeypoint
    {
        float x = 0;
        float y = 0;
        float s = 0;
        float o = 0;
    };

    static constexpr int kDescriptorSize = 128;

    SiftGPU();
    ~SiftGPU();

    SiftGPU(const SiftGPU&) = delete;
    SiftGPU& operator=(const SiftGPU&) = delete;

    // Reads the options: "-fo N" first octave (-1 doubles the image first, the default; 0 works at
    // the input size; larger values halve it N times), "-v N" verbosity (0: silent). Unknown
    // options and options without their value are ignored.
    void ParseParam(int argc, const char* const* argv);

    // Sets up the kit's context; 1 on success, 0 when it cannot run.
    int CreateContextGL();
    // 1 when the context is usable.
    int VerifyContextGL();
    // 1 when every feature of the kit is available.
    int IsFullSupported();

    // Detects and describes the features of an 8-bit grey image of width x height pixels, rows
    // contiguous. 1 on success, 0 for an empty or invalid image (no features then).
    int RunSIFT(int width, int height, const unsigned char* gray);

    // Number of features of the last run.
    int GetFeatureNum() const;
    // Copies the last run's keypoints and descriptors (kDescriptorSize floats per feature, unit
    // L2 norm) into arrays the caller sized with GetFeatureNum; either may be null.
    void GetFeatureVector(SiftKeypoint* keys, float* descriptors) const;

    int firstOctave() const { return m_firstOctave; }
    int verbosity() const { return m_verbosity; }

private:
    int m_firstOctave = -1;
    int m_verbosity = 1;
    bool m_context = false;
    std::vector<SiftKeypoint> m_keys;
    std::vector<float> m_descriptors;
};
