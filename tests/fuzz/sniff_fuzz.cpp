// libFuzzer target: sniffing gives the type the plain byte-at-a-time reading of the table gives,
// a known one, looks at 512 bytes only, and refining by file name never touches anything but
// plain text, XML or HTML.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "http/core/limits.h"
#include "http/core/sniff.h"
#include "reference/sniff_reference.h"

namespace {

using namespace std::string_view_literals;

// The closed set of accepted answers, compared as whole strings with their charset: a type the
// sniffer returns that is missing here aborts the run, so the two must change together.
constexpr std::array KNOWN_TYPES = {
    "text/html; charset=utf-8"sv,
    "text/xml; charset=utf-8"sv,
    "application/pdf"sv,
    "application/postscript"sv,
    "text/plain; charset=utf-16be"sv,
    "text/plain; charset=utf-16le"sv,
    "text/plain; charset=utf-8"sv,
    "image/x-icon"sv,
    "image/bmp"sv,
    "image/gif"sv,
    "image/webp"sv,
    "image/png"sv,
    "image/jpeg"sv,
    "audio/aiff"sv,
    "audio/mpeg"sv,
    "application/ogg"sv,
    "audio/midi"sv,
    "video/avi"sv,
    "audio/wave"sv,
    "video/mp4"sv,
    "video/webm"sv,
    "application/vnd.ms-fontobject"sv,
    "font/ttf"sv,
    "font/otf"sv,
    "font/collection"sv,
    "font/woff"sv,
    "font/woff2"sv,
    "application/x-gzip"sv,
    "application/zip"sv,
    "application/x-rar-compressed"sv,
    "application/wasm"sv,
    "application/octet-stream"sv,
};

// Type hints a handler may give, as the file handler does for web assets.
constexpr std::array TYPE_HINTS = {
    "text/css; charset=utf-8"sv,
    "text/javascript; charset=utf-8"sv,
    "application/json"sv,
    "image/svg+xml"sv,
    ""sv,
};

// Aborts because libFuzzer treats a crash as a finding and keeps the input; unlike assert, it
// still works under NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

// The types a hint may replace. The utf-16 forms of text/plain do not match, so they must survive
// every hint.
bool isRefinable(std::string_view type) {
  return type == "text/plain; charset=utf-8" || type == "text/xml; charset=utf-8" ||
         type == "text/html; charset=utf-8";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view type = quillo::http::sniffContentType(input);
  const std::string_view expected = quillo::reference::sniffContentType(input);
  if (type != expected) {
    std::fprintf(stderr, "sniffed %.*s where the table gives %.*s\n", static_cast<int>(type.size()),
                 type.data(), static_cast<int>(expected.size()), expected.data());
    std::abort();
  }
  check(std::find(KNOWN_TYPES.begin(), KNOWN_TYPES.end(), type) != KNOWN_TYPES.end());
  check(quillo::http::sniffContentType(input.substr(0, quillo::http::SNIFF_BYTES)) == type);
  for (const std::string_view hint : TYPE_HINTS) {
    const std::string_view refined = quillo::http::applyTypeHint(type, hint);
    check(refined == (isRefinable(type) && !hint.empty() ? hint : type));
  }
  return 0;
}
