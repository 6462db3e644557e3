/*
 * Stores routes in one segment tree per HTTP method and matches raw paths against it. Add cuts a
 * pattern at its slashes and creates the nodes it lacks; Find picks the method's tree and Walk
 * descends it recursively, collecting parameters on the way. A match points at a Route owned by
 * the table, so it must not outlive the table. Add throws when a pattern clashes with an earlier
 * one, so a node holds one route at most.
 */
#include "internal/router/route_table.hpp"

#include <stdexcept>

#include "internal/util/url.hpp"

namespace kelvora {

namespace {
// Splits "/a/b" into "a", "b"; "/a/" gives "a", "".
std::vector<std::string_view> Segments(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.empty() || path.front() != '/') return out;
    path.remove_prefix(1);
    while (true) {
        std::size_t slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}
}  // namespace

void RouteTable::Add(Route route) {
    auto owned = std::make_unique<Route>(std::move(route));
    auto& root = trees_[owned->method];
    if (!root) root = std::make_unique<Node>();
    Node* node = root.get();
    // "/" stays at the root. Split, it would give one empty segment and land in a child node,
    // where Find's own root case would not see it.
    if (owned->pattern != "/") {
        for (std::string_view seg : Segments(owned->pattern)) {
            if (!seg.empty() && seg.front() == ':') {
                std::string name(seg.substr(1));
                if (!node->param) {
                    node->param = std::make_unique<Node>();
                    node->param_name = name;
                } else if (node->param_name != name) {
                    throw std::logic_error("conflicting parameter names at " + owned->pattern);
                }
                node = node->param.get();
                continue;
            }
            Node* next = nullptr;
            for (auto& [text, child] : node->fixed) {
                if (text == seg) next = child.get();
            }
            if (next == nullptr) {
                node->fixed.emplace_back(std::string(seg), std::make_unique<Node>());
                next = node->fixed.back().second.get();
            }
            node = next;
        }
    }
    if (node->route != nullptr) throw std::logic_error("duplicate route " + owned->method + " " + owned->pattern);
    // The Route keeps its heap address when its owner moves into routes_ and when that vector
    // grows.
    node->route = owned.get();
    routes_.push_back(std::move(owned));
}

bool RouteTable::Walk(const Node& node, std::string_view rest, Match& match) {
    if (rest.empty()) {
        if (node.route == nullptr) return false;
        match.route = node.route;
        return true;
    }
    // rest starts with '/'
    std::string_view tail = rest.substr(1);
    std::size_t slash = tail.find('/');
    std::string_view seg = tail.substr(0, slash);
    std::string_view after = slash == std::string_view::npos ? std::string_view{} : tail.substr(slash);
    // Holds the text that seg views after decoding, so it must live until the recursion below
    // returns; "a%2Fb" becomes the single segment "a/b".
    std::string decoded;
    if (seg.find('%') != std::string_view::npos) {
        auto d = PercentDecode(seg, false);
        if (!d) return false;
        decoded = std::move(*d);
        seg = decoded;
    }
    for (const auto& [text, child] : node.fixed) {
        if (text == seg && Walk(*child, after, match)) return true;
    }
    if (node.param && !seg.empty()) {
        // Reached also when a fixed child matched but led nowhere: PUT
        // /api/v1/users/profile/password finds no "password" under "profile" and comes back here
        // with id = "profile".
        match.params.emplace_back(node.param_name, std::string(seg));
        if (Walk(*node.param, after, match)) return true;
        // A failed branch must leave no parameter behind for the branches its callers try next.
        match.params.pop_back();
    }
    return false;
}

std::optional<RouteTable::Match> RouteTable::Find(std::string_view method, std::string_view path) const {
    auto it = trees_.find(std::string(method));
    if (it == trees_.end() || path.empty() || path.front() != '/') return std::nullopt;
    Match match;
    if (path == "/") {
        if (it->second->route == nullptr) return std::nullopt;
        match.route = it->second->route;
        return match;
    }
    if (Walk(*it->second, path, match)) return match;
    return std::nullopt;
}

}  // namespace kelvora
