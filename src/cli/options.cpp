// The option parser: each option takes one pass over the arguments, in table order, and the
// same table lays out the usage text.
#include "cli/options.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

namespace quillo::cli {

namespace {

constexpr int USAGE_WIDTH = 80;
constexpr std::string_view USAGE_PREFIX = "usage: ";
constexpr std::string_view VALUE_PLACEHOLDER = "\"<value>\"";
// Option lines pad "  -x  --long" to the longest long name plus this.
constexpr std::size_t OPTION_COLUMN_EXTRA = 9;

// "-p|--port": how messages and the usage text write an option.
std::string displayName(const Option& option) {
  return "-" + std::string(1, option.letter) + "|--" + option.longName;
}

// How an argument refers to an option: `count` is how often it names it (0: not at all), and
// `error` is set when the argument holds a value option's letter more than once.
struct Naming {
  int count = 0;
  std::string error;
};

Naming checkName(const Option& option, std::string_view arg) {
  if (arg.starts_with("--")) {
    return {!option.longName.empty() && arg.substr(2) == option.longName ? 1 : 0, {}};
  }
  if (arg.size() < 2 || arg.front() != '-') return {};
  const std::string_view letters = arg.substr(1);
  const int count = static_cast<int>(std::count(letters.begin(), letters.end(), option.letter));
  // A flag may be grouped anywhere among other letters; a value option must end the group.
  if (!option.takesValue) return {count, {}};
  if (count > 1) return {0, "[" + displayName(option) + "] argument: The parameter must follow"};
  return {count == 1 && letters.back() == option.letter ? 1 : 0, {}};
}

// Appends `add` after one space, moving it to a fresh line (indented by `indent`) when the
// current line would reach the width. With enough room left, a token that does not fit is first
// split at its spaces so that its leading words can still fill the current line.
void appendWrapped(std::string& text, std::string_view add, std::string_view indent,
                   bool canSplit) {
  const std::size_t lineStart = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
  const int lineLength = static_cast<int>(text.size() - lineStart);
  if (lineLength + 1 + static_cast<int>(add.size()) >= USAGE_WIDTH) {
    if (canSplit && USAGE_WIDTH - lineLength > USAGE_WIDTH / 10) {
      std::size_t begin = 0;
      while (true) {
        const std::size_t space = add.find(' ', begin);
        appendWrapped(text, add.substr(begin, space - begin), indent, false);
        if (space == std::string_view::npos) return;
        begin = space + 1;
      }
    }
    text += '\n';
    text += indent;
  }
  text += ' ';
  text += add;
}

std::string usageToken(const Option& option) {
  std::string token = "[" + displayName(option);
  if (option.takesValue) {
    token += ' ';
    token += VALUE_PLACEHOLDER;
  }
  return token + "]";
}

}  // namespace

Parser::Parser(std::string name, std::string description)
    : name_(std::move(name)), description_(std::move(description)) {}

void Parser::addHelp(std::string helpText) {
  options_.push_back(Option{'h', "help", false, "", std::move(helpText)});
}

void Parser::add(Option option) {
  options_.push_back(std::move(option));
}

ParseResult Parser::parse(const std::vector<std::string>& args) const {
  ParseResult outcome;
  const auto store = [&outcome](const Option& option, const std::string& value) {
    if (option.value) outcome.*option.value = value;
  };
  // Consumed arguments become empty texts in place, so positions keep their meaning.
  std::vector<std::string> rest = args;

  for (const Option& option : options_) {
    const std::string name = displayName(option);
    const auto fail = [&outcome](std::string message) {
      outcome.error = std::move(message);
      return outcome;
    };
    bool given = false;

    for (std::size_t j = 0; j < rest.size(); ++j) {
      const std::string arg = rest[j];
      if (arg.empty()) continue;

      // "-p=8080" names the option before its last "=" and carries the value after it; any
      // other argument may name it whole and take the next position's text as the value.
      Naming naming;
      std::optional<std::string> value;
      const std::size_t eq = arg.rfind('=');
      if (eq != std::string::npos) naming = checkName(option, std::string_view(arg).substr(0, eq));
      if (!naming.error.empty()) return fail(naming.error);
      const bool attached = naming.count > 0;
      if (attached) {
        if (eq + 1 < arg.size()) value = arg.substr(eq + 1);
      } else {
        naming = checkName(option, arg);
        if (!naming.error.empty()) return fail(naming.error);
        if (naming.count == 0) continue;
        // Whatever the next position holds, even a text an earlier pass emptied.
        if (j + 1 < rest.size()) value = rest[j + 1];
      }
      // An "=" must carry a value even for a flag; a separate value only matters to an option
      // that takes one.
      if (!value && (attached || option.takesValue)) {
        return fail("not enough arguments for " + name);
      }
      if (!option.takesValue) {
        if (naming.count > 1) return fail("[" + name + "] can only be present once");
        outcome.help = true;
        return outcome;
      }
      if (given) return fail("[" + name + "] can only be present once");
      store(option, *value);
      given = true;
      if (attached) {
        rest[j].clear();
      } else if (arg == std::string("-") + option.letter || arg == "--" + option.longName) {
        // Only the plain spellings are consumed; "-xp 9" stays to be reported as unknown.
        rest[j].clear();
        rest[j + 1].clear();
      }
    }

    if (!given) store(option, option.defaultValue);
  }

  std::string unknown;
  for (const std::string& arg : rest) {
    if (arg.empty()) continue;
    unknown += unknown.empty() ? "unknown arguments " : " ";
    unknown += arg;
  }
  outcome.error = std::move(unknown);
  return outcome;
}

std::string Parser::usage() const {
  const std::string indent(USAGE_PREFIX.size() + name_.size(), ' ');
  std::string text = std::string(USAGE_PREFIX) + name_;
  for (const Option& option : options_) appendWrapped(text, usageToken(option), indent, true);

  text += "\n\n";
  text += indent;
  appendWrapped(text, description_, indent, true);
  text += "\n\nArguments:\n\n";

  std::size_t longest = 0;
  for (const Option& option : options_) longest = std::max(longest, option.longName.size());
  for (const Option& option : options_) {
    std::string line = "  -" + std::string(1, option.letter) + "  --" + option.longName;
    line.resize(std::max(line.size(), longest + OPTION_COLUMN_EXTRA), ' ');
    if (!option.help.empty()) line += " " + option.help;
    text += line + "\n";
  }
  return text + "\n";
}

Parser makeQuilloParser() {
  Parser parser("quillo", "");
  parser.addHelp("Print help information");
  parser.add(Option{'p', "port", true, "8040", "", &ParseResult::port});
  parser.add(Option{'l', "logs-folder", true, "logs", "", &ParseResult::logFolder});
  return parser;
}

}  // namespace quillo::cli
