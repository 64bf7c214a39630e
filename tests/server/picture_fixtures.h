// Real pictures and videos made for the thumbnail tests (ImageMagick, heif-enc, ffmpeg), and JPEG checks.
#pragma once

#include "run_program.h"

#include <zlib.h>

#include <boost/filesystem.hpp>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fendrel_test {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// An EXIF block that says "rotate 90° clockwise to show" (orientation 6) and
// carries a GPS latitude, put right after the JPEG's SOI marker.
inline std::string with_exif_orientation_and_gps(const std::string& jpeg) {
  auto u16 = [](std::uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; };
  auto u32 = [](std::uint32_t v) {
    return std::string{char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)};
  };
  std::string ifd0 = u16(2) + u16(0x0112) + u16(3) + u32(1) + u16(6) + u16(0) + u16(0x8825) + u16(4) +
                     u32(1) + u32(8 + 2 + 2 * 12 + 4) + u32(0);
  std::string gps = u16(1) + u16(1) + u16(2) + u32(2) + std::string("N\0\0\0", 4) + u32(0);
  const std::string tiff = std::string("II*\0", 4) + u32(8) + ifd0 + gps;
  const std::string app1 = std::string("Exif\0\0", 6) + tiff;
  const std::size_t length = app1.size() + 2;
  const std::string segment = std::string("\xff\xe1", 2) + char(length >> 8) + char(length & 0xff) + app1;
  return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

// A PNG that declares width x height grey pixels, all zero, compressed (a
// 40000 x 40000 bomb is a few kilobytes, a 16000 x 16000 one about 250 KB).
// With `all_rows` false only one row of data follows the header.
inline void write_zero_png(const std::string& path, std::uint32_t width, std::uint32_t height,
                           bool all_rows) {
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
  };
  auto chunk = [&](const char* type, const std::string& data) {
    std::string body = std::string(type, 4) + data;
    const auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
  };
  const std::string header = be32(width) + be32(height) + std::string("\x08\x00\x00\x00\x00", 5);
  z_stream z{};
  deflateInit(&z, 9);
  const std::string row(width + 1, '\0');
  std::string data;
  std::vector<unsigned char> out(1 << 16);
  const std::uint32_t rows = all_rows ? height : 1;
  for (std::uint32_t r = 0; r <= rows; ++r) {
    const bool last = r == rows;
    z.next_in = last ? nullptr : reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      data.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  write_bytes(path, std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", data) +
                        chunk("IEND", ""));
}

// One source of the fixture folder and what its picture must look like.
struct picture_source {
  const char* name;
  int width;  // as shown (upright)
  int height;
  // Where a pixel of a known colour lies, as fractions of the picture, and
  // that colour; a negative x skips the check.
  double x, y;
  int red, green, blue;
};

// Every source kind, made once per test program into `folder`.
inline const std::vector<picture_source>& picture_sources() {
  static const std::vector<picture_source> sources = {
      // Stored 1200x800, left half red; EXIF orientation 6 shows it 800x1200, red on top.
      {"photo.jpg", 800, 1200, 0.5, 0.1, 255, 0, 0},
      {"alpha16.png", 600, 400, 0.02, 0.02, 255, 255, 255}, // transparent corner onto white
      {"cmyk.jpg", 500, 500, 0.5, 0.5, 255, 0, 0},
      {"grey.png", 300, 300, 0.5, 0.02, 255, 255, 255},
      {"anim.gif", 100, 80, 0.5, 0.5, 255, 0, 0}, // first frame red, second blue
      {"pic.webp", 640, 480, 0.5, 0.5, 0, 128, 0},
      {"tall.tif", 400, 3000, 0.5, 0.5, 255, 255, 0},
      {"pic.heic", 800, 600, 0.5, 0.5, 255, 0, 0},
      {"clip.mp4", 640, 360, -1, 0, 0, 0, 0},
      {"clip.mov", 480, 270, -1, 0, 0, 0, 0},
      {"clip.avi", 320, 240, -1, 0, 0, 0, 0},
      {"clip.webm", 320, 240, -1, 0, 0, 0, 0},
      // Black for its first second, then bright colour bars.
      {"black-start.mkv", 320, 240, 0.1, 0.5, -1, -1, -1},
  };
  return sources;
}

