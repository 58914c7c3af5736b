// DetectContentType answers with one of the types it knows, reads nothing past the data it is
// given (AddressSanitizer watches the exact-sized copies) and looks at the first 512 bytes only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz/check.hpp"
#include "platform/http/wire/sniff.hpp"

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kKnownTypes[] = {
    "application/octet-stream"sv,
    "application/ogg"sv,
    "application/pdf"sv,
    "application/postscript"sv,
    "application/vnd.ms-fontobject"sv,
    "application/x-gzip"sv,
    "application/x-rar-compressed"sv,
    "application/zip"sv,
    "audio/aiff"sv,
    "audio/midi"sv,
    "audio/mpeg"sv,
    "audio/wave"sv,
    "font/collection"sv,
    "font/otf"sv,
    "font/ttf"sv,
    "font/woff"sv,
    "font/woff2"sv,
    "image/bmp"sv,
    "image/gif"sv,
    "image/jpeg"sv,
    "image/png"sv,
    "image/webp"sv,
    "image/x-icon"sv,
    "text/html; charset=utf-8"sv,
    "text/plain; charset=utf-16be"sv,
    "text/plain; charset=utf-16le"sv,
    "text/plain; charset=utf-8"sv,
    "text/xml; charset=utf-8"sv,
    "video/avi"sv,
    "video/mp4"sv,
    "video/webm"sv,
};

constexpr std::size_t kSniffLength = 512;

// Sniffs a heap copy of exactly `data`'s bytes, so that a read past its end is an overflow even
// when `data` is a prefix of a longer buffer. The copy is freed before the answer is looked at,
// so an answer that viewed the data would be a use after free.
std::string_view SniffCopy(std::string_view data) {
  const auto copy = std::make_unique<char[]>(data.size());
  std::copy(data.begin(), data.end(), copy.get());
  return platform::http::DetectContentType(std::string_view(copy.get(), data.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzz::Check;

  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view type = platform::http::DetectContentType(in);
  Check(std::find(std::begin(kKnownTypes), std::end(kKnownTypes), type) != std::end(kKnownTypes),
        "DetectContentType returns an unknown type", type);
  Check(SniffCopy(in.substr(0, kSniffLength)) == type,
        "DetectContentType looks past the first 512 bytes", type);
  return 0;
}
