// Content-Type by content sniffing, refined for web assets by the handler's type hint.
#pragma once

#include <string_view>

namespace quillo::http {

// The type of a body from its first bytes (the caller passes at most SNIFF_BYTES of them),
// by the signature table, in its order.
std::string_view sniffContentType(std::string_view head);

// Where sniffing finds plain text, XML or HTML, the handler's type hint (a web asset's type,
// named by its file's extension) is the real type; any other result stays as it is.
std::string_view applyTypeHint(std::string_view sniffed, std::string_view hint);

}  // namespace quillo::http
