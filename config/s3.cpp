#include "config/s3.hpp"

namespace kelvora {

// Out of line so the vtable lives in one translation unit.
FileConfig::~FileConfig() = default;

}  // namespace kelvora
