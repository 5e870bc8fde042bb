#pragma once

// Debug image files and conversions on the library's image types: reading PNG files into
// 16-bit and RGBA images, decoding encoded grey images, writing RGBA PNG files, encoding grey PNGs
// into memory, plain-text PGM files and the grey-to-RGBA conversion that debug views use before
// they show a grey result. The PNG writers of the frames (depth, 16-bit, grey and RGB images) are
// in PngFiles.h.
//
// Every reader checks the decoded block against width × height × bytes per pixel before the
// image takes it over, and leaves the image as it was when anything fails. Nothing throws.

#include "base/ByteBuffer.h"

#include <cstdint>
#include <string>

class CameraImage;
class PixelImage;

// Reads a PNG file (any PNG: colour and 8-bit files are converted) as 16-bit grey samples. The
// image takes the samples over with the file's width and height, stride two bytes times the width;
// its format word is kept. False, with the image unchanged, when the file cannot be read or
// decoded.
bool readGray16ImageFile(const std::string& path, PixelImage& image);

// Reads an image file (PNG, JPEG or BMP) as RGBA pixels (red first). The image takes the pixels
// over, stride four times the width, with its metadata reset. False, with the image unchanged,
// when the file cannot be read or decoded.
bool readRgbaImageFile(const std::string& path, CameraImage& image);

// Decodes an encoded image held in memory into 8-bit grey: pixels with equal red, green and blue
// give that value exactly, others 0.299 R + 0.587 G + 0.114 B truncated. The image takes the
// pixels over (CameraImage::adoptGrayPixels). False, with the image unchanged, when the bytes do
// not decode.
bool decodeGrayImage(const uint8_t* data, uint64_t size, CameraImage& image);

// Writes an RGBA image as a four-channel PNG file. False when the image does not hold its rows, or
// encoding or writing fails.
bool saveRgbaPng(const CameraImage& image, const std::string& path);

// Encodes an 8-bit grey image as a one-channel 8-bit PNG into output. False, with output empty,
// when the image does not hold its rows or encoding fails.
bool encodeGrayImagePng(ByteBuffer& output, const CameraImage& image);

// Writes an 8-bit image as a plain-text PGM file: "P2", the width and height, "255", then one line
// per row with every value in decimal followed by one space. True only when the file was opened,
// written and closed without error (a full disk is reported, also when only the close notices).
bool writePgmFile(const std::string& path, const PixelImage& image);

// Writes the RGBA form of an 8-bit grey image into rgba: each grey value g becomes (g, g, g, 255)
// and the metadata is copied. An output of the same size that holds four bytes a pixel keeps its
// pixel block; any other output is reallocated. False, with rgba unchanged, when grey does not hold
// its rows.
bool convertGrayToRgba(const CameraImage& grey, CameraImage& rgba);
