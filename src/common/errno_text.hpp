#pragma once
// The system's error texts as this server writes them: the Linux messages in
// lower case ("permission denied", "no such file or directory").

#include <string>

namespace common {

std::string errno_text(int err);

}  // namespace common
