/*
 * Turns a command line into checked options and prints a command's help, both from the same
 * CommandSpec, so that what is accepted and what is listed agree. ParseArgs walks the entries once
 * from left to right, files each option under flags_ or values_, and looks for missing ones only
 * after the last entry. Handlers then read the result through Get and Has; nothing is converted or
 * trimmed here.
 */
#include "cmd/admin/cli.hpp"

#include <algorithm>
#include <optional>

#include "internal/util/compiler.hpp"

namespace kelvora::admin {

namespace {

// Exact match only, no abbreviations. The pointer refers into spec.options, so it must not outlive
// the spec.
const OptionSpec* FindOption(const CommandSpec& spec, std::string_view name) {
    for (const auto& o : spec.options) {
        if (o.name == name) return &o;
    }
    return nullptr;
}

std::string SeeHelp(const CommandSpec& spec) { return " (see: admin " + std::string(spec.name) + " --help)"; }

}  // namespace

// The fallback is static so that the returned reference stays valid. A flag lives in flags_, so
// Get gives the empty text for it even when it was given; ask Has.
const std::string& Args::Get(std::string_view name) const {
    static const std::string kEmpty;
    auto it = values_.find(name);
    return it == values_.end() ? kEmpty : it->second;
}

bool Args::Has(std::string_view name) const { return flags_.contains(name) || values_.contains(name); }

bool WantsHelp(const std::vector<std::string>& argv) {
    return std::ranges::any_of(argv, [](const std::string& a) { return a == "--help" || a == "-h"; });
}

Result<Args> ParseArgs(const CommandSpec& spec, const std::vector<std::string>& argv) {
    Args args;
    // Kept apart from argument_ because an empty entry also counts as the argument.
    bool have_argument = false;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (!arg.starts_with("--") && !spec.argument.empty() && !have_argument) {
            args.argument_ = arg;
            have_argument = true;
            continue;
        }
        if (!arg.starts_with("--") || arg.size() == 2) {
            return Fail("unexpected argument \"" + arg + "\"" + SeeHelp(spec));
        }
        std::string_view name(arg);
        name.remove_prefix(2);
        std::optional<std::string> inline_value;
        // Splits at the first '=': --value=a=b gives the name value and the text a=b, and --name=
        // gives a value that is present but empty.
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            inline_value = std::string(name.substr(eq + 1));
            name = name.substr(0, eq);
        }
        if (name == "password") {
            // Command lines are visible to other users of the machine and kept in shell histories.
            return Fail(
                std::string("passwords are never taken from the command line: give the password on "
                            "standard input or type it at the prompt"));
        }
        const OptionSpec* option = FindOption(spec, name);
        if (option == nullptr) return Fail("unknown option --" + std::string(name) + SeeHelp(spec));
        // Without this check emplace would silently keep the first value.
        if (args.Has(name)) return Fail("option --" + std::string(name) + " given twice");
        if (option->value_name.empty()) {
            if (inline_value) return Fail("option --" + std::string(name) + " takes no value");
            args.flags_.emplace(name);
            continue;
        }
        if (!inline_value) {
            if (i + 1 >= argv.size()) {
                return Fail("option --" + std::string(name) + " needs a value (" + std::string(option->value_name) +
                            ")");
            }
            // Takes the next entry whatever it looks like, even one beginning with "--", and steps
            // over it so the loop does not read it as an option.
            inline_value = argv[++i];
        }
        args.values_.emplace(std::string(name), std::move(*inline_value));
    }
    for (const auto& o : spec.options) {
        // Tests presence, not content: --name= passes, and the handler must refuse blanks itself.
        if (o.required && !args.Has(o.name)) {
            return Fail("missing option --" + std::string(o.name) + SeeHelp(spec));
        }
    }
    if (!spec.argument.empty() && !have_argument) return Fail("missing " + std::string(spec.argument) + SeeHelp(spec));
    return args;
}

std::string Usage(const CommandSpec& spec) {
    std::string out = "usage: admin " + std::string(spec.name);
    if (!spec.argument.empty()) out += " " + std::string(spec.argument);
    for (const auto& o : spec.options) {
        std::string part = "--" + std::string(o.name);
        KELVORA_GCC12_NO_RESTRICT_BEGIN
        if (!o.value_name.empty()) part += " " + std::string(o.value_name);
        KELVORA_GCC12_NO_RESTRICT_END
        out += o.required ? " " + part : " [" + part + "]";
    }
    out += "\n\n" + std::string(spec.summary) + "\n";
    if (!spec.details.empty()) out += "\n" + std::string(spec.details) + "\n";
    if (!spec.options.empty()) {
        out += "\noptions:\n";
        std::size_t width = 0;
        std::vector<std::string> heads;
        for (const auto& o : spec.options) {
            std::string head = "--" + std::string(o.name);
            KELVORA_GCC12_NO_RESTRICT_BEGIN
            if (!o.value_name.empty()) head += " " + std::string(o.value_name);
            KELVORA_GCC12_NO_RESTRICT_END
            width = std::max(width, head.size());
            heads.push_back(std::move(head));
        }
        // width is the longest head, so the subtraction cannot wrap: with heads of 5 and 8
        // characters the first gets 8 - 5 + 2 = 5 spaces.
        for (std::size_t i = 0; i < spec.options.size(); ++i) {
            out += "  " + heads[i] + std::string(width - heads[i].size() + 2, ' ') + std::string(spec.options[i].help) +
                   "\n";
        }
    }
    return out;
}

}  // namespace kelvora::admin
