#include "file_types.h"

#include <array>
#include <cstdint>

#include "text/ascii.h"

namespace quillo {
namespace {

// An extension of up to four bytes as one number, letters lowered and the length in front, so
// that looking it up compares numbers instead of texts.
constexpr std::uint64_t extensionKey(std::string_view ext) {
  std::uint64_t key = ext.size();
  for (const char c : ext) key = key << 8 | static_cast<unsigned char>(text::lowerAscii(c));
  return key;
}

struct WebAsset {
  std::uint64_t key;
  std::string_view type;
};
constexpr std::array WEB_ASSETS = {
    WebAsset{extensionKey("html"), "text/html; charset=utf-8"},
    WebAsset{extensionKey("htm"), "text/html; charset=utf-8"},
    WebAsset{extensionKey("css"), "text/css; charset=utf-8"},
    WebAsset{extensionKey("js"), "text/javascript; charset=utf-8"},
    WebAsset{extensionKey("mjs"), "text/javascript; charset=utf-8"},
    WebAsset{extensionKey("json"), "application/json"},
    WebAsset{extensionKey("svg"), "image/svg+xml"},
};
constexpr std::size_t EXTENSION_MAX = 4;

}  // namespace

std::string_view webAssetType(std::string_view fileName) {
  // The extension follows the name's last dot; only the last EXTENSION_MAX + 1 bytes can hold a
  // dot that starts a known one, and a "/" ends the name.
  std::size_t dot = fileName.size();
  for (std::size_t back = 0; back <= EXTENSION_MAX; ++back) {
    if (dot == 0 || fileName[dot - 1] == '/') return {};
    if (fileName[--dot] == '.') break;
    if (back == EXTENSION_MAX) return {};
  }
  const std::uint64_t key = extensionKey(fileName.substr(dot + 1));
  for (const WebAsset& asset : WEB_ASSETS) {
    if (key == asset.key) return asset.type;
  }
  return {};
}

}  // namespace quillo
