// Content-Type by content sniffing, refined for web assets by the file name.
#pragma once

#include <string_view>

namespace quillo::http {

// The type of a body from its first bytes (the caller passes at most SNIFF_BYTES of them),
// by the signature table, in its order.
std::string_view sniffContentType(std::string_view head);

// Where sniffing says plain text, XML or HTML, a web asset's extension names its real type
// (.html/.htm, .css, .js/.mjs, .json, .svg); any other result stays as it is.
std::string_view refineContentType(std::string_view sniffed, std::string_view fileName);

}  // namespace quillo::http
