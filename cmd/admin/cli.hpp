#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"

namespace kelvora::admin {

struct OptionSpec {
    std::string_view name;        // without the leading "--"
    std::string_view value_name;  // empty: a flag without a value
    std::string_view help;
    bool required = false;
};

struct CommandSpec {
    std::string_view name;
    std::string_view summary;  // one line, for the command list
    std::string_view details;  // further paragraphs of the command's help; may be empty
    std::vector<OptionSpec> options;
    // The name of the one argument without "--" the command takes (required then), such as "PREFIX";
    // empty when it takes none.
    std::string_view argument = {};
};

// The options of one command line, checked against its spec.
class Args {
public:
    // The value of an option; the empty text when it was not given.
    const std::string& Get(std::string_view name) const;
    bool Has(std::string_view name) const;
    // The argument without "--" (see CommandSpec::argument).
    const std::string& Argument() const { return argument_; }

private:
    friend Result<Args> ParseArgs(const CommandSpec& spec, const std::vector<std::string>& argv);
    std::map<std::string, std::string, std::less<>> values_;
    std::set<std::string, std::less<>> flags_;
    std::string argument_;
};

// Accepts "--name value" and "--name=value", and the command's one argument without "--" when it takes
// one. Fails on unknown or repeated options, a missing value, required option or argument, and on
// further arguments. "--help" is handled before this is called.
Result<Args> ParseArgs(const CommandSpec& spec, const std::vector<std::string>& argv);

// True when the arguments ask for help ("--help" or "-h" anywhere).
bool WantsHelp(const std::vector<std::string>& argv);

// The command's help text, ending with a newline.
std::string Usage(const CommandSpec& spec);

}  // namespace kelvora::admin
