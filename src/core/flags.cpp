/*
 * Go-style command-line flags. Each *Var call stores its default into the caller's variable and
 * registers a setter closure that parses text into it, so each target must stay alive through
 * parse. parse walks the arguments, calls those setters, records the names given for wasSet and
 * leaves the unparsed tail in rest_. On an error it writes the message and the usage text through
 * emit, either to the out_ callback or to standard error.
 */
#include "core/flags.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "core/duration.hpp"
#include "core/int_literal.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace pontis::core {

// Only these twelve spellings are accepted; "yes" or "TrUe" give nullopt.
std::optional<bool> parseGoBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

namespace {

// Go's ParseInt with base 0 (no underscores), into I.
template <typename I>
Result<I> parseGoInt(const std::string& s) {
  const auto v = parseIntLiteral(s, {.leadingZeroOctal = true});
  // Syntax errors are told apart from every other failure, and all the others, including values
  // outside I, read "value out of range".
  if (!v && v.error() == IntLiteralError::kSyntax) return fail("parse error");
  if (!v || *v < std::numeric_limits<I>::min() || *v > std::numeric_limits<I>::max()) {
    return fail("value out of range");
  }
  return static_cast<I>(*v);
}

}  // namespace

void FlagSet::add(Flag f) { flags_.push_back(std::move(f)); }

FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void FlagSet::stringVar(std::string* target, std::string name, std::string def, std::string help) {
  *target = def;
  add(Flag{std::move(name), std::move(help), goQuote(def), "string", false, [target](const std::string& v) {
             *target = v;
             return ok();
           }});
  // Overwrites the quoted default handed to the Flag with the raw text; usage quotes it for string
  // flags, so it is never quoted twice.
  flags_.back().defText = def;
}

void FlagSet::boolVar(bool* target, std::string name, bool def, std::string help) {
  *target = def;
  // An empty type name plus isBool lets the flag stand without a value in both parse and usage.
  add(Flag{std::move(name), std::move(help), def ? "true" : "false", "", true,
           [target](const std::string& v) -> Status {
             auto b = parseGoBool(v);
             if (!b) return fail("parse error");
             *target = *b;
             return ok();
           }});
}

void FlagSet::intVar(int* target, std::string name, int def, std::string help) {
  *target = def;
  add(Flag{std::move(name), std::move(help), std::to_string(def), "int", false,
           [target](const std::string& v) -> Status {
             auto n = parseGoInt<int>(v);
             if (!n) return fail(n.error());
             *target = *n;
             return ok();
           }});
}

void FlagSet::int64Var(int64_t* target, std::string name, int64_t def, std::string help) {
  *target = def;
  add(Flag{std::move(name), std::move(help), std::to_string(def), "int", false,
           [target](const std::string& v) -> Status {
             auto n = parseGoInt<int64_t>(v);
             if (!n) return fail(n.error());
             *target = *n;
             return ok();
           }});
}

void FlagSet::durationVar(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def,
                          std::string help) {
  *target = def;
  add(Flag{std::move(name), std::move(help), formatGoDuration(def), "duration", false,
           [target](const std::string& v) -> Status {
             auto d = parseGoDuration(v);
             if (!d) return fail(d.error());
             *target = *d;
             return ok();
           }});
}

// Only names parsed from arguments count; a default alone is never recorded.
bool FlagSet::wasSet(const std::string& name) const {
  return std::find(setNames_.begin(), setNames_.end(), name) != setNames_.end();
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& f : flags_) {
    std::string line = "  -" + f.name;
    if (!f.typeName.empty()) line += " " + f.typeName;
    // Short boolean lines keep the help on the same line, as Go does.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += f.help;
    // Zero defaults ("false", "", "0", "0s") are left out of the help line.
    bool zero = f.isBool ? f.defText == "false" : (f.defText.empty() || f.defText == "0" || f.defText == "0s");
    if (!zero) {
      if (f.typeName == "string") {
        line += " (default " + goQuote(f.defText) + ")";
      } else {
        line += " (default " + f.defText + ")";
      }
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::emit(const std::string& text) const {
  if (out_) {
    out_(text);
    return;
  }
  // The fallback is file descriptor 2, and the outcome of the write is not checked.
  [[maybe_unused]] auto n = ::write(2, text.data(), text.size());
}

Status FlagSet::failf(std::string msg) {
  emit(msg + "\n");
  emit(usage());
  return fail(std::move(msg));
}

Status FlagSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // The first argument that is "-" alone or does not start with '-' ends parsing and stays in
    // rest_.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Rejects "---x", "-=x" and an empty name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (f == nullptr) {
      // "help" and "h" act as built-ins only while no flag of that name is registered; the
      // arguments after them go to rest_ and kFlagHelp is returned.
      if (name == "help" || name == "h") {
        emit(usage());
        rest_.assign(args.begin() + static_cast<long>(i), args.end());
        return fail(kFlagHelp);
      }
      return failf("flag provided but not defined: -" + name);
    }
    if (f->isBool) {
      // A bool flag takes a value only through "=", so "-v false" sets v to true and leaves
      // "false" as the first positional argument.
      if (hasValue) {
        if (!f->set(value)) return failf("invalid boolean value " + goQuote(value) + " for -" + name + ": parse error");
      } else {
        (void)f->set("true");
      }
    } else {
      // Other flags take "-n=5" or the next argument, even one starting with '-', so "-n -5" sets
      // n to -5.
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return failf("flag needs an argument: -" + name);
      if (auto st = f->set(value); !st) {
        return failf("invalid value " + goQuote(value) + " for flag -" + name + ": " + st.error().message());
      }
    }
    // A name is recorded once per occurrence, so a repeated flag appears twice, and its last value
    // is the one left in the target.
    setNames_.push_back(name);
  }
  // i never exceeds args.size(); the min keeps the iterator in range regardless.
  rest_.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  return ok();
}

}  // namespace pontis::core
