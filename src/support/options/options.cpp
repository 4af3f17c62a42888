/*
 * Matches command-line arguments against a flat table of names and writes each value straight
 * through the pointer registered with it. Registration fills the table, and parsing and the usage
 * text read it, so options must be registered before either runs. The targets belong to the caller
 * and must still exist during parsing. Values are stored as they are met, so an error or a help
 * request leaves the earlier ones in place.
 */
#include "support/options/options.h"

#include <algorithm>

#include <fmt/format.h>

namespace support::options {

void OptionSet::Switch(bool* target, std::vector<std::string> names, std::string help) {
  // Each name gets its own entry with the same target, so the last alias on the command line wins.
  // The help text is copied because every entry needs it.
  for (auto& name : names) options_.push_back({std::move(name), true, target, nullptr, help});
}

void OptionSet::Text(std::string* target, std::vector<std::string> names, std::string help) {
  for (auto& name : names) options_.push_back({std::move(name), false, nullptr, target, help});
}

void OptionSet::List(std::vector<std::string>* target, std::vector<std::string> names,
                     std::string help) {
  // A non-null list target is what makes Parse append instead of overwrite.
  for (auto& name : names)
    options_.push_back({std::move(name), false, nullptr, nullptr, help, target});
}

const OptionSet::Option* OptionSet::Find(std::string_view name) const {
  for (const Option& o : options_) {
    // With duplicate names, the first one registered wins.
    if (o.name == name) return &o;
  }
  return nullptr;
}

ParseOutcome OptionSet::Parse(std::span<const std::string> args, std::string& error) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone or a non-option ends parsing
    size_t dashes = (arg[1] == '-') ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--"
      // Steps over the "--" itself so that Rest() starts after it.
      ++i;
      break;
    }
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      error = fmt::format("bad flag syntax: {}", arg);
      return ParseOutcome::kError;
    }
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    // Only the first "=" splits: -o=a=b gives "a=b", and -o= gives an empty value without taking
    // the next argument.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    const Option* option = Find(name);
    if (option == nullptr) {
      // Tested after the lookup, so a registered "h" or "help" takes precedence.
      if (name == "h" || name == "help") return ParseOutcome::kHelp;
      error = fmt::format("flag provided but not defined: -{}", name);
      return ParseOutcome::kError;
    }
    if (option->is_switch) {
      // A bare switch never takes the next argument: in "-f false", f becomes true and "false"
      // ends parsing.
      if (!has_value) {
        *option->switch_target = true;
      } else if (value == "true" || value == "1" || value == "t" || value == "T" ||
                 value == "TRUE" || value == "True") {
        *option->switch_target = true;
      } else if (value == "false" || value == "0" || value == "f" || value == "F" ||
                 value == "FALSE" || value == "False") {
        *option->switch_target = false;
      } else {
        error = fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name);
        return ParseOutcome::kError;
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        error = fmt::format("flag needs an argument: -{}", name);
        return ParseOutcome::kError;
      }
      // Taken whatever it looks like: "-o -v" stores "-v" in o. Advancing i keeps the loop from
      // parsing it again.
      value = args[++i];
    }
    if (option->list_target != nullptr) {
      option->list_target->emplace_back(value);
    } else {
      *option->text_target = std::string(value);
    }
  }
  // i is the first unconsumed index, or args.size() when nothing is left, which gives an empty
  // list.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseOutcome::kOk;
}

std::string OptionSet::Usage() const {
  std::vector<const Option*> sorted;
  for (const Option& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Option* o : sorted) {
    // "  -v" is exactly 4 characters and passes the length test below; " string" makes any text
    // option too long for it.
    std::string line = fmt::format("  -{}", o->name);
    if (!o->is_switch) line += " string";
    // Short one-letter switches keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += o->help;
    out += line + "\n";
  }
  return out;
}

}  // namespace support::options
