/*
 * Takes Windows command lines apart and puts them together. quoteArg adds just the quotes and
 * backslashes that the argument loop of splitCommandLine takes away again, so a change to one
 * needs the matching change to the other.
 */
#include "base/command_line.h"

#include "base/unicode.h"

namespace velmo {

namespace {
bool isBlank(char c) {
  return c == ' ' || c == '\t';
}
}  // namespace

std::vector<std::string> splitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  // The program name: quotes only group, backslashes are plain characters.
  std::string program;
  if (i < line.size() && line[i] == '"') {
    for (++i; i < line.size() && line[i] != '"'; ++i) program += line[i];
    if (i < line.size()) ++i;
  } else {
    for (; i < line.size() && !isBlank(line[i]); ++i) program += line[i];
  }
  args.push_back(program);
  while (i < line.size() && isBlank(line[i])) ++i;
  if (i >= line.size()) return args;

  // quotes: 0 outside quotes, 1 inside, 2 just after a closing quote; a third
  // quote in a row yields a literal quote, as CommandLineToArgvW does.
  std::string arg;
  int quotes = 0;
  std::size_t backslashes = 0;
  while (i < line.size()) {
    char c = line[i];
    if (isBlank(c) && quotes == 0) {
      args.push_back(arg);
      arg.clear();
      backslashes = 0;
      while (i < line.size() && isBlank(line[i])) ++i;
      // Blanks at the end of the line add no empty argument.
      if (i >= line.size()) return args;
      continue;
    }
    if (c == '\\') {
      arg += c;
      ++backslashes;
      ++i;
      continue;
    }
    if (c == '"') {
      // The backslashes are already in arg, so half of them come off again. Two before a quote
      // leave one, and the quote groups; three leave one and a literal quote.
      if (backslashes % 2 == 0) {
        arg.resize(arg.size() - backslashes / 2);
        ++quotes;
      } else {
        arg.resize(arg.size() - backslashes / 2 - 1);
        arg += '"';
      }
      backslashes = 0;
      ++i;
      // In "a""b the second quote makes 2 and the third makes 3, which adds a literal quote and
      // ends the grouping: a"b.
      while (i < line.size() && line[i] == '"') {
        if (++quotes == 3) {
          arg += '"';
          quotes = 0;
        }
        ++i;
      }
      if (quotes == 2) quotes = 0;
      continue;
    }
    arg += c;
    backslashes = 0;
    ++i;
  }
  args.push_back(arg);
  return args;
}

std::string quoteArg(std::string_view arg) {
  // Without the quotes an empty argument would vanish between the blanks.
  if (arg.empty()) return "\"\"";
  bool space = false, special = false;
  for (char c : arg) {
    if (c == ' ' || c == '\t') space = true;
    if (c == '"' || c == '\\') special = true;
  }
  if (!space && !special) return std::string(arg);
  std::string out;
  if (space) out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // The backslashes are already in out; as many again and one more keep the quote literal, so
      // \" becomes \\\".
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out += c;
  }
  if (space) {
    // Doubled, or the last backslash would make the closing quote a literal one.
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

std::string buildCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = quoteArg(program);
  for (const auto& a : args) line += ' ' + quoteArg(a);
  return line;
}

std::string modeArgument(std::string_view line) {
  auto args = splitCommandLine(line);
  return args.size() > 1 ? toLower(args[1]) : std::string();
}

}  // namespace velmo
