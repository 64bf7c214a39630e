// What the server and a thumbnailer process say to each other over their socket pair.
#pragma once

#include <cstdint>

namespace http {
namespace server2 {

// The two sizes a picture is made in: the longest side at most this many pixels.
constexpr std::uint32_t thumb_side = 320;
constexpr std::uint32_t preview_side = 2048;
// Sources larger than this are refused from their header, before any decoding.
constexpr std::uint64_t most_pixels = 1000ull * 1000 * 1000;
// A reply longer than this is a broken thumbnailer.
constexpr std::uint32_t most_reply_bytes = 32u << 20;

enum class source_kind : std::uint32_t { picture = 0, video = 1 };

// One request: this head in one message, with the open source file passed
// alongside it (SCM_RIGHTS). The thumbnailer never opens a path itself.
struct request_head {
  static constexpr std::uint32_t expected_magic = 0x31485446; // "FTH1"
  std::uint32_t magic = expected_magic;
  std::uint32_t side = thumb_side;
  source_kind source = source_kind::picture;
  std::uint32_t reserved = 0;
};

enum class reply_status : std::uint32_t { made = 0, refused = 1 };

// One reply: this head, then `length` bytes: the JPEG, or a short reason.
struct reply_head {
  reply_status status = reply_status::refused;
  std::uint32_t length = 0;
};

} // namespace server2
} // namespace http
