// A small command-line application: flags of the application, then a command and its own flags.
// A flag may have aliases, is read from the command line ("--name value", "--name=value", "-a
// value" for a one-letter alias), else from the first of its environment variables that is set
// (even to the empty string), else takes its default. String-list flags collect every value
// given (on the command line, or one value per comma-separated entry of a variable).
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"

namespace kiln::cli {

using base::context::Context;
using base::errors::Error;

enum class FlagKind { kString, kStringList, kBool };

struct Flag {
  std::string name;
  std::vector<std::string> aliases;
  std::string usage;
  // Environment variables, in order of precedence.
  std::vector<std::string> env;
  std::string default_value;
  FlagKind kind = FlagKind::kString;
  bool hidden = false;
};

// The values of one set of flags after parsing.
class Values {
 public:
  // The flag's value (its default when it was not given); empty for an unknown name.
  std::string String(std::string_view name) const;
  std::vector<std::string> StringList(std::string_view name) const;
  bool Bool(std::string_view name) const;
  // Whether the value came from the command line or an environment variable.
  bool IsSet(std::string_view name) const;

 private:
  friend class Parser;
  struct Value {
    std::vector<std::string> values;
    bool set = false;
  };
  std::map<std::string, Value, std::less<>> values_;
};

struct Invocation {
  const Context& ctx;
  const Values& app;   // the application's flags
  const Values& own;   // the command's flags
  std::ostream& out;   // the application's output
};

struct Command {
  std::string name;
  std::string usage;
  std::vector<Flag> flags;
  std::function<Error(const Invocation&)> action;
};

struct App {
  std::string name;
  std::string usage;
  std::vector<Flag> flags;
  std::vector<Command> commands;
  // Runs before the command with the application's flags and the command's name; its error ends
  // the run before the command.
  std::function<Error(const Context&, const Values&, std::string_view command)> before;
  // Runs once the flags of a command parsed, after the command or a failed before-step, so that
  // it can undo what the before-step did.
  std::function<void()> after;

  // Runs over the process arguments (args[0] is the program). Without a command, or with "help"
  // or "--help", it writes the usage and succeeds.
  Error Run(const Context& ctx, std::span<const std::string> args, std::ostream& out) const;
};

}  // namespace kiln::cli
