#include "common/errno_text.hpp"

#include <cctype>
#include <cstring>

namespace common {

std::string errno_text(int err) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be buf.
    const char* msg = strerror_r(err, buf, sizeof buf);
    std::string text(msg);
    // glibc capitalises the first word ("Permission denied"); keep acronyms
    // such as "RPC" or "STREAMS" as they are.
    if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
        !std::isupper(static_cast<unsigned char>(text[1]))) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

}  // namespace common
