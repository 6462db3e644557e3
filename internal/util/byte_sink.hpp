#pragma once

#include <string_view>

namespace kelvora {

// Where a document goes while it is made. Write returns false once nobody reads any more: the maker
// stops there.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual bool Write(std::string_view bytes) = 0;
};

}  // namespace kelvora
