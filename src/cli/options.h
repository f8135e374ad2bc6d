// The command-line parser: one option table drives both the parsing and the usage text.
#pragma once

#include <string>
#include <vector>

namespace quillo::cli {

// What the command line said. A value stays empty where nothing was stored: an option after
// the one that failed is not processed.
struct ParseResult {
  bool help = false;  // the help option was found: print helpText() and exit 0
  std::string error;  // empty when parsing succeeded
  std::string port;
  std::string logFolder;
};

struct Option {
  char letter;           // 'p' for -p
  std::string longName;  // "port" for --port
  bool takesValue;       // false for a flag such as --help
  std::string defaultValue;
  std::string help;  // may be empty
  // Where an option that takes a value stores it.
  std::string ParseResult::*value = nullptr;
};

class Parser {
 public:
  Parser(std::string name, std::string description);
  // Options are processed in the order they are added; the help option comes first.
  void addHelp(std::string helpText);
  void add(Option option);
  ParseResult parse(const std::vector<std::string>& args) const;  // args without argv[0]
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

}  // namespace quillo::cli
