#pragma once

// 3 × 3 Sobel gradients of an 8-bit grey image for photometric alignment. Interior pixels get
// gx = right column − left column and gy = bottom row − top row (weights 1, 2, 1), unscaled, in
// −1020 … 1020; the first and last rows and columns stay 0. Rows are done eight pixels at a time
// in 16-bit lanes (SSE2); images narrower than 10 pixels take the scalar path.

class CameraImage;
class PixelImage;

// gx and gy: W × H signed 16-bit values each (resized only when their size differs).
void sobelGradients(const CameraImage& source, PixelImage& gx, PixelImage& gy);
// target: W × H pixels of gx then gy, signed 16-bit each.
void sobelGradientsInterleaved(const CameraImage& source, PixelImage& target);

// The same results with the block path off: the scalar references of the block paths.
void sobelGradientsScalar(const CameraImage& source, PixelImage& gx, PixelImage& gy);
void sobelGradientsInterleavedScalar(const CameraImage& source, PixelImage& target);
