#include "logging.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

#include "sys/failure_report.h"
#include "sys/fs.h"
#include "sys/kept_buffer.h"
#include "sys/logger.h"
#include "text/word_bytes.h"

namespace quillo {

std::string _logFolder;

namespace {

// One of the two log files and the diagnostics written when appending to it fails.
struct LogFile {
  const char* name;
  std::string_view openFailure;
  std::string_view writeFailure;
};

constexpr LogFile ERROR_LOG{"error.log", "couldn't open log error file at",
                            "couldn't write log error file at"};
constexpr LogFile ACCESS_LOG{"access.log", "couldn't open log access file at",
                             "couldn't write log access file at"};

constexpr mode_t PERMS_LOG_FOLDER = 0777;
constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
// Where a text is copied: error.log (Plain), an access-log field (Quoted), or the user name
// (Unquoted), the one field a client shapes that is not between quotes.
enum class Field { Plain, Quoted, Unquoted };

// Bytes an escape adds to one byte, by field and byte: 3 for a byte written "\xHH" (a control
// byte 0x00-0x1F or 0x7F anywhere; a space, "[" or "]" in the user name, which would shift or
// forge fields), 1 for `\` (written \\, so that no text can pass for an escape) and, in the
// access log, for `"` (written \"), 0 for the rest.
constexpr std::array<std::array<std::uint8_t, 256>, 3> ESCAPE_EXTRA = [] {
  std::array<std::array<std::uint8_t, 256>, 3> table{};
  for (int field = 0; field < 3; ++field) {
    const bool access = field != static_cast<int>(Field::Plain);
    const bool unquoted = field == static_cast<int>(Field::Unquoted);
    for (int c = 0; c < 256; ++c) {
      const bool hex = c < 0x20 || c == 0x7F || (unquoted && (c == ' ' || c == '[' || c == ']'));
      table[field][c] = hex ? 3 : (c == '\\' || (access && c == '"')) ? 1 : 0;
    }
  }
  return table;
}();

// Whether any of the eight bytes of `word` needs an escape in `field`, by the table's rule.
template <Field FIELD>
bool wordNeedsEscape(std::uint64_t word) {
  using text::anyByteBelow, text::anyByteEquals, text::WORD_ONES;
  bool found = anyByteEquals(word, 0x7F);
  if constexpr (FIELD == Field::Plain) {
    found |= anyByteBelow(word, 0x20) | anyByteEquals(word, '\\');
  } else {
    // XOR 0x02 swaps the bytes below 0x20 among themselves and turns `"` (0x22) into 0x20, so
    // one test below 0x21 finds both the control bytes and the quotes.
    found |= anyByteBelow(word ^ (WORD_ONES * 0x02), 0x21) | anyByteEquals(word, '\\');
  }
  if constexpr (FIELD == Field::Unquoted) {
    found |= anyByteEquals(word, ' ') | anyByteEquals(word, '[') | anyByteEquals(word, ']');
  }
  return found;
}

// Whether some byte of `s` needs an escape in `FIELD`.
template <Field FIELD>
bool needsEscape(std::string_view s) {
  return text::anyWordOf(s, [](std::uint64_t word) { return wordNeedsEscape<FIELD>(word); });
}

// How a text is written in a field: copied whole, or escaped byte by byte, and its size then.
struct Escaped {
  bool bytewise;
  std::size_t size;
};

// Most texts need no escape at all, which a check a word at a time finds; only the others are
// counted byte by byte, so that a line is given exactly the room it takes.
template <Field FIELD>
Escaped measureEscaped(std::string_view s) {
  if (!needsEscape<FIELD>(s)) return {false, s.size()};
  const auto& extra = ESCAPE_EXTRA[static_cast<int>(FIELD)];
  std::size_t size = s.size();
  for (const char ch : s) size += extra[static_cast<unsigned char>(ch)];
  return {true, size};
}

// Writes `s` escaped for `field` at `out`, byte by byte; returns the end.
char* writeEscapedBytes(char* out, std::string_view s, Field field) {
  const auto& extra = ESCAPE_EXTRA[static_cast<int>(field)];
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (extra[c] == 0) {
      *out++ = ch;
      continue;
    }
    *out++ = '\\';
    if (extra[c] == 3) {
      *out++ = 'x';
      *out++ = HEX_DIGITS[c >> 4];
      *out++ = HEX_DIGITS[c & 0xF];
    } else {
      *out++ = ch;
    }
  }
  return out;
}

// Writes `s` escaped for `field` at `out`, as measureEscaped found (`bytewise`), and returns
// the end: so a text copied into a log line can neither end the line nor, in the access log,
// end, add or shift a field.
char* writeEscaped(char* out, std::string_view s, bool bytewise, Field field) {
  if (bytewise) return writeEscapedBytes(out, s, field);
  if (s.empty()) return out;  // an absent header's view has no data to copy from
  std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

// The record, `%v %v %v [%v] "%v" %v %v "%v" "%v"\n`, as what precedes each field and how the
// field is escaped; the user name is the one field a client shapes outside quotes.
struct RecordPart {
  std::string_view before;
  Field escape;
};
constexpr std::array<RecordPart, 9> RECORD_LAYOUT = {{
    {"", Field::Quoted},       // remoteAddr
    {" ", Field::Quoted},      // identifier
    {" ", Field::Unquoted},    // authuser
    {" [", Field::Quoted},     // timestamp
    {"] \"", Field::Quoted},   // request
    {"\" ", Field::Quoted},    // status
    {" ", Field::Quoted},      // bytesSent
    {" \"", Field::Quoted},    // referer
    {"\" \"", Field::Quoted},  // user_agent
}};
constexpr std::string_view RECORD_END = "\"\n";
using RecordFields = std::array<std::string_view, RECORD_LAYOUT.size()>;
using RecordEscapes = std::array<Escaped, RECORD_LAYOUT.size()>;

// How each field is written, by its escape rule. The layout is unrolled, here and below, so
// each field's separator and escape rule are known where they are used.
template <std::size_t... I>
RecordEscapes measureRecord(const RecordFields& fields, std::index_sequence<I...>) {
  return {measureEscaped<RECORD_LAYOUT[I].escape>(fields[I])...};
}

// The record's size, as its fields are written.
std::size_t recordSize(const RecordEscapes& escapes) {
  std::size_t size = RECORD_END.size();
  for (std::size_t i = 0; i < escapes.size(); ++i) {
    size += RECORD_LAYOUT[i].before.size() + escapes[i].size;
  }
  return size;
}

// Writes the record at `out`, which has room for recordSize, and returns its end.
template <std::size_t... I>
char* writeRecord(char* out, const RecordFields& fields, const RecordEscapes& escapes,
                  std::index_sequence<I...>) {
  const auto put = [&out](std::string_view s) {
    std::memcpy(out, s.data(), s.size());
    out += s.size();
  };
  ((put(RECORD_LAYOUT[I].before),
    out = writeEscaped(out, fields[I], escapes[I].bytewise, RECORD_LAYOUT[I].escape)),
   ...);
  put(RECORD_END);
  return out;
}

// The record, written at the start of `buffer`, which grows when it is too small for it.
std::string_view formatRecord(std::string& buffer, const RecordFields& fields) {
  constexpr auto LAYOUT = std::make_index_sequence<RECORD_LAYOUT.size()>{};
  const RecordEscapes escapes = measureRecord(fields, LAYOUT);
  const std::size_t size = recordSize(escapes);
  if (buffer.size() < size) buffer.resize(size);
  writeRecord(buffer.data(), fields, escapes, LAYOUT);
  return {buffer.data(), size};
}

// Each log file's failures, shared by every thread of the process.
sys::FailureReport errorLogReport;
sys::FailureReport accessLogReport;

// Tells a lost record on standard error, as far as the file's FailureReport lets it: the first
// failure with its text alone, later ones at most once a second with the count lost since.
void reportFailure(const LogFile& file, sys::AppendResult result, const std::string& path) {
  sys::FailureReport& report = &file == &ERROR_LOG ? errorLogReport : accessLogReport;
  if (result == sys::AppendResult::Ok) {
    report.succeeded();
    return;
  }
  const sys::FailureReport::Verdict verdict = report.failed(path, sys::FailureReport::Clock::now());
  if (!verdict.report) return;
  std::string line(result == sys::AppendResult::OpenFailed ? file.openFailure : file.writeFailure);
  line += ' ';
  line += path;
  if (verdict.lost > 0) {
    line += "; ";
    line += std::to_string(verdict.lost);
    line += " more records lost";
  }
  sys::logLine(line);
}

// A log file's path in the log folder, and whether it is a pipe, terminal or other device
// (standard output, in a container) rather than a regular file or none yet, which the open makes
// a regular file. Lines to such a target are written under a lock (sys::appendWhole).
struct LogTarget {
  std::string path;
  bool stream = false;
};

LogTarget makeTarget(const LogFile& file) {
  LogTarget target{ensureSlashSuffix(_logFolder) + file.name};
  struct stat info {};
  target.stream = !sys::statPath(target.path, info).failed() && !S_ISREG(info.st_mode);
  return target;
}

// The file's target, made once per thread and again only when the folder setting changes
// (tests change it between servers), not for every line: a log file replaced by one of the
// other kind while the server runs keeps being written as the first one was.
const LogTarget& logTarget(const LogFile& file) {
  struct Targets {
    std::string folder;
    LogTarget error;
    LogTarget access;
  };
  thread_local Targets targets;
  if (targets.error.path.empty() || targets.folder != _logFolder) {
    // Made whole before any is kept: an allocation that fails leaves the three as they were.
    std::string folder = _logFolder;
    LogTarget error = makeTarget(ERROR_LOG);
    LogTarget access = makeTarget(ACCESS_LOG);
    targets = {std::move(folder), std::move(error), std::move(access)};
  }
  return &file == &ERROR_LOG ? targets.error : targets.access;
}

// Appends one complete line to `file` in the log folder: create the folder (one level), open
// for appending, one write, close. No descriptor is kept, and a regular file takes no lock; a
// failure loses the line and is reported on standard error, at most once a second per file (a
// short write is cut off again, see sys::appendOnce). A pipe or device is written whole under
// a lock (sys::appendWhole), as several loops write at once.
//
// The open is tried first and the folder created only after an open fails, whatever the
// reason: when the open succeeds the folder exists and creating it would have failed anyway,
// and after any failure the creation and a second open do what creating first would have
// done (even where the file's path is too long but the folder's is not), so the files made and
// the messages written are the same as creating the folder before every open.
void appendLine(const LogFile& file, std::string_view line) {
  const LogTarget& target = logTarget(file);
  const auto append = target.stream ? sys::appendWhole : sys::appendOnce;
  sys::AppendResult result = append(target.path, FLAGS_LOG_OPEN, PERMS_LOG_OPEN, line);
  if (result == sys::AppendResult::OpenFailed) {
    sys::makeDirectory(_logFolder, PERMS_LOG_FOLDER);  // failures show in the second open
    result = append(target.path, FLAGS_LOG_OPEN, PERMS_LOG_OPEN, line);
  }
  reportFailure(file, result, target.path);
}

}  // namespace

std::string ensureSlashSuffix(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string out;
  out.reserve(path.size() + 1);
  out += path;
  out += '/';
  return out;
}

void logError(std::string_view str) {
  // Reused by every line of this thread, so a line costs no allocation.
  thread_local std::string buffer;
  const Escaped escaped = measureEscaped<Field::Plain>(str);
  const std::size_t size = escaped.size + 1;
  if (buffer.size() < size) buffer.resize(size);
  *writeEscaped(buffer.data(), str, escaped.bytewise, Field::Plain) = '\n';
  appendLine(ERROR_LOG, std::string_view(buffer.data(), size));
  sys::releaseIfGrown(buffer);
}

bool logIfError(const sys::Error& err) {
  if (!err.failed()) return false;
  thread_local std::string text;
  text.clear();
  err.appendText(text);
  logError(text);
  sys::releaseIfGrown(text);
  return true;
}

std::string getOrDash(std::string_view s) {
  return s.empty() ? std::string("-") : std::string(s);
}

std::string getHttpVersionString(int major, int minor) {
  // Written in place and copied once, where std::to_string would build two more strings.
  constexpr std::size_t INT_DIGITS_MAX = 11;  // "-2147483648"
  char text[5 + INT_DIGITS_MAX + 1 + INT_DIGITS_MAX] = "HTTP/";
  char* const end = text + sizeof text;
  char* p = std::to_chars(text + 5, end - 1 - INT_DIGITS_MAX, major).ptr;
  *p++ = '.';
  p = std::to_chars(p, end, minor).ptr;
  return std::string(text, p);
}

std::string formatAccessRecord(std::string_view remoteAddr, std::string_view identifier,
                               std::string_view authuser, std::string_view timestamp,
                               std::string_view request, std::string_view status,
                               std::string_view bytesSent, std::string_view referer,
                               std::string_view user_agent) {
  std::string line;
  line.resize(formatRecord(line, {remoteAddr, identifier, authuser, timestamp, request, status,
                                  bytesSent, referer, user_agent})
                  .size());
  return line;
}

void logAccess(std::string_view remoteAddr, std::string_view identifier, std::string_view authuser,
               std::string_view timestamp, std::string_view request, std::string_view status,
               std::string_view bytesSent, std::string_view referer, std::string_view user_agent) {
  // Reused by every record of this thread, so a record costs no allocation.
  thread_local std::string buffer;
  appendLine(ACCESS_LOG, formatRecord(buffer, {remoteAddr, identifier, authuser, timestamp, request,
                                               status, bytesSent, referer, user_agent}));
  sys::releaseIfGrown(buffer);
}

}  // namespace quillo
