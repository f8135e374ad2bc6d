/*
 * Runs the command-line parser over tables of arguments and compares its usage text with expected
 * texts character by character. The parse table uses the parser that makeQuilloParser returns and
 * checks the help flag, error, port and log folder for each row, so it also fixes how far parsing
 * got before it stopped. The layout table builds its own parsers, help option first, to reach the
 * widths at which the usage line wraps.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"

namespace quillo::cli {
namespace {

// One argument list and the whole result it must give. An empty port or logs can mean that parsing
// stopped before storing it, or that the value taken was itself empty.
struct ParseCase {
  const char* note;
  // The program name is not part of the list: the row with foo alone reports foo as unknown.
  std::vector<std::string> args;
  bool help;
  std::string error;
  std::string port;
  std::string logs;
};

// The rows follow from separate passes over the arguments: help, then port, then log folder, each
// storing its value or default before the next starts. With -l alone the port pass stores 8040 and
// the folder pass fails, so logs stays empty. With -l -p 80 the port pass takes 80 and empties
// both slots, and the folder pass then accepts the emptied slot after -l as its value.
const ParseCase PARSE_CASES[] = {
    {"no arguments: both defaults", {}, false, "", "8040", "logs"},
    {"separate values taken unchanged",
     {"-p", "9090", "-l", "/var/tmp/srv-logs"},
     false,
     "",
     "9090",
     "/var/tmp/srv-logs"},
    {"long names, separate values",
     {"--logs-folder", "/srv/l", "--port", "1"},
     false,
     "",
     "1",
     "/srv/l"},
    {"long name with =", {"--port=9090"}, false, "", "9090", "logs"},
    {"-l=mylogs holds no h", {"-l=mylogs"}, false, "", "8040", "mylogs"},
    {"-l=... with an h after the dash is help", {"-l=/home/me/logs"}, true, "", "", ""},
    {"--logs-folder= with a path",
     {"--logs-folder=/home/me/logs"},
     false,
     "",
     "8040",
     "/home/me/logs"},
    {"-l with a separate path", {"-l", "/home/me/logs"}, false, "", "8040", "/home/me/logs"},
    {"a stray word is reported after the defaults are stored",
     {"foo"},
     false,
     "unknown arguments foo",
     "8040",
     "logs"},
    {"left-overs in their order",
     {"a", "-p", "1", "b"},
     false,
     "unknown arguments a b",
     "1",
     "logs"},
    {"-p as the last argument", {"-p"}, false, "not enough arguments for -p|--port", "", ""},
    {"-l as the last argument keeps the port default",
     {"-l"},
     false,
     "not enough arguments for -l|--logs-folder",
     "8040",
     ""},
    {"a value emptied by an earlier pass is still taken", {"-l", "-p", "80"}, false, "", "80", ""},
    {"a value may look like an option", {"-p", "-l"}, false, "", "-l", "logs"},
    {"a value may be empty", {"-p", ""}, false, "", "", "logs"},
    {"second -p after a value; processing ends",
     {"-p", "1", "-p", "2"},
     false,
     "[-p|--port] can only be present once",
     "1",
     ""},
    {"second mention in the = form",
     {"--port=1", "-p=2"},
     false,
     "[-p|--port] can only be present once",
     "1",
     ""},
    {"-pp", {"-pp"}, false, "[-p|--port] argument: The parameter must follow", "", ""},
    {"-ll after the port pass finished",
     {"-ll"},
     false,
     "[-l|--logs-folder] argument: The parameter must follow",
     "8040",
     ""},
    {"-pp before its = is still doubled",
     {"-pp=1"},
     false,
     "[-p|--port] argument: The parameter must follow",
     "",
     ""},
    {"-hh", {"-hh"}, false, "[-h|--help] can only be present once", "", ""},
    {"h twice among other letters",
     {"-xhyh"},
     false,
     "[-h|--help] can only be present once",
     "",
     ""},
    {"-h= has nothing after =", {"-h="}, false, "not enough arguments for -h|--help", "", ""},
    {"--help= has nothing after =",
     {"--help="},
     false,
     "not enough arguments for -h|--help",
     "",
     ""},
    {"-h=x: the text after = is ignored", {"-h=x"}, true, "", "", ""},
    {"--help=x", {"--help=x"}, true, "", "", ""},
    {"-h", {"-h"}, true, "", "", ""},
    {"--help", {"--help"}, true, "", "", ""},
    {"h anywhere after a single dash", {"-xhy"}, true, "", "", ""},
    {"--port= has nothing after =",
     {"--port="},
     false,
     "not enough arguments for -p|--port",
     "",
     ""},
    {"-p= has nothing after =", {"-p="}, false, "not enough arguments for -p|--port", "", ""},
    {"help wins over a stray word before it", {"foo", "-h"}, true, "", "", ""},
    {"help wins over a later pass's error", {"-p", "-h"}, true, "", "", ""},
    {"help wins over -pp", {"-pp", "-h"}, true, "", "", ""},
    {"an earlier error in the help pass comes first",
     {"-hh", "-h"},
     false,
     "[-h|--help] can only be present once",
     "",
     ""},
    {"help before an error of its own pass", {"-h", "-hh"}, true, "", "", ""},
    {"-xp names -p but is not consumed",
     {"-xp", "9"},
     false,
     "unknown arguments -xp 9",
     "9",
     "logs"},
    {"-pl names -l, not -p", {"-pl", "x"}, false, "unknown arguments -pl x", "8040", "x"},
    {"-p8080 names nothing", {"-p8080"}, false, "unknown arguments -p8080", "8040", "logs"},
    {"-px names nothing", {"-px", "1"}, false, "unknown arguments -px 1", "8040", "logs"},
    {"--", {"--"}, false, "unknown arguments --", "8040", "logs"},
    {"-", {"-"}, false, "unknown arguments -", "8040", "logs"},
    {"unknown long option", {"--xyz"}, false, "unknown arguments --xyz", "8040", "logs"},
    {"unknown letter", {"-x"}, false, "unknown arguments -x", "8040", "logs"},
    {"long name needs exactly two dashes",
     {"---port", "1"},
     false,
     "unknown arguments ---port 1",
     "8040",
     "logs"},
    {"--port=a=b: the part before the last = is not --port",
     {"--port=a=b"},
     false,
     "unknown arguments --port=a=b",
     "8040",
     "logs"},
    {"-p=a=b: neither part names -p",
     {"-p=a=b"},
     false,
     "unknown arguments -p=a=b",
     "8040",
     "logs"},
    {"-a=p=5: the part before the last = names -p and is consumed",
     {"-a=p=5"},
     false,
     "",
     "5",
     "logs"},
    {"-x=p=: the part before the last = names -p, nothing after",
     {"-x=p="},
     false,
     "not enough arguments for -p|--port",
     "",
     ""},
    {"-p=p: the = form is tried before the doubled letter", {"-p=p"}, false, "", "p", "logs"},
    {"-x=pp: the whole argument holds p twice",
     {"-x=pp"},
     false,
     "[-p|--port] argument: The parameter must follow",
     "",
     ""},
    {"-xp=9 is consumed in the = form", {"-xp=9"}, false, "", "9", "logs"},
    {"a separate value may hold =", {"-l", "a=b"}, false, "", "8040", "a=b"},
    {"--logs-folder==x: the part before the last = is no long name",
     {"--logs-folder==x"},
     false,
     "unknown arguments --logs-folder==x",
     "8040",
     "logs"},
};

TEST(CliParse, Table) {
  // One parser serves all the rows, so a value kept from one parse to the next would spoil a later
  // row that expects the defaults.
  const Parser parser = makeQuilloParser();
  for (const ParseCase& c : PARSE_CASES) {
    SCOPED_TRACE(c.note);
    const ParseResult outcome = parser.parse(c.args);
    EXPECT_EQ(outcome.help, c.help);
    EXPECT_EQ(outcome.error, c.error);
    // Compared after errors and help too, so a change in the order of the passes shows even where
    // the message stays the same.
    EXPECT_EQ(outcome.port, c.port);
    EXPECT_EQ(outcome.logFolder, c.logs);
  }
}

// Trailing blanks count here. The third line is 14 blanks, the width of "usage: quillo ", because
// an empty description is still indented. Names are padded to the longest one plus a blank, and a
// help text puts one more blank before itself.
const char QUILLO_USAGE[] =
    "usage: quillo [-h|--help] [-p|--port \"<value>\"] [-l|--logs-folder \"<value>\"]\n"
    "\n"
    "              \n"
    "\n"
    "Arguments:\n"
    "\n"
    "  -h  --help         Print help information\n"
    "  -p  --port        \n"
    "  -l  --logs-folder \n"
    "\n";

TEST(CliUsage, QuilloTextExactly) {
  const Parser parser = makeQuilloParser();
  EXPECT_EQ(parser.usage(), QUILLO_USAGE);
  // Pins the expected text itself: trimming trailing blanks both here and in the parser would
  // still fail this count.
  EXPECT_EQ(parser.usage().size(), 193u);
  EXPECT_EQ(parser.helpText(), std::string(QUILLO_USAGE) + "\n");
}

struct UsageCase {
  const char* note;
  std::string name;
  std::string description;
  std::vector<Option> options;  // after the help option
  std::string expected;
};

// The true makes the usage line show "<value>" after the long name. The fourth field, "d" here,
// adds nothing to the expected texts.
Option valueOption(char letter, std::string longName, std::string help = "") {
  return Option{letter, std::move(longName), true, "d", std::move(help)};
}

// Without a value there is no blank inside the brackets, so wrapping can only move the option
// whole.
Option flagOption(char letter, std::string longName) {
  return Option{letter, std::move(longName), false, "", ""};
}

// The line up to [-h|--help] takes 25 columns; a blank, the 6 of [-a|--, 46 letters and the
// closing bracket bring it to 79. One letter more makes 80.
const std::string LONG_46(46, 'x');
const std::string LONG_47(47, 'x');

const UsageCase USAGE_CASES[] = {
    {"whole token moves when little room is left, a token split at its space when much is",
     "quillo",
     "",
     {valueOption('p', "port"), valueOption('l', "logs-folder"), valueOption('a', "address"),
      valueOption('t', "threads"), valueOption('v', "verbose")},
     "usage: quillo [-h|--help] [-p|--port \"<value>\"] [-l|--logs-folder \"<value>\"]\n"
     "              [-a|--address \"<value>\"] [-t|--threads \"<value>\"] [-v|--verbose\n"
     "              \"<value>\"]\n"
     "\n"
     "              \n"
     "\n"
     "Arguments:\n"
     "\n"
     "  -h  --help         Print help information\n"
     "  -p  --port        \n"
     "  -l  --logs-folder \n"
     "  -a  --address     \n"
     "  -t  --threads     \n"
     "  -v  --verbose     \n"
     "\n"},
    {"nine columns free: the first word still fills the line to 79; longer name, description",
     "quillo-static-file-server",
     "Serves files",
     {valueOption('d', "directory", "Folder to serve"), valueOption('y', "z")},
     "usage: quillo-static-file-server [-h|--help] [-d|--directory \"<value>\"] [-y|--z\n"
     "                                 \"<value>\"]\n"
     "\n"
     "                                 Serves files\n"
     "\n"
     "Arguments:\n"
     "\n"
     "  -h  --help       Print help information\n"
     "  -d  --directory  Folder to serve\n"
     "  -y  --z         \n"
     "\n"},
    {"a line of 79 stays",
     "quillo",
     "",
     {flagOption('a', LONG_46)},
     "usage: quillo [-h|--help] [-a|--" + LONG_46 + "]\n\n              \n\nArguments:\n\n" +
         "  -h  --help" + std::string(43, ' ') + " Print help information\n" + "  -a  --" +
         LONG_46 + " \n\n"},
    {"a line of 80 wraps",
     "quillo",
     "",
     {flagOption('a', LONG_47)},
     "usage: quillo [-h|--help]\n              [-a|--" + LONG_47 +
         "]\n\n              \n\nArguments:\n\n" + "  -h  --help" + std::string(44, ' ') +
         " Print help information\n" + "  -a  --" + LONG_47 + " \n\n"},
};

TEST(CliUsage, Layout) {
  for (const UsageCase& c : USAGE_CASES) {
    SCOPED_TRACE(c.note);
    Parser parser(c.name, c.description);
    // Help is added first because the expected texts list it first.
    parser.addHelp("Print help information");
    for (const Option& option : c.options) parser.add(option);
    const std::string usage = parser.usage();
    EXPECT_EQ(usage, c.expected);
    // No line reaches the width.
    std::size_t start = 0;
    // Text after the last newline would go unmeasured, but the comparison above already requires
    // the usage to end in one.
    for (std::size_t end = usage.find('\n'); end != std::string::npos;
         start = end + 1, end = usage.find('\n', start)) {
      // The newline is not counted, so a line of 79 columns passes and one of 80 fails.
      EXPECT_LT(end - start, 80u) << usage.substr(start, end - start);
    }
  }
}

}  // namespace
}  // namespace quillo::cli
