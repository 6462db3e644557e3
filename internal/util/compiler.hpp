#pragma once

// GCC 12 reports -Wrestrict inside libstdc++ for `"text" + std::string(...)` once it is inlined (GCC bug
// 105329, fixed in 13): the overlap it sees cannot happen. These wrap just the statements it names, so the
// warning stays on everywhere else and with every other compiler.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define KELVORA_GCC12_NO_RESTRICT_BEGIN _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define KELVORA_GCC12_NO_RESTRICT_END _Pragma("GCC diagnostic pop")
#else
#define KELVORA_GCC12_NO_RESTRICT_BEGIN
#define KELVORA_GCC12_NO_RESTRICT_END
#endif
