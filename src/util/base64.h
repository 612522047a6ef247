// Standard base64 (RFC 4648 alphabet, padded).
#pragma once

#include <string>
#include <string_view>

namespace util {

std::string Base64Std(std::string_view data);

}  // namespace util
