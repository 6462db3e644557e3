#pragma once

#include <any>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace kelvora {

// Raised once when the work a context belongs to is no longer wanted (the client went away).
class CancelFlag {
public:
    void Cancel() { cancelled_.store(true, std::memory_order_release); }
    bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> cancelled_{false};
};

// Immutable, cheap-to-copy request context: values under typed keys, a cancellation flag.
// Attaching a value returns a new Context; earlier values stay visible and a later value under
// the same key shadows an earlier one. The key type is what keeps components apart: a value is
// found only with the key type (and name) it was attached with.
class Context {
public:
    Context() = default;

    static Context Background() { return Context(); }
    // A context whose Cancelled() follows the given flag.
    static Context WithCancel(std::shared_ptr<const CancelFlag> flag) {
        Context c;
        c.cancel_ = std::move(flag);
        return c;
    }

    // `name` must outlive the context (key names are constants).
    template <class KeyType, class V>
    Context With(std::string_view name, V value) const {
        Context c = *this;
        if constexpr (std::is_same_v<V, std::string>) {
            c.head_ = std::make_shared<const Node>(Node{.key_type = &typeid(KeyType),
                                                        .name = name,
                                                        .text = std::move(value),
                                                        .value = {},
                                                        .parent = head_,
                                                        .texts = {}});
        } else {
            c.head_ = std::make_shared<const Node>(Node{.key_type = &typeid(KeyType),
                                                        .name = name,
                                                        .text = {},
                                                        .value = std::any(std::move(value)),
                                                        .parent = head_,
                                                        .texts = {}});
        }
        return c;
    }
    // Several text values under one key type in one step (names must outlive the context).
    template <class KeyType>
    Context WithTexts(std::vector<std::pair<std::string_view, std::string>> values) const {
        Context c = *this;
        c.head_ = std::make_shared<const Node>(Node{.key_type = &typeid(KeyType),
                                                    .name = {},
                                                    .text = {},
                                                    .value = {},
                                                    .parent = head_,
                                                    .texts = std::move(values)});
        return c;
    }

    template <class KeyType, class V>
    Context With(V value) const {
        return With<KeyType>(std::string_view{}, std::move(value));
    }

    // The newest value under the key, or null when absent or of another type.
    template <class KeyType, class V>
    const V* Find(std::string_view name = {}) const {
        for (const Node* n = head_.get(); n != nullptr; n = n->parent.get()) {
            if (!n->texts.empty()) {
                if constexpr (std::is_same_v<V, std::string>) {
                    if (*n->key_type == typeid(KeyType)) {
                        for (auto it = n->texts.rbegin(); it != n->texts.rend(); ++it) {
                            if (it->first == name) return &it->second;
                        }
                    }
                }
                continue;
            }
            if (*n->key_type == typeid(KeyType) && n->name == name) {
                if constexpr (std::is_same_v<V, std::string>) {
                    return n->value.has_value() ? nullptr : &n->text;
                } else {
                    return std::any_cast<V>(&n->value);
                }
            }
        }
        return nullptr;
    }

    bool Cancelled() const { return cancel_ && cancel_->Cancelled(); }
    const std::shared_ptr<const CancelFlag>& cancel_flag() const { return cancel_; }

    // Same cancellation, none of the values: for work that must not see the request's values.
    Context WithoutValues() const { return WithCancel(cancel_); }

private:
    // Text values, the common case, are kept inline rather than behind std::any's allocation.
    struct Node {
        const std::type_info* key_type;
        std::string_view name;
        std::string text;
        std::any value;
        std::shared_ptr<const Node> parent;
        std::vector<std::pair<std::string_view, std::string>> texts;  // set by WithTexts
    };
    std::shared_ptr<const Node> head_;
    std::shared_ptr<const CancelFlag> cancel_;
};

}  // namespace kelvora
