/*
 * Points are drawn at random in the world and kept only when both views see them; each kept point
 * gives one keypoint per view, with descriptors a few bits apart. Distractors are then added to
 * each view, and both lists are shuffled separately before they fill the frames. One seeded
 * generator serves every draw, so adding, removing or moving a draw changes the rest of the scene.
 */
#include "two_view_scene.h"

// The bodies of the fixture in two_view_scene.h, compiled once. Each definition names its
// namespace, so that the files sharing a unity batch with this one meet no file-level names of it.

two_view_test::TwoViewScene::TwoViewScene(const TwoViewOptions& o)
{
    std::mt19937 random(o.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // View a sits at the world origin unrotated, so its camera coordinates equal world
    // coordinates.
    a = makeView(poseOf(0.0, 0.0, 0.0, 0.0));
    b = makeView(poseOf(-4.0, 0.4, 0.03, 0.08));
    struct Entry {
        bv::KeyPoint k;
        Descriptor d;
        int32_t truth;
    };
    std::vector<Entry> ea, eb;
    while (int32_t(points.size()) < o.pointCount) {
        const std::array<double, 3> x{-3.0 + 6.0 * unit(random), -2.2 + 4.4 * unit(random),
                                      3.0 + 6.0 * unit(random)};
        double u[2], v[2];
        bool visible = true;
        for (int view = 0; view < 2; ++view) {
            const Frame& f = view == 0 ? *a : *b;
            const BVVector3<double> c = f.inversePose * BVVector3<double>{x[0], x[1], x[2]};
            u[view] = kFocal * c.x / c.z + kWidth / 2.0;
            v[view] = kFocal * c.y / c.z + kHeight / 2.0;
            // The depth test also rejects points behind a camera, whose projection could still
            // land inside the image.
            visible = visible && c.z > 0.5 && u[view] > 1.0 && u[view] < kWidth - 1.0 &&
                      v[view] > 1.0 && v[view] < kHeight - 1.0;
        }
        if (!visible)
            continue;
        const int32_t id = int32_t(points.size());
        points.push_back(x);
        const bool odd = unit(random) < o.oddRotationShare;
        oddRotation.push_back(odd);
        const int32_t octave = std::uniform_int_distribution<int32_t>(0, o.maxOctave)(random);
        // Drawn even when orientations are fixed, so that the option leaves the later random
        // values unchanged.
        const float drawn = float(360.0 * unit(random));
        const float angle = o.randomOrientation ? drawn : kFixedAngle;
        float angleB = angle - o.rotation - (odd ? 180.0f : 0.0f);
        // The added 720 keeps fmod's argument positive: 10 − 30 − 180 = −200 becomes 520, then
        // 160.
        angleB = std::fmod(angleB + 720.0f, 360.0f);
        const Descriptor d = randomDescriptor(random);
        const int32_t flips = std::uniform_int_distribution<int32_t>(0, o.maxBitFlips)(random);
        ea.push_back({keypointAt(u[0], v[0], octave, angle), d, id});
        // flipBits picks distinct positions, so the pair's Hamming distance is exactly flips.
        eb.push_back({keypointAt(u[1], v[1], octave, angleB), flipBits(d, flips, random), id});
    }
    // The count is per view: the defaults give 300 distractors beside 1000 points in each.
    const size_t distractors = size_t(std::lround(o.distractorShare * o.pointCount));
    for (std::vector<Entry>* list : {&ea, &eb}) {
        const float fixed = list == &ea ? kFixedAngle
                                        : std::fmod(kFixedAngle - o.rotation + 720.0f, 360.0f);
        for (size_t i = 0; i < distractors; ++i) {
            const double u = 1.0 + (kWidth - 2.0) * unit(random);
            const double v = 1.0 + (kHeight - 2.0) * unit(random);
            const int32_t octave =
                std::uniform_int_distribution<int32_t>(0, o.maxOctave)(random);
            const float drawn = float(360.0 * unit(random));
            list->push_back({keypointAt(u, v, octave, o.randomOrientation ? drawn : fixed),
                             randomDescriptor(random), -1});
        }
    }
    std::shuffle(ea.begin(), ea.end(), random);
    std::shuffle(eb.begin(), eb.end(), random);
    for (int view = 0; view < 2; ++view) {
        Frame& f = view == 0 ? *a : *b;
        std::vector<int32_t>& truth = view == 0 ? truthA : truthB;
        // Keypoint, descriptor and truth are appended together, so one index addresses all three.
        for (const Entry& e : view == 0 ? ea : eb) {
            f.detectedKeypoints.keypoints.push_back(e.k);
            f.detectedKeypoints.descriptors.push_back(e.d);
            truth.push_back(e.truth);
        }
        buildGrid(f);
    }
    // Built last, once b's descriptors have their final order; a gets no such index.
    b->detectedKeypoints.buildDescriptorIndex(12, 20, 2, false);
}

