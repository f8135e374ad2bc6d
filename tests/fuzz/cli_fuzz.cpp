// libFuzzer target: the option parser over any argument vector (arguments split at NUL bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      args.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  static const quillo::cli::Parser parser = quillo::cli::makeQuilloParser();
  static const std::string usage = parser.usage();
  const quillo::cli::ParseResult a = parser.parse(args);
  const quillo::cli::ParseResult b = parser.parse(args);
  // Deterministic, help carries no error, usage never changes.
  check(a.help == b.help && a.error == b.error && a.port == b.port && a.logFolder == b.logFolder);
  check(!(a.help && !a.error.empty()));
  check(parser.usage() == usage);
  // Without arguments that touch it, an option ends with its default.
  if (!a.help && a.error.empty() && args.empty()) {
    check(a.port == "8040");
    check(a.logFolder == "logs");
  }
  // Every message is one of the four kinds.
  if (!a.error.empty()) {
    const std::string& e = a.error;
    check(e.starts_with("unknown arguments ") || e.starts_with("not enough arguments for ") ||
          e.ends_with("] can only be present once") ||
          e.ends_with("] argument: The parameter must follow"));
  }
  return 0;
}
