// A small flag parser with the conventional single-dash rules: "-name value", "-name=value",
// one or two dashes, parsing stops at the first non-flag, -h/-help prints the usage.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace inkfold {

// The error returned for -h and -help.
const Error& errHelpRequested();  // "flag: help requested"

class FlagSet {
 public:
  // `errors` receives the usage text and parse messages (standard error in the agent).
  FlagSet(std::string name, std::ostream& errors) : name_(std::move(name)), errors_(&errors) {}

  // A text flag; `target` holds the default and receives the value.
  void stringFlag(std::string name, std::string* target, std::string usage);
  // A boolean flag: "-name", "-name=true" or "-name=false".
  void boolFlag(std::string name, bool* target, std::string usage);

  // Parses `args`; arguments after the first non-flag (or after "--") are left in `rest()`.
  Status parse(const std::vector<std::string>& args);
  const std::vector<std::string>& rest() const { return rest_; }
  void printUsage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defaultText;
    std::string* text = nullptr;
    bool* boolean = nullptr;
  };
  Flag* find(const std::string& name);
  Error failure(std::string message);

  std::string name_;
  std::ostream* errors_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace inkfold
