/*
 * Decodes a chunked body one byte at a time through a state machine, except for chunk data, which
 * is skipped in runs. The loop in feed() owns the position, the data runs and the line bounds, and
 * asks next() for the state after every other byte. All progress lives in the members, so input
 * may be split anywhere, even between a CR and its LF. For "4", CRLF, four data bytes, CRLF, "0",
 * CRLF, CRLF, feed() takes 14 bytes and counts 4 as body. Done and Error are final: a later feed
 * takes nothing.
 */
#include "http/core/chunked_body.h"

#include <algorithm>

#include "http/core/limits.h"
#include "text/ascii.h"

namespace quillo::http {

using namespace text;  // the byte classes
namespace {

constexpr std::uint64_t MAX_CHUNK_SIZE = (std::uint64_t{1} << 62) - 1;
constexpr std::size_t MAX_CHUNK_SIZE_DIGITS = 16;
// Two chunk sizes below 2^62 cannot overflow the sum before it is capped here.
constexpr std::uint64_t MAX_DECLARED_BYTES = std::uint64_t{1} << 62;
// A chunk-size line with its extensions.
constexpr std::size_t MAX_CHUNK_LINE_BYTES = 4096;

}  // namespace

// What may follow the size, a name, a value: blanks before a ";", the ";", or the line end.
ChunkedBodyDecoder::State ChunkedBodyDecoder::afterSizeLineItem(char c) {
  // The blank state accepts only more blanks or a ";", so "5" then CR ends the line, while "5", a
  // blank and CR is an error.
  if (isBlank(c)) return State::SizeLineBlank;
  if (c == ';') return State::ExtNameStart;
  if (c == '\r') return State::SizeLineLf;
  return State::Error;
}

// The state after one byte outside chunk data.
ChunkedBodyDecoder::State ChunkedBodyDecoder::next(char c) {
  switch (state_) {
    case State::Size:
      if (const int d = hexValue(static_cast<unsigned char>(c)); d >= 0) {
        // The digit count is checked before the multiplication: 16 hex digits fit in 64 bits, so
        // the size cannot wrap before it is compared with its cap. Leading zeros count as digits
        // too.
        if (++sizeDigits_ > MAX_CHUNK_SIZE_DIGITS) return State::Error;
        chunkSize_ = chunkSize_ * 16 + static_cast<std::uint64_t>(d);
        return chunkSize_ <= MAX_CHUNK_SIZE ? State::Size : State::Error;
      }
      return sizeDigits_ > 0 ? afterSizeLineItem(c) : State::Error;
    case State::SizeLineBlank:
      if (isBlank(c)) return State::SizeLineBlank;
      return c == ';' ? State::ExtNameStart : State::Error;
    case State::ExtNameStart:
      if (isBlank(c)) return State::ExtNameStart;
      return isTchar(static_cast<unsigned char>(c)) ? State::ExtName : State::Error;
    case State::ExtName:
      if (isTchar(static_cast<unsigned char>(c))) return State::ExtName;
      if (isBlank(c)) return State::ExtNameBlank;
      if (c == '=') return State::ExtValueStart;
      return afterSizeLineItem(c);
    case State::ExtNameBlank:
      if (isBlank(c)) return State::ExtNameBlank;
      if (c == '=') return State::ExtValueStart;
      return c == ';' ? State::ExtNameStart : State::Error;
    case State::ExtValueStart:
      if (isBlank(c)) return State::ExtValueStart;
      if (c == '"') return State::ExtQuotedValue;
      return isTchar(static_cast<unsigned char>(c)) ? State::ExtTokenValue : State::Error;
    case State::ExtTokenValue:
      return isTchar(static_cast<unsigned char>(c)) ? State::ExtTokenValue : afterSizeLineItem(c);
    case State::ExtQuotedValue:
      if (c == '"') return State::ExtValueEnd;
      if (c == '\\') return State::ExtQuotedPair;
      return !isControl(static_cast<unsigned char>(c)) || c == '\t' ? State::ExtQuotedValue
                                                                    : State::Error;
    case State::ExtQuotedPair:
      return !isControl(static_cast<unsigned char>(c)) || c == '\t' ? State::ExtQuotedValue
                                                                    : State::Error;
    case State::ExtValueEnd:
      return afterSizeLineItem(c);
    case State::SizeLineLf:
      if (c != '\n') return State::Error;
      // The size moves to dataLeft_ before the line's counters are cleared for the next chunk,
      // whose size line starts from zero.
      dataLeft_ = chunkSize_;
      declaredBytes_ = static_cast<std::int64_t>(std::min<std::uint64_t>(
          static_cast<std::uint64_t>(declaredBytes_) + chunkSize_, MAX_DECLARED_BYTES));
      chunkSize_ = 0;
      sizeDigits_ = 0;
      sizeLineBytes_ = 0;
      // A size of zero marks the last chunk. It has no data and no CRLF of its own, so the
      // trailers follow directly.
      return dataLeft_ == 0 ? State::TrailerStart : State::Data;
    case State::DataCr:
      return c == '\r' ? State::DataLf : State::Error;
    case State::DataLf:
      return c == '\n' ? State::Size : State::Error;
    case State::TrailerStart:
      if (c == '\r') return State::FinalLf;
      // Not a blank (a folded or indented line), nor a colon with no name before it.
      return isTchar(static_cast<unsigned char>(c)) ? State::TrailerName : State::Error;
    case State::TrailerName:
      if (c == ':') return State::TrailerValue;
      return isTchar(static_cast<unsigned char>(c)) ? State::TrailerName : State::Error;
    case State::TrailerValue:
      if (c == '\r') return State::TrailerLf;
      return !isControl(static_cast<unsigned char>(c)) || c == '\t' ? State::TrailerValue
                                                                    : State::Error;
    case State::TrailerLf:
      return c == '\n' ? State::TrailerStart : State::Error;
    case State::FinalLf:
      return c == '\n' ? State::Done : State::Error;
    // Data is consumed by feed() itself, and its loop stops at Done and Error, so none of the
    // three is passed in from there.
    case State::Data:
    case State::Done:
    case State::Error:
      break;
  }
  return State::Error;
}

ChunkedBodyDecoder::Result ChunkedBodyDecoder::feed(std::string_view input) {
  std::size_t i = 0;
  while (i < input.size() && state_ != State::Done && state_ != State::Error) {
    if (state_ == State::Data) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(dataLeft_, input.size() - i));
      i += n;
      dataLeft_ -= n;
      bodyBytes_ += static_cast<std::int64_t>(n);
      if (dataLeft_ == 0) state_ = State::DataCr;
      continue;
    }
    const char c = input[i];
    // The size line and the trailers are bounded, line feeds not counted.
    const bool sizeLine = state_ <= State::SizeLineLf;
    // Both tests rely on the order of the enumerators: the size-line states come first, then the
    // data states, which have no bound, then the trailer states.
    const bool trailer = state_ >= State::TrailerStart;
    // Each counter rises only in its own part of the body. The size-line count restarts with each
    // chunk, while the trailer count runs on over all trailer lines, so many short ones cannot get
    // past the bound.
    if (c != '\n' && ((sizeLine && ++sizeLineBytes_ > MAX_CHUNK_LINE_BYTES) ||
                      (trailer && ++trailerBytes_ > MAX_TRAILER_BYTES))) {
      state_ = State::Error;
      break;
    }
    state_ = next(c);
    // Leaves before the increment, so that the offset returned is that of the refused byte.
    if (state_ == State::Error) break;
    ++i;
  }
  switch (state_) {
    case State::Done:
      return {Status::Done, i};
    case State::Error:
      return {Status::Error, i};
    default:
      return {Status::NeedMore, i};
  }
}

}  // namespace quillo::http
