/*
 * Produces complete RGB-D frames in two ways. Rendered frames go from a synthetic sensor through
 * the RGB-D processor matching its grabber type, while plane frames have every image filled with
 * constants and skip the processor. The textured room serves as input for the first way.
 */
#include "ProcessedFrames.h"

#include <ntk/camera/rgbd_processor.h>
#include <ntk/camera/sensor_rgbd_processors.h>

namespace testsupport {

SyntheticScene featureRichScene()
{
    // Surfaces sit a third of a tile off the checker grid: a surface on a grid plane would mix
    // both colours at random.
    const double tile = 0.25;
    // The floor would otherwise sit at exactly six tiles, on a grid plane; the shift of about
    // 0.083 puts it at -1.583, inside a tile.
    const double off = tile / 3;
    SyntheticScene scene;
    // Each of the six planes has its normal pointing into the room.
    scene.addPlane({0, -1.5 - off, 0}, Eigen::Vector3d::UnitY(), Material::checker({90, 120, 160}, {40, 60, 90}, tile));
    scene.addPlane({0, 1.5 + off, 0}, -Eigen::Vector3d::UnitY(), Material::plain({235, 235, 235}));
    scene.addPlane({-2 - off, 0, 0}, Eigen::Vector3d::UnitX(), Material::checker({60, 170, 60}, {30, 90, 30}, tile));
    scene.addPlane({2 + off, 0, 0}, -Eigen::Vector3d::UnitX(), Material::checker({170, 60, 60}, {90, 30, 30}, tile));
    scene.addPlane({0, 0, -2 - off}, Eigen::Vector3d::UnitZ(), Material::checker({60, 60, 190}, {200, 200, 200}, tile));
    scene.addPlane({0, 0, 2 + off}, -Eigen::Vector3d::UnitZ(), Material::checker({0, 160, 200}, {0, 80, 100}, tile));
    // The box's lower face lies in the shifted floor plane.
    scene.addBox({-0.9 + off / 2, -1.5 - off, -1.2 + off / 2}, {-0.3 + off / 2, -0.8 + off / 2, -0.6 + off / 2},
                 Material::checker({30, 30, 220}, {220, 220, 30}, 0.1));
    // The centre is one radius above the shifted floor, so the sphere just touches it; moving the
    // floor means moving both objects.
    scene.addSphere({0.6, -1.1 - off, -1.0}, 0.4, Material::checker({200, 100, 240}, {40, 20, 60}, 0.15));
    return scene;
}

ntk::RGBDImage renderProcessedFrame(const SyntheticScene& scene, const SyntheticCamera& camera,
                                    const SyntheticSensor& sensor,
                                    const ntk::Ptr<ntk::RGBDCalibration>& calibration, int timestamp,
                                    int extraProcessorFlags, const RenderOptions& options)
{
    ntk::RGBDImage frame = sensor.capture(scene, camera, calibration, timestamp, options);
    ntk::RGBDProcessorParams params;
    params.grabberType = sensor.grabberType;
    // A new processor is made for each frame, so flags set for one call do not carry over to the
    // next.
    std::unique_ptr<ntk::RGBDProcessor> processor = ntk::createRGBDProcessor(params);
    // The extra flags are added to the processor's own and cannot switch any of those off.
    processor->setProcessorFlags(processor->processorFlags() | extraProcessorFlags);
    processor->processImage(frame);
    return frame;
}

ntk::RGBDImage planeFrame(const CameraIntrinsics& intrinsics, float depth, const cv::Vec3b& bgr, int timestamp)
{
    SyntheticSensor sensor;
    // Colour and depth share the same intrinsics, which is why one constant image can serve as
    // both rgb and mappedRgb below.
    sensor.depthIntrinsics = intrinsics;
    sensor.colorIntrinsics = intrinsics;
    sensor.serial = "PLANE";
    ntk::RGBDImage frame;
    const cv::Size size(intrinsics.width, intrinsics.height);
    frame.depthRef() = cv::Mat1f(size, depth);
    // Every pixel is marked valid whatever `depth` is, so callers should pass a positive depth.
    frame.depthMaskRef() = cv::Mat1b(size, uchar(255));
    // The camera looks along -z, so a surface facing it has its normal along +z.
    frame.normalRef() = cv::Mat3f(size, cv::Vec3f(0, 0, 1));
    frame.rgbRef() = cv::Mat3b(size, bgr);
    frame.mappedRgbRef() = cv::Mat3b(size, bgr);
    frame.setCalibration(sensor.makeCalibration());
    frame.infoRef().serial = sensor.serial;
    frame.infoRef().grabberType = sensor.grabberType;
    frame.infoRef().timestamp = timestamp;
    return frame;
}

} // namespace testsupport
