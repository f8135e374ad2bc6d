/*
 * Lists the text pieces of an answer's Location and of its link body, in the order they are
 * written, without building the escaped strings, and works out how much of a body is wanted in
 * memory.
 */
#include "http/core/answer.h"

#include "http/core/limits.h"

namespace quillo::http {

std::size_t locationPieces(const Answer& answer, TextPiece* out) {
  std::size_t n = 0;
  out[n++] = {answer.location, Escape::UrlPath};
  if (!answer.locationQuery.empty()) {
    out[n++] = {"?"};
    out[n++] = {answer.locationQuery};
  }
  return n;
}

std::size_t linkPieces(const Answer& answer, TextPiece* out) {
  std::size_t n = 0;
  out[n++] = {"<a href=\""};
  out[n++] = {answer.location, Escape::UrlPathHtml};
  if (!answer.locationQuery.empty()) {
    out[n++] = {"?"};
    out[n++] = {answer.locationQuery, Escape::Html};
  }
  out[n++] = {"\">Moved Permanently</a>.\n\n"};
  return n;
}

// A negative size counts as an empty body, so the cast cannot turn it into a huge count.
std::size_t firstBytesWanted(std::int64_t size) {
  return size <= MAX_HELD_BODY ? static_cast<std::size_t>(size < 0 ? 0 : size) : SNIFF_BYTES;
}

}  // namespace quillo::http
