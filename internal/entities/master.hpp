/*
 * Plain records for reference tables, without behaviour of their own; a default-constructed one
 * has a nil id and zero times, and its optional fields keep an absent value apart from an empty
 * one.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

// The reference data that letters and dispositions point to.
namespace kelvora {

// Table labels.
struct Label {
    Uuid ID{};
    std::string Name;
    std::optional<std::string> Color;
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
};

// Table priorities.
struct Priority {
    Uuid ID{};
    std::string Name;
    // Read through ReadValue, a NULL becomes 0 and looks the same as a stored 0.
    std::int64_t Level = 0;
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
};

// Table institutions; `Type` is free text.
struct Institution {
    Uuid ID{};
    std::string Name;
    std::string Type;
    std::optional<std::string> Address;
    std::optional<std::string> ContactPerson;
    std::optional<std::string> Phone;
    std::optional<std::string> Email;
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
};

// Table disposition_actions.
struct DispositionAction {
    Uuid ID{};
    std::string Code;
    std::string Label;
    std::optional<std::string> Description;
    bool RequiresNote = false;
    std::optional<std::string> GroupName;
    // nullopt means no order is set, which differs from 0.
    std::optional<std::int64_t> SortOrder;
    bool IsActive = true;
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
};

}  // namespace kelvora
