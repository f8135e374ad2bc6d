// The types browsers require for web assets, named by a served file's extension.
#pragma once

#include <string_view>

namespace quillo {

// The type a web asset's extension names (.html/.htm, .css, .js/.mjs, .json, .svg, compared
// without case); empty for any other name. Browsers drop a stylesheet, refuse a module script
// and break an SVG image served as plain text.
std::string_view webAssetType(std::string_view fileName);

}  // namespace quillo
