// The chunked request body, decoded as it arrives so that a body nobody reads can be
// discarded. Strict about framing, which a front end may read differently: every line of the
// body ends in CRLF and a chunk-size line follows the grammar exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillo::http {

class ChunkedBodyDecoder {
 public:
  enum class Status { NeedMore, Done, Error };

  struct Result {
    Status status = Status::NeedMore;
    // Bytes of the input taken; for an Error, the offset of the faulty byte.
    std::size_t used = 0;
  };

  // Takes bytes from the start of `input`, up to the end of the body.
  Result feed(std::string_view input);
  // Chunk data decoded so far, all feeds together.
  std::int64_t bodyBytes() const { return bodyBytes_; }
  // The sizes of every chunk whose size line is complete, added up (however little of their
  // data has come yet): what the body will hold at least, known before its data arrives.
  std::int64_t declaredBytes() const { return declaredBytes_; }

 private:
  // Every line ends in CRLF; a chunk-size line is
  //   1*HEXDIG *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
  // and a trailer line is a field line, checked as a header line is: a token, a colon, a value
  // of no control byte but tab, no line that starts with a blank (folding). Its size is bounded,
  // and it is not kept.
  enum class State {
    Size,            // hex digits of a chunk size
    SizeLineBlank,   // blanks after the size or an extension: ";" next
    ExtNameStart,    // after ";": blanks, then a name
    ExtName,         // inside a name
    ExtNameBlank,    // blanks after a name: "=" or ";" next
    ExtValueStart,   // after "=": blanks, then a token or a quoted string
    ExtTokenValue,   // inside a token value
    ExtQuotedValue,  // inside a quoted string
    ExtQuotedPair,   // after a backslash in a quoted string
    ExtValueEnd,     // after a quoted string: blanks, ";" or the line end
    SizeLineLf,      // CR of the chunk-size line seen, LF next
    Data,            // chunk data
    DataCr,          // CR after the data next
    DataLf,          // LF after the data next
    TrailerStart,    // start of a trailer line or of the final empty line
    TrailerName,     // inside a trailer's field name
    TrailerValue,    // after the colon: the field value
    TrailerLf,       // CR of a trailer line seen, LF next
    FinalLf,         // CR of the final empty line seen, LF next
    Done,
    Error,
  };

  static State afterSizeLineItem(char c);
  State next(char c);

  State state_ = State::Size;
  std::uint64_t chunkSize_ = 0;    // the size read so far on the current chunk-size line
  std::size_t sizeDigits_ = 0;     // its hex digits
  std::size_t sizeLineBytes_ = 0;  // bytes of the current chunk-size line, LF not counted
  std::uint64_t dataLeft_ = 0;     // data bytes of the current chunk still to come
  std::size_t trailerBytes_ = 0;   // bytes of all trailer lines, LFs not counted
  std::int64_t bodyBytes_ = 0;
  std::int64_t declaredBytes_ = 0;  // saturates instead of overflowing
};

}  // namespace quillo::http
