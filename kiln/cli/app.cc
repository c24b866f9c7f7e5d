#include "kiln/cli/app.h"

#include <cstdlib>
#include <optional>

namespace kiln::cli {

using base::errors::New;

std::string Values::String(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.values.empty()) return {};
  return it->second.values.back();
}

std::vector<std::string> Values::StringList(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::vector<std::string>{} : it->second.values;
}

bool Values::Bool(std::string_view name) const { return String(name) == "true"; }

bool Values::IsSet(std::string_view name) const {
  auto it = values_.find(name);
  return it != values_.end() && it->second.set;
}

namespace {

std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

std::vector<std::string> SplitCommas(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string Dashed(std::string_view name) {
  return (name.size() == 1 ? "-" : "--") + std::string(name);
}

void WriteFlags(std::ostream& out, const std::vector<Flag>& flags) {
  for (const Flag& f : flags) {
    if (f.hidden) continue;
    out << "   " << Dashed(f.name);
    for (const auto& a : f.aliases) out << ", " << Dashed(a);
    if (f.kind != FlagKind::kBool) out << " value";
    out << "\t" << f.usage;
    if (!f.default_value.empty()) out << " (default: \"" << f.default_value << "\")";
    if (!f.env.empty()) {
      out << " [";
      for (size_t i = 0; i < f.env.size(); i++) out << (i ? ", $" : "$") << f.env[i];
      out << "]";
    }
    out << "\n";
  }
}

}  // namespace

// Reads flags from args starting at pos until the first argument that is not a flag (or "--",
// which is consumed); fills values from the command line, the environment and the defaults.
class Parser {
 public:
  static Error Parse(const std::vector<Flag>& flags, std::span<const std::string> args,
                     size_t& pos, Values& values) {
    for (const Flag& f : flags) {
      auto& v = values.values_[f.name];
      v = {};
    }
    auto find = [&flags](std::string_view name) -> const Flag* {
      for (const Flag& f : flags) {
        if (f.name == name) return &f;
        for (const auto& a : f.aliases) {
          if (a == name) return &f;
        }
      }
      return nullptr;
    };
    std::map<std::string, bool, std::less<>> from_args;
    while (pos < args.size()) {
      std::string_view arg = args[pos];
      if (arg == "--") {
        pos++;
        break;
      }
      if (arg.size() < 2 || arg[0] != '-') break;
      std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
      std::optional<std::string> inline_value;
      if (size_t eq = body.find('='); eq != std::string_view::npos) {
        inline_value = std::string(body.substr(eq + 1));
        body = body.substr(0, eq);
      }
      const Flag* f = find(body);
      if (f == nullptr) return New("flag provided but not defined: " + std::string(arg));
      pos++;
      std::string value;
      if (f->kind == FlagKind::kBool) {
        if (inline_value) {
          auto b = ParseBool(*inline_value);
          if (!b) return New("invalid boolean value \"" + *inline_value + "\" for flag " +
                             Dashed(f->name));
          value = *b ? "true" : "false";
        } else {
          value = "true";
        }
      } else if (inline_value) {
        value = *inline_value;
      } else {
        if (pos >= args.size()) return New("flag needs an argument: " + std::string(arg));
        value = args[pos++];
      }
      auto& v = values.values_[f->name];
      if (!from_args[f->name] || f->kind != FlagKind::kStringList) v.values.clear();
      from_args[f->name] = true;
      v.values.push_back(std::move(value));
      v.set = true;
    }
    for (const Flag& f : flags) {
      auto& v = values.values_[f.name];
      if (v.set) continue;
      for (const auto& name : f.env) {
        const char* e = std::getenv(name.c_str());
        if (e == nullptr) continue;
        if (f.kind == FlagKind::kStringList) {
          v.values = SplitCommas(e);
        } else if (f.kind == FlagKind::kBool) {
          auto b = ParseBool(e);
          if (!b) {
            return New("invalid boolean value \"" + std::string(e) + "\" for flag " +
                       Dashed(f.name) + " from " + name);
          }
          v.values = {*b ? "true" : "false"};
        } else {
          v.values = {e};
        }
        v.set = true;
        break;
      }
      if (!v.set) {
        if (f.kind == FlagKind::kStringList) {
          v.values = SplitCommas(f.default_value);
        } else if (f.kind == FlagKind::kBool) {
          v.values = {f.default_value == "true" ? "true" : "false"};
        } else {
          v.values = {f.default_value};
        }
      }
    }
    return nullptr;
  }
};

Error App::Run(const Context& ctx, std::span<const std::string> args, std::ostream& out) const {
  auto write_usage = [this, &out] {
    out << "NAME:\n   " << name << " - " << usage << "\n\nCOMMANDS:\n";
    for (const Command& c : commands) out << "   " << c.name << "\t" << c.usage << "\n";
    out << "\nGLOBAL OPTIONS:\n";
    WriteFlags(out, flags);
  };
  size_t pos = args.empty() ? 0 : 1;
  Values app_values;
  std::vector<Flag> app_flags = flags;
  app_flags.push_back(Flag{"help", {"h"}, "show help", {}, "", FlagKind::kBool, true});
  if (Error err = Parser::Parse(app_flags, args, pos, app_values)) return err;
  if (app_values.Bool("help") || pos >= args.size() || args[pos] == "help") {
    write_usage();
    return nullptr;
  }
  const Command* cmd = nullptr;
  for (const Command& c : commands) {
    if (c.name == args[pos]) cmd = &c;
  }
  if (cmd == nullptr) return New("no such command: " + args[pos]);
  pos++;
  Values own;
  std::vector<Flag> cmd_flags = cmd->flags;
  cmd_flags.push_back(Flag{"help", {"h"}, "show help", {}, "", FlagKind::kBool, true});
  if (Error err = Parser::Parse(cmd_flags, args, pos, own)) return err;
  if (own.Bool("help")) {
    out << "NAME:\n   " << name << " " << cmd->name << " - " << cmd->usage << "\n\nOPTIONS:\n";
    WriteFlags(out, cmd->flags);
    return nullptr;
  }
  if (pos < args.size()) return New("unexpected argument: " + args[pos]);
  Error err = before ? before(ctx, app_values, cmd->name) : nullptr;
  if (!err && cmd->action) err = cmd->action(Invocation{ctx, app_values, own, out});
  if (after) after();
  return err;
}

}  // namespace kiln::cli
