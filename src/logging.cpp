#include "logging.h"

#include <array>
#include <cerrno>
#include <cstdint>

#include "sys/fs.h"
#include "sys/logger.h"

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
// The characters a record adds around its nine fields: `%v %v %v [%v] "%v" %v %v "%v" "%v"\n`.
constexpr std::size_t RECORD_PUNCTUATION = 17;

// Bytes an escape adds to one byte, by [quoted][byte]: 3 for a control byte (0x00-0x1F, 0x7F,
// written "\xHH"), 1 for `"` and `\` inside an access-log field, 0 for every other byte.
constexpr std::array<std::array<std::uint8_t, 256>, 2> ESCAPE_EXTRA = [] {
  std::array<std::array<std::uint8_t, 256>, 2> table{};
  for (int quoted = 0; quoted < 2; ++quoted) {
    for (int c = 0; c < 256; ++c) {
      const bool control = c < 0x20 || c == 0x7F;
      table[quoted][c] = control ? 3 : (quoted && (c == '"' || c == '\\')) ? 1 : 0;
    }
  }
  return table;
}();

std::size_t escapedSize(std::string_view s, bool quoted) {
  const auto& extra = ESCAPE_EXTRA[quoted];
  std::size_t size = s.size();
  for (const char ch : s) size += extra[static_cast<unsigned char>(ch)];
  return size;
}

// Appends `s` with control bytes as \xHH (and, when `quoted`, `"` as \" and `\` as \\), so a
// text copied into a log line can neither end the line nor, in the access log, a field.
void appendEscaped(std::string& out, std::string_view s, bool quoted) {
  const auto& extra = ESCAPE_EXTRA[quoted];
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (extra[c] == 0) continue;
    out.append(s.data() + runStart, i - runStart);
    out += '\\';
    if (extra[c] == 3) {
      out += 'x';
      out += HEX_DIGITS[c >> 4];
      out += HEX_DIGITS[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
    runStart = i + 1;
  }
  out.append(s.data() + runStart, s.size() - runStart);
}

void reportFailure(const LogFile& file, sys::AppendResult result, const std::string& path) {
  switch (result) {
    case sys::AppendResult::Ok:
      return;
    case sys::AppendResult::OpenFailed:
      sys::logLine(file.openFailure, path);
      return;
    case sys::AppendResult::WriteFailed:
      sys::logLine(file.writeFailure, path);
      return;
  }
}

// Appends one complete line to `file` in the log folder: create the folder (one level), open
// for appending, one write, close. No descriptor is kept and no lock is taken; a failure is
// reported on standard error and the line is lost.
//
// The open is tried first and the folder created only when the open finds a path component
// missing: when the open succeeds the folder exists and creating it would have failed anyway,
// so the files made and the messages written are the same as creating it before every open.
void appendLine(const LogFile& file, std::string_view line) {
  std::string path = ensureSlashSuffix(_logFolder);
  path += file.name;
  sys::AppendResult result = sys::appendOnce(path, FLAGS_LOG_OPEN, PERMS_LOG_OPEN, line);
  if (result == sys::AppendResult::OpenFailed && errno == ENOENT) {
    sys::makeDirectory(_logFolder, PERMS_LOG_FOLDER);  // failures show in the second open
    result = sys::appendOnce(path, FLAGS_LOG_OPEN, PERMS_LOG_OPEN, line);
  }
  reportFailure(file, result, path);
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
  std::string line;
  line.reserve(escapedSize(str, false) + 1);
  appendEscaped(line, str, false);
  line += '\n';
  appendLine(ERROR_LOG, line);
}

bool logIfError(const sys::Error& err) {
  if (!err.failed()) return false;
  logError(err.text());
  return true;
}

std::string getOrDash(std::string_view s) {
  return s.empty() ? std::string("-") : std::string(s);
}

std::string getHttpVersionString(int major, int minor) {
  std::string out = "HTTP/";
  out += std::to_string(major);
  out += '.';
  out += std::to_string(minor);
  return out;
}

std::string formatAccessRecord(std::string_view remoteAddr, std::string_view identifier,
                               std::string_view authuser, std::string_view timestamp,
                               std::string_view request, std::string_view status,
                               std::string_view bytesSent, std::string_view referer,
                               std::string_view user_agent) {
  const std::string_view fields[] = {remoteAddr, identifier, authuser, timestamp, request,
                                     status,     bytesSent,  referer,  user_agent};
  std::size_t size = RECORD_PUNCTUATION;
  for (const std::string_view field : fields) size += escapedSize(field, true);

  std::string line;
  line.reserve(size);
  appendEscaped(line, remoteAddr, true);
  line += ' ';
  appendEscaped(line, identifier, true);
  line += ' ';
  appendEscaped(line, authuser, true);
  line += " [";
  appendEscaped(line, timestamp, true);
  line += "] \"";
  appendEscaped(line, request, true);
  line += "\" ";
  appendEscaped(line, status, true);
  line += ' ';
  appendEscaped(line, bytesSent, true);
  line += " \"";
  appendEscaped(line, referer, true);
  line += "\" \"";
  appendEscaped(line, user_agent, true);
  line += "\"\n";
  return line;
}

void logAccess(std::string_view remoteAddr, std::string_view identifier, std::string_view authuser,
               std::string_view timestamp, std::string_view request, std::string_view status,
               std::string_view bytesSent, std::string_view referer, std::string_view user_agent) {
  appendLine(ACCESS_LOG, formatAccessRecord(remoteAddr, identifier, authuser, timestamp, request,
                                            status, bytesSent, referer, user_agent));
}

}  // namespace quillo
