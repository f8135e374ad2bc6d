#include "file_types.h"

#include <array>

#include "text/ascii.h"

namespace quillo {

std::string_view webAssetType(std::string_view fileName) {
  const std::size_t slash = fileName.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = name.substr(dot + 1);
  if (ext.size() > 4) return {};
  std::array<char, 4> lower{};
  for (std::size_t i = 0; i < ext.size(); ++i) lower[i] = text::lowerAscii(ext[i]);
  ext = std::string_view(lower.data(), ext.size());

  struct WebAsset {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array WEB_ASSETS = {
      WebAsset{"html", "text/html; charset=utf-8"},
      WebAsset{"htm", "text/html; charset=utf-8"},
      WebAsset{"css", "text/css; charset=utf-8"},
      WebAsset{"js", "text/javascript; charset=utf-8"},
      WebAsset{"mjs", "text/javascript; charset=utf-8"},
      WebAsset{"json", "application/json"},
      WebAsset{"svg", "image/svg+xml"},
  };
  for (const WebAsset& asset : WEB_ASSETS) {
    if (ext == asset.extension) return asset.type;
  }
  return {};
}

}  // namespace quillo
