// Decoding one source into a JPEG: libvips for pictures, libffmpegthumbnailer for videos.
#pragma once

#include "server/thumbnails/thumbnail_protocol.h"

#include <string>

namespace http {
namespace server2 {

// Starts libvips for one decoding at a time, with only the loaders of the
// picture kinds we serve (no untrusted loaders, no caching). Once per process.
bool start_picture_maker(const char* program);

// Makes a JPEG of the source open at `fd` that fits within `side` x `side`
// pixels: upright, never enlarged, sRGB or grey, alpha flattened onto white,
// no metadata. True with the JPEG in `out`; false with a short reason in it.
bool make_picture(int fd, source_kind source, unsigned side, std::string& out);

} // namespace server2
} // namespace http
