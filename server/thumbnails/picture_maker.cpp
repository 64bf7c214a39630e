// Decoding one source into a JPEG: libvips for pictures, libffmpegthumbnailer for videos.
#include "server/thumbnails/picture_maker.h"

#include <libffmpegthumbnailer/videothumbnailer.h>
#include <vips/vips.h>

#include <cstring>
#include <exception>
#include <memory>
#include <vector>

namespace http {
namespace server2 {

namespace {

struct unref_object {
  void operator()(void* object) const {
    if (object)
      g_object_unref(object);
  }
};
using image_ptr = std::unique_ptr<VipsImage, unref_object>;
using source_ptr = std::unique_ptr<VipsSource, unref_object>;

// The loaders of the kinds we serve; anything else libvips could read (PDF,
// SVG, CSV, FITS ...) is not a picture here.
// (Type names, as vips_foreign_find_load_source() answers.)
const char* const kLoaders[] = {"VipsForeignLoadJpegSource",  "VipsForeignLoadPngSource",
                                "VipsForeignLoadSpngSource",  "VipsForeignLoadNsgifSource",
                                "VipsForeignLoadGifSource",   "VipsForeignLoadWebpSource",
                                "VipsForeignLoadTiffSource",  "VipsForeignLoadHeifSource"};

bool allowed_loader(const char* name) {
  for (const char* loader : kLoaders) {
    if (std::strcmp(name, loader) == 0)
      return true;
  }
  return false;
}

bool refuse(std::string& out, const char* why) {
  vips_error_clear();
  out = why;
  return false;
}

// libvips 8.14 hands 10- and 12-bit HEIF pictures over as 16-bit ones with
// the values left small, which shows them nearly black: stretched here when
// every value still fits in `bits`.
bool widen_high_bit_depth(image_ptr& image, int bits, std::string& out) {
  if (bits <= 8 || bits >= 16 || vips_image_get_format(image.get()) != VIPS_FORMAT_USHORT)
    return true;
  double most = 0;
  if (vips_max(image.get(), &most, nullptr) != 0)
    return refuse(out, "damaged");
  if (most >= static_cast<double>(1 << bits))
    return true;
  VipsImage* stretched = nullptr;
  VipsImage* cast = nullptr;
  if (vips_linear1(image.get(), &stretched, static_cast<double>(1 << (16 - bits)), 0.0, nullptr) != 0)
    return refuse(out, "damaged");
  image_ptr owned(stretched);
  if (vips_cast_ushort(stretched, &cast, nullptr) != 0)
    return refuse(out, "damaged");
  image.reset(cast);
  return true;
}

// Upright 8-bit sRGB or grey without alpha, as a JPEG without metadata.
bool encode(image_ptr image, unsigned side, int bits, std::string& out) {
  if (!widen_high_bit_depth(image, bits, out))
    return false;
  const int colours = vips_image_get_bands(image.get()) - (vips_image_hasalpha(image.get()) ? 1 : 0);
  const VipsInterpretation wanted = colours == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  if (vips_image_guess_interpretation(image.get()) != wanted ||
      vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    VipsImage* converted = nullptr;
    if (vips_colourspace(image.get(), &converted, wanted, nullptr) != 0)
      return refuse(out, "damaged");
    image.reset(converted);
  }
  if (vips_image_hasalpha(image.get())) {
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    VipsImage* flat = nullptr;
    const int failed = vips_flatten(image.get(), &flat, "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (failed != 0)
      return refuse(out, "damaged");
    image.reset(flat);
  }
  if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    VipsImage* cast = nullptr;
    if (vips_cast_uchar(image.get(), &cast, nullptr) != 0)
      return refuse(out, "damaged");
    image.reset(cast);
  }
  void* bytes = nullptr;
  std::size_t length = 0;
  // Small tiles are looked at briefly; a preview is looked at closely.
  const int quality = side <= thumb_side ? 80 : 85;
  if (vips_jpegsave_buffer(image.get(), &bytes, &length, "Q", quality, "strip", TRUE,
                           "optimize_coding", TRUE, nullptr) != 0)
    return refuse(out, "damaged");
  out.assign(static_cast<const char*>(bytes), length);
  g_free(bytes);
  return true;
}

bool make_from_picture(int fd, unsigned side, std::string& out) {
  source_ptr source(vips_source_new_from_descriptor(fd));
  if (!source)
    return refuse(out, "unreadable");
  const char* loader = vips_foreign_find_load_source(source.get());
  if (!loader || !allowed_loader(loader))
    return refuse(out, "unknown");
  int bits = 8;
  bool has_profile = false;
  {
    // Only the header is read here: a bomb is refused before any decoding.
    image_ptr header(vips_image_new_from_source(source.get(), "", nullptr));
    if (!header)
      return refuse(out, "damaged");
    const auto pixels = static_cast<std::uint64_t>(vips_image_get_width(header.get())) *
                        static_cast<std::uint64_t>(vips_image_get_height(header.get()));
    if (pixels > most_pixels)
      return refuse(out, "too-large");
    if (vips_image_get_typeof(header.get(), "heif-bitdepth") != 0 &&
        vips_image_get_int(header.get(), "heif-bitdepth", &bits) != 0)
      bits = 8;
    has_profile = vips_image_get_typeof(header.get(), VIPS_META_ICC_NAME) != 0;
  }
  VipsImage* shrunk = nullptr;
  // A picture with a colour profile is converted from it to sRGB (the
  // thumbnail keeps no profile); one without is sRGB already, and CMYK ones
  // are converted through libvips' own CMYK profile either way.
  const int failed =
      has_profile ? vips_thumbnail_source(source.get(), &shrunk, static_cast<int>(side), "height",
                                          static_cast<int>(side), "size", VIPS_SIZE_DOWN,
                                          "export_profile", "srgb", nullptr)
                  : vips_thumbnail_source(source.get(), &shrunk, static_cast<int>(side), "height",
                                          static_cast<int>(side), "size", VIPS_SIZE_DOWN, nullptr);
  if (failed != 0)
    return refuse(out, "damaged");
  return encode(image_ptr(shrunk), side, bits, out);
}

bool make_from_video(int fd, unsigned side, std::string& out) {
  std::vector<std::uint8_t> rgb;
  ffmpegthumbnailer::VideoFrameInfo frame;
  try {
    // Size 0 keeps the decoded frame's size; libvips shrinks it below, so a
    // small video is never enlarged. Smart selection skips black frames.
    ffmpegthumbnailer::VideoThumbnailer thumbnailer(0, false, true, 8, true);
    thumbnailer.setSeekPercentage(10);
    frame = thumbnailer.generateThumbnail("/proc/self/fd/" + std::to_string(fd), Rgb, rgb);
  } catch (const std::exception&) {
    return refuse(out, "damaged");
  }
  if (frame.width <= 0 || frame.height <= 0 ||
      rgb.size() < static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height) * 3)
    return refuse(out, "damaged");
  image_ptr image(vips_image_new_from_memory(rgb.data(), rgb.size(), frame.width, frame.height, 3,
                                             VIPS_FORMAT_UCHAR));
  if (!image)
    return refuse(out, "damaged");
  VipsImage* shrunk = nullptr;
  if (vips_thumbnail_image(image.get(), &shrunk, static_cast<int>(side), "height",
                           static_cast<int>(side), "size", VIPS_SIZE_DOWN, nullptr) != 0)
    return refuse(out, "damaged");
  return encode(image_ptr(shrunk), side, 8, out);
}

} // namespace

bool start_picture_maker(const char* program) {
  if (VIPS_INIT(program) != 0)
    return false;
  // A damaged picture is answered as refused; its decoder's warnings would
  // only fill the server's log.
  g_log_set_default_handler([](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  // One process per core decodes one picture at a time.
  vips_concurrency_set(1);
  vips_cache_set_max(0);
  vips_block_untrusted_set(TRUE);
  return true;
}

bool make_picture(int fd, source_kind source, unsigned side, std::string& out) {
  out.clear();
  if (source == source_kind::video)
    return make_from_video(fd, side, out);
  return make_from_picture(fd, side, out);
}

} // namespace server2
} // namespace http