// Makes the fixture folder; an empty string when it is all there.
inline std::string make_picture_sources(const std::string& folder) {
  namespace fs = boost::filesystem;
  fs::create_directories(folder);
  auto at = [&](const char* name) { return (fs::path(folder) / name).string(); };
  const std::vector<std::vector<std::string>> commands = {
      {"convert", "-size", "1200x800", "xc:blue", "-fill", "red", "-draw", "rectangle 0,0 599,799",
       "-comment", "a private comment", at("photo-plain.jpg")},
      {"convert", "-size", "600x400", "xc:none", "-fill", "red", "-draw", "circle 300,200 300,300",
       "-depth", "16", "PNG64:" + at("alpha16.png")},
      {"convert", "-size", "500x500", "xc:red", "-colorspace", "CMYK", at("cmyk.jpg")},
      {"convert", "-size", "300x300", "gradient:white-black", "-colorspace", "Gray", at("grey.png")},
      {"convert", "-size", "100x80", "xc:red", "xc:blue", "-loop", "0", at("anim.gif")},
      {"convert", "-size", "640x480", "xc:#008000", at("pic.webp")},
      {"convert", "-size", "400x3000", "xc:yellow", at("tall.tif")},
      // Truecolour: heif-enc misreads a palette PNG.
      {"convert", "-size", "800x600", "xc:red", "PNG24:" + at("heic-source.png")},
      {"heif-enc", "-q", "90", "-o", at("pic.heic"), at("heic-source.png")},
      {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=10",
       "-t", "3", "-pix_fmt", "yuv420p", at("clip.mp4")},
      {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=480x270:rate=10",
       "-t", "3", "-pix_fmt", "yuv420p", at("clip.mov")},
      {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
       "-t", "3", "-c:v", "mpeg4", at("clip.avi")},
      {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
       "-t", "3", "-c:v", "libvpx", "-b:v", "300k", at("clip.webm")},
      {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "color=black:size=320x240:rate=10:d=1[b];smptebars=size=320x240:rate=10:d=9[t];"
       "[b][t]concat=n=2:v=1:a=0",
       "-pix_fmt", "yuv420p", at("black-start.mkv")},
  };
  for (const auto& command : commands) {
    if (run_program(command).status != 0)
      return "failed: " + command[0] + " ... " + command.back();
  }
  write_bytes(at("photo.jpg"), with_exif_orientation_and_gps(read_file(at("photo-plain.jpg"))));
  return std::string();
}

// What a JPEG's markers say: its size, its components, and whether it
// carries anything but the picture (EXIF, XMP, ICC, comments: APP1-APP15, COM).
struct jpeg_facts {
  bool valid = false;
  int width = 0;
  int height = 0;
  int components = 0;
  bool metadata = false;
};

inline jpeg_facts inspect_jpeg(const std::string& bytes) {
  jpeg_facts facts;
  if (bytes.size() < 4 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
      static_cast<unsigned char>(bytes[1]) != 0xD8)
    return facts;
  std::size_t at = 2;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  while (at + 4 <= bytes.size() && byte(at) == 0xFF) {
    const unsigned char marker = byte(at + 1);
    const std::size_t length = byte(at + 2) << 8 | byte(at + 3);
    if ((marker >= 0xE1 && marker <= 0xEF) || marker == 0xFE)
      facts.metadata = true;
    if ((marker == 0xC0 || marker == 0xC1 || marker == 0xC2) && at + 10 <= bytes.size()) {
      facts.height = byte(at + 5) << 8 | byte(at + 6);
      facts.width = byte(at + 7) << 8 | byte(at + 8);
      facts.components = byte(at + 9);
    }
    if (marker == 0xDA) {
      facts.valid = facts.width > 0 && byte(bytes.size() - 2) == 0xFF && byte(bytes.size() - 1) == 0xD9;
      return facts;
    }
    at += 2 + length;
  }
  return facts;
}

// A JPEG decoded to 8-bit RGB by ImageMagick.
struct rgb_picture {
  int width = 0;
  int height = 0;
  std::string pixels;
  // The colour at fractions (x, y) of the picture.
  void at(double x, double y, int& r, int& g, int& b) const {
    const int px = std::min(width - 1, static_cast<int>(x * width));
    const int py = std::min(height - 1, static_cast<int>(y * height));
    const std::size_t i = (static_cast<std::size_t>(py) * width + px) * 3;
    r = static_cast<unsigned char>(pixels[i]);
    g = static_cast<unsigned char>(pixels[i + 1]);
    b = static_cast<unsigned char>(pixels[i + 2]);
  }
};

inline rgb_picture decode_jpeg(const std::string& bytes, const std::string& scratch_file) {
  write_bytes(scratch_file, bytes);
  const auto result = run_program({"convert", scratch_file, "-depth", "8", "ppm:-"});
  rgb_picture picture;
  std::istringstream in(result.out);
  std::string magic;
  int maximum = 0;
  in >> magic >> picture.width >> picture.height >> maximum;
  in.get();
  if (magic != "P6" || maximum != 255)
    return rgb_picture();
  picture.pixels.assign(std::istreambuf_iterator<char>(in), {});
  if (picture.pixels.size() < static_cast<std::size_t>(picture.width) * picture.height * 3)
    return rgb_picture();
  return picture;
}

// The size a source of width x height must have within `side` pixels:
// never enlarged, the longer side exact.
inline void fitted(int width, int height, int side, int& out_width, int& out_height) {
  if (width <= side && height <= side) {
    out_width = width;
    out_height = height;
    return;
  }
  if (width >= height) {
    out_width = side;
    out_height = static_cast<int>(static_cast<double>(height) * side / width + 0.5);
  } else {
    out_height = side;
    out_width = static_cast<int>(static_cast<double>(width) * side / height + 0.5);
  }
}

} // namespace fendrel_test
