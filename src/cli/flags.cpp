// Flag parsing for the "check", "run" and "install" commands.
#include "cli/flags.hpp"

#include <algorithm>

namespace inkfold {

const Error& errHelpRequested() {
  static const Error e("flag: help requested");
  return e;
}

void FlagSet::stringFlag(std::string name, std::string* target, std::string usage) {
  // The target's present value is recorded as the default for the usage text, so it must be set
  // before this call. The pointer is kept and must stay valid until parsing is done. Just one of
  // the two pointers is set, and that tells text flags from boolean ones.
  flags_.push_back({std::move(name), std::move(usage), *target, target, nullptr});
}

void FlagSet::boolFlag(std::string name, bool* target, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), *target ? "true" : "false", nullptr, target});
}

// The result points into `flags_`, so registering another flag can invalidate it.
FlagSet::Flag* FlagSet::find(const std::string& name) {
  auto it = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
  return it == flags_.end() ? nullptr : &*it;
}

void FlagSet::printUsage() const {
  *errors_ << "Usage of " << name_ << ":\n";
  auto sorted = flags_;
  std::sort(sorted.begin(), sorted.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
  for (const auto& f : sorted) {
    *errors_ << "  -" << f.name;
    if (f.text) *errors_ << " string";
    *errors_ << "\n    \t" << f.usage;
    if (f.text && !f.defaultText.empty()) *errors_ << " (default " << quote(f.defaultText) << ")";
    *errors_ << "\n";
  }
}

Error FlagSet::failure(std::string message) {
  *errors_ << message << "\n";
  printUsage();
  return Error(std::move(message));
}

Status FlagSet::parse(const std::vector<std::string>& args) {
  // A failed parse leaves `rest_` empty, but targets set by earlier arguments keep their new
  // values.
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as a non-flag and ends parsing, as does an empty argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return std::unexpected(failure("bad flag syntax: " + arg));
    std::string name = body;
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits, so "-name=a=b" yields the value "a=b". "-name=" yields an empty
    // value and does not consume the next argument.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    Flag* flag = find(name);
    if (flag == nullptr) {
      // Checked after the lookup, so a registered flag called "h" or "help" takes precedence.
      if (name == "help" || name == "h") {
        printUsage();
        return std::unexpected(errHelpRequested());
      }
      return std::unexpected(failure("flag provided but not defined: -" + name));
    }
    // A boolean never takes the following argument: "-force false" sets it to true, and "false"
    // then ends parsing as the first non-flag.
    if (flag->boolean) {
      if (!hasValue) {
        *flag->boolean = true;
      } else if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
                 value == "True") {
        *flag->boolean = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
                 value == "False") {
        *flag->boolean = false;
      } else {
        return std::unexpected(
            failure("invalid boolean value " + quote(value) + " for -" + name + ": parse error"));
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return std::unexpected(failure("flag needs an argument: -" + name));
      // Taken as it stands, even when it begins with a dash.
      value = args[++i];
    }
    *flag->text = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return {};
}

}  // namespace inkfold
