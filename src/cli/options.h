// The command-line parser: one option table drives both the parsing and the usage text.
#pragma once

#include <string>
#include <vector>

namespace quillo::cli {

struct Option {
  char letter;           // 'p' for -p
  std::string longName;  // "port" for --port
  bool takesValue;       // false for a flag such as --help
  std::string defaultValue;
  std::string help;  // may be empty
};

struct ParseOutcome {
  bool help = false;  // the help option was found: print helpText() and exit 0
  std::string error;  // empty when parsing succeeded
  // One value per option, in table order; the empty text where nothing was stored.
  std::vector<std::string> values;
};

class Parser {
 public:
  Parser(std::string name, std::string description);
  // Options are processed in the order they are added; the help option comes first.
  void addHelp(std::string helpText);
  void add(Option option);
  ParseOutcome parse(const std::vector<std::string>& args) const;  // args without argv[0]
  std::string usage() const;
  std::string helpText() const { return usage() + "\n"; }
  const std::vector<Option>& options() const { return options_; }

 private:
  std::string name_;
  std::string description_;
  std::vector<Option> options_;
};

// quillo's own table: -h/--help, -p/--port (8040), -l/--logs-folder (logs).
Parser makeQuilloParser();
inline constexpr int OPTION_HELP = 0, OPTION_PORT = 1, OPTION_LOGS = 2;

}  // namespace quillo::cli
