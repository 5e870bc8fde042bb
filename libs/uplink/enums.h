/*
 * Names the numbers that uplink messages carry: message kinds, channels, image formats, codecs and
 * the settings of a session setup. The enums share one pattern, an Invalid below the range and a
 * HowMany that closes it, so a received number can be tested with 0 <= value < HowMany and a table
 * can be sized by HowMany. Both ends of a connection must agree on the numbers, so a new name
 * belongs just before HowMany, where it shifts no other value.
 */
#pragma once

// The enumerations carried by uplink messages. Every value travels as a 32-bit number; -1 is the
// invalid value of each, and the valid values are 0 to the count minus one.

namespace uplink {

// Numbers after SessionSetup follow from position: KeepAlive is 2, Image 10, CameraFrame 11 and
// ColorCaptureFailure 14, which makes HowMany 15. A kind added at the end also moves the range
// that messageKindName has to cover.
enum MessageKind_Enum
{
    MessageKind_Invalid = -1,
    MessageKind_SessionSetup = 0,
    MessageKind_SessionSetupReply,
    MessageKind_KeepAlive,
    MessageKind_CustomCommand,
    MessageKind_VersionInfo,
    MessageKind_GyroscopeEvent,
    MessageKind_AccelerometerEvent,
    MessageKind_DeviceMotionEvent,
    MessageKind_CameraPose,
    MessageKind_Blob,
    MessageKind_Image,
    MessageKind_CameraFrame,
    MessageKind_MessageFragment,
    MessageKind_ColorCaptureRequest,
    MessageKind_ColorCaptureFailure,
    MessageKind_HowMany
};

// The kind's name without "MessageKind_" ("CameraFrame"), or "" outside 0..14.
const char* messageKindName(int kind);

// Image::archive sends this number ahead of the size and pixels, and ImageCodecs compares it with
// the input format of a codec before converting. The two Reserved names lie inside the valid
// range, so a range test accepts 3 and 5.
enum ImageFormat_Enum
{
    ImageFormat_Invalid = -1,
    ImageFormat_Empty = 0,
    ImageFormat_Shifts = 1,           // 16-bit depth samples holding 11-bit shift values
    ImageFormat_CompressedShifts = 2, // the depth codec's output
    ImageFormat_Reserved3 = 3,
    ImageFormat_RGB = 4,              // 8-bit red, green, blue, rows without padding
    ImageFormat_Reserved5 = 5,
    ImageFormat_JPEG = 6,
    ImageFormat_Unsupported = 7,      // compressed with a codec this program lacks
    ImageFormat_HowMany
};

enum ChannelId_Enum
{
    ChannelId_Invalid = -1,
    ChannelId_System = 0,
    ChannelId_Control,
    ChannelId_Data,
    ChannelId_Motion,
    ChannelId_Camera,
    ChannelId_Feedback,
    ChannelId_CameraFragments,
    ChannelId_FeedbackFragments,
    ChannelId_HowMany
};

// The actions run from 0 to 18. A name inserted before SetDepthMode, for example, would move that
// one from 11 to 12 and shift all that follow it.
enum SessionSetupActionKind_Enum
{
    SessionSetupActionKind_Invalid = -1,
    SessionSetupActionKind_SetMotionChannelSettings = 0,
    SessionSetupActionKind_SetMotionMode,
    SessionSetupActionKind_SetMotionRate,
    SessionSetupActionKind_SetCameraChannelSettings,
    SessionSetupActionKind_SetColorMode,
    SessionSetupActionKind_SetColorUndistortionMode,
    SessionSetupActionKind_SetColorCameraCaptureMode,
    SessionSetupActionKind_SetColorSendingSporadicity,
    SessionSetupActionKind_SetColorCameraCodec,
    SessionSetupActionKind_SetColorCameraExposureMode,
    SessionSetupActionKind_SetColorCameraWhiteBalanceMode,
    SessionSetupActionKind_SetDepthMode,
    SessionSetupActionKind_SetDepthCameraCodec,
    SessionSetupActionKind_SetRegistrationMode,
    SessionSetupActionKind_SetFrameSyncMode,
    SessionSetupActionKind_SetInfraredMode,
    SessionSetupActionKind_SetCameraFrameTransmissionMode,
    SessionSetupActionKind_SetFeedbackChannelSettings,
    SessionSetupActionKind_SetColorFeedbackCodec,
    SessionSetupActionKind_HowMany
};

// Just the range is given: 0 to 3 are valid but have no names here. The other enums written on one
// line work alike, so a HowMany of 3 allows 0 to 2.
enum DepthMode_Enum { DepthMode_Invalid = -1, DepthMode_HowMany = 4 };
enum DroppingMode_Enum
{
    DroppingMode_Invalid = -1,
    DroppingMode_NoDropping = 0,
    DroppingMode_OneAndOnlyOne = 1,
    DroppingMode_RandomDrop = 2,
    DroppingMode_DropOldest = 3,
    DroppingMode_HowMany
};
enum MagneticFieldAccuracy_Enum { MagneticFieldAccuracy_Invalid = -1, MagneticFieldAccuracy_HowMany = 4 };
enum ColorMode_Enum
{
    ColorMode_Invalid = -1,
    ColorMode_None = 0,
    ColorMode_Normal = 1,
    ColorMode_HighResolution = 2,
    ColorMode_HowMany
};
enum InfraredMode_Enum { InfraredMode_Invalid = -1, InfraredMode_HowMany = 3 };
enum RegistrationMode_Enum { RegistrationMode_Invalid = -1, RegistrationMode_HowMany = 3 };
enum FrameSyncMode_Enum { FrameSyncMode_Invalid = -1, FrameSyncMode_HowMany = 3 };
// The value 1 has no name but lies below HowMany, so it passes a range test; code that switches on
// the mode must expect it.
enum ColorCameraExposureMode_Enum
{
    ColorCameraExposureMode_Invalid = -1,
    ColorCameraExposureMode_Locked = 0,
    ColorCameraExposureMode_ContinuousAuto = 2,
    ColorCameraExposureMode_HowMany = 3
};
enum ColorCameraWhiteBalanceMode_Enum
{
    ColorCameraWhiteBalanceMode_Invalid = -1,
    ColorCameraWhiteBalanceMode_Locked = 0,
    ColorCameraWhiteBalanceMode_ContinuousAuto = 2,
    ColorCameraWhiteBalanceMode_HowMany = 3
};
// Valid ids index the entries of ImageCodecs, whose constructor fills one entry for each, so a new
// id needs an entry there too.
enum ImageCodecId_Enum
{
    ImageCodecId_Invalid = -1,
    ImageCodecId_Depth = 0,
    ImageCodecId_JPEG = 1,
    ImageCodecId_None = 2,
    ImageCodecId_HowMany
};
enum ColorCameraCaptureMode_Enum
{
    ColorCameraCaptureMode_Invalid = -1,
    ColorCameraCaptureMode_Continuous = 0,
    ColorCameraCaptureMode_Sporadic = 1,
    ColorCameraCaptureMode_OnDemand = 2,
    ColorCameraCaptureMode_HowMany
};
enum MotionMode_Enum { MotionMode_Invalid = -1, MotionMode_HowMany = 2 };
enum ColorUndistortionMode_Enum { ColorUndistortionMode_Invalid = -1, ColorUndistortionMode_HowMany = 2 };
enum CameraFrameTransmissionMode_Enum
{
    CameraFrameTransmissionMode_Invalid = -1,
    CameraFrameTransmissionMode_HowMany = 2
};
enum SessionSetupStatus_Enum
{
    SessionSetupStatus_Invalid = -1,
    SessionSetupStatus_Success = 0,
    SessionSetupStatus_Failure = 1,
    SessionSetupStatus_HowMany
};

} // namespace uplink
