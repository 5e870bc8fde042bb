#include "opencv_image_codecs.h"

#include <ntk/utils/debug.h>

#include <opencv2/imgcodecs.hpp>

#include <dlfcn.h>

#include <type_traits>

// The symbol names below are those of the C++11 string ABI.
#if !_GLIBCXX_USE_CXX11_ABI
#error "the codec entry points are looked up under their C++11-ABI names"
#endif

namespace ntk {

namespace opencv_codecs_loading {

// The entry points' types, taken from the declarations in unevaluated operands: checked by the
// compiler against the headers, without a reference that would make the linker need the library.
using EncodeFunction = bool (*)(const cv::String&, cv::InputArray, std::vector<uchar>&, const std::vector<int>&);
using DecodeFunction = cv::Mat (*)(cv::InputArray, int);
using WriteFunction = bool (*)(const cv::String&, cv::InputArray, const std::vector<int>&);
static_assert(std::is_same_v<decltype(&cv::imencode), EncodeFunction>);
static_assert(std::is_same_v<decltype(static_cast<DecodeFunction>(&cv::imdecode)), DecodeFunction>);
static_assert(std::is_same_v<decltype(&cv::imwrite), WriteFunction>);

// Their symbol names in the library (the C++ ABI of the toolchain and OpenCV version above).
const char* const kEncodeSymbol = "_ZN2cv8imencodeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_"
                                  "11_InputArrayERSt6vectorIhSaIhEERKSB_IiSaIiEE";
const char* const kDecodeSymbol = "_ZN2cv8imdecodeERKNS_11_InputArrayEi";
const char* const kWriteSymbol = "_ZN2cv7imwriteERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_"
                                 "11_InputArrayERKSt6vectorIiSaIiEE";

struct CodecLibrary
{
    EncodeFunction encode = nullptr;
    DecodeFunction decode = nullptr;
    WriteFunction write = nullptr;
    std::string error; // empty once loaded
};

template <typename Function>
bool bind(void* library, const char* symbol, Function& function, std::string& error)
{
    function = reinterpret_cast<Function>(dlsym(library, symbol));
    if (!function)
        error = std::string(NTK_OPENCV_IMGCODECS_LIBRARY ": no entry point ") + symbol;
    return function != nullptr;
}

CodecLibrary loadLibrary()
{
    CodecLibrary codecs;
    // Kept local: its symbols stay out of the program's global scope, whose every later lookup
    // (each plug-in's relocation) would otherwise walk its whole tree of dependencies too.
    void* library = dlopen(NTK_OPENCV_IMGCODECS_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!library) {
        const char* reason = dlerror();
        codecs.error = reason ? reason : "cannot load " NTK_OPENCV_IMGCODECS_LIBRARY;
    } else if (!bind(library, kEncodeSymbol, codecs.encode, codecs.error)
               || !bind(library, kDecodeSymbol, codecs.decode, codecs.error)
               || !bind(library, kWriteSymbol, codecs.write, codecs.error)) {
        codecs.encode = nullptr;
        codecs.decode = nullptr;
        codecs.write = nullptr;
    }
    if (!codecs.error.empty())
        ntk_log_error("Image codecs unavailable: %s", codecs.error.c_str());
    return codecs;
}

const CodecLibrary& codecLibrary()
{
    static const CodecLibrary codecs = loadLibrary(); // thread-safe, once
    return codecs;
}

} // namespace opencv_codecs_loading

using opencv_codecs_loading::codecLibrary;
using opencv_codecs_loading::CodecLibrary;

bool loadImageCodecs(std::string* error)
{
    const CodecLibrary& codecs = codecLibrary();
    if (error)
        *error = codecs.error;
    return codecs.error.empty();
}

bool imencode(const std::string& extension, cv::InputArray image, std::vector<uchar>& encoded,
              const std::vector<int>& params)
{
    const CodecLibrary& codecs = codecLibrary();
    return codecs.encode && codecs.encode(extension, image, encoded, params);
}

cv::Mat imdecode(cv::InputArray encoded, int flags)
{
    const CodecLibrary& codecs = codecLibrary();
    return codecs.decode ? codecs.decode(encoded, flags) : cv::Mat();
}

bool imwrite(const std::string& path, cv::InputArray image, const std::vector<int>& params)
{
    const CodecLibrary& codecs = codecLibrary();
    return codecs.write && codecs.write(path, image, params);
}

} // namespace ntk
