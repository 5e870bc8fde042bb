#pragma once

// libavcodec and libavutil, loaded the first time a colour video stream is coded. Debian's
// libavcodec brings about ninety codec libraries with it; a program that links Kelvora but never
// records or plays H.264 or H.265 colour should not load, relocate and initialise them at launch.
// The entry points keep their libavcodec names and types (checked against the headers) so that
// calls read as they would against the linked library.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <string>

#define KV_AVCODEC_ENTRY_POINTS(X)                                                                 \
    X(avcodec_alloc_context3)                                                                      \
    X(avcodec_find_decoder)                                                                        \
    X(avcodec_find_encoder_by_name)                                                                \
    X(avcodec_free_context)                                                                        \
    X(avcodec_open2)                                                                               \
    X(avcodec_receive_frame)                                                                       \
    X(avcodec_receive_packet)                                                                      \
    X(avcodec_send_frame)                                                                          \
    X(avcodec_send_packet)                                                                         \
    X(av_new_packet)                                                                               \
    X(av_packet_alloc)                                                                             \
    X(av_packet_free)                                                                              \
    X(av_packet_unref)

#define KV_AVUTIL_ENTRY_POINTS(X)                                                                  \
    X(av_frame_alloc)                                                                              \
    X(av_frame_free)                                                                               \
    X(av_frame_get_buffer)                                                                         \
    X(av_frame_make_writable)                                                                      \
    X(av_frame_unref)                                                                              \
    X(av_log_get_level)                                                                            \
    X(av_log_set_level)                                                                            \
    X(av_opt_set)

struct AvcodecLibrary {
#define KV_AV_DECLARE_ENTRY_POINT(name) decltype(&::name) name = nullptr;
    KV_AVCODEC_ENTRY_POINTS(KV_AV_DECLARE_ENTRY_POINT)
    KV_AVUTIL_ENTRY_POINTS(KV_AV_DECLARE_ENTRY_POINT)
#undef KV_AV_DECLARE_ENTRY_POINT
};

// The libraries with every entry point bound, loaded on the first call (by the names of the
// major versions the headers describe, whose structures the callers read); null, with the
// loader's reason in error, when they cannot be loaded. The same answer from then on.
const AvcodecLibrary* avcodecLibrary(std::string* error = nullptr);
