#pragma once

// Choices of the shared-memory forms of colour and depth frames.

namespace KV {

// Which image a colour block carries: 0 the frame's own; 1 the same plus the camera's
// rectification data; 2 the rectified image A (else B, else the frame's own); 3 and above the
// rectified image B (else the frame's own). Depth blocks ignore it.
enum RequestedImage : int { OwnImage = 0, OwnImageWithRectification = 1, RectifiedImageA = 2, RectifiedImageB = 3 };

// How a colour block is read: 0 copies the pixels; any other value lends them (the frame's luma
// refers to the block, which must stay mapped and unchanged while the frame is used). Depth
// blocks are always copied.
enum Ownership : int { CopyPixels = 0, BorrowPixels = 1 };

} // namespace KV
