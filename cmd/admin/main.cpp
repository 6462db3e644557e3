// The administration tool: maintains users, roles, departments and settings, which the API never creates.
#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/admin/commands.hpp"

using namespace kelvora;
using namespace kelvora::admin;

namespace {

// Builds the help text from Commands(), so a command added to that list shows up here without
// further work.
std::string Overview() {
    std::string out =
        "usage: admin COMMAND [OPTIONS]\n"
        "       admin COMMAND --help\n"
        "\n"
        "Maintains users, roles, departments and settings in the service's database. The database is the\n"
        "one in infra/<mode>.yaml under the working directory, the mode taken from ENV_MODE as the server\n"
        "takes it (local, development or production; anything else selects development).\n"
        "\n"
        "commands:\n";
    // The longest name sets the column: with a width of 10, a name of 7 characters is followed by
    // 5 spaces, the last 2 being the gap before the summary.
    std::size_t width = 0;
    for (const auto& c : Commands()) width = std::max(width, c.spec.name.size());
    for (const auto& c : Commands()) {
        out += "  " + std::string(c.spec.name) + std::string(width - c.spec.name.size() + 2, ' ') +
               std::string(c.spec.summary) + "\n";
    }
    out += "\nExit status 0 on success, 1 on any failure.\n";
    return out;
}

// The result points into the list that Commands() returns and is not owned by the caller; nullptr
// means that no name matches exactly, case included.
const Command* Find(std::string_view name) {
    for (const auto& c : Commands()) {
        if (c.spec.name == name) return &c;
    }
    return nullptr;
}

// Returns the exit status along with printing, so that main can report and leave in one statement.
int Failed(std::string_view message) {
    fmt::print(stderr, "admin: {}\n", message);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // A call without a command is a failure: the same text as for --help, but on standard error
    // and with status 1.
    if (args.empty()) {
        fmt::print(stderr, "{}", Overview());
        return 1;
    }
    const std::string name = args.front();
    args.erase(args.begin());
    if (name == "--help" || name == "-h" || name == "help") {
        if (!args.empty()) {
            const Command* command = Find(args.front());
            if (command == nullptr) return Failed("unknown command " + args.front() + " (see: admin --help)");
            fmt::print("{}", Usage(command->spec));
            return 0;
        }
        fmt::print("{}", Overview());
        return 0;
    }
    const Command* command = Find(name);
    if (command == nullptr) return Failed("unknown command " + name + " (see: admin --help)");
    // Tested before the options are parsed, so asking for help needs neither valid options nor a
    // database.
    if (WantsHelp(args)) {
        fmt::print("{}", Usage(command->spec));
        return 0;
    }
    auto parsed = ParseArgs(command->spec, args);
    if (!parsed) return Failed(parsed.error().message());

    // Opened only after the command line has been accepted; a mistyped option is reported without
    // connecting.
    auto session = Session::Open();
    if (!session) return Failed(session.error().message());
    if (auto done = command->run(**session, *parsed); !done) return Failed(done.error().message());
    std::fflush(stdout);
    return 0;
}
