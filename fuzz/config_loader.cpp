// The configuration loader on arbitrary YAML text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/configs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto config = kelvora::ParseConfig(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz");
    (void)config;
    return 0;
}
