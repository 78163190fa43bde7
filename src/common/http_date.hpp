#pragma once
// HttpDate: "Thu, 01 Jan 1970 00:00:00 GMT", always 29 bytes.

#include <cstdint>
#include <string_view>

namespace common {

inline constexpr std::size_t http_date_length = 29;

// Writes the date of the given second since the epoch (UTC) into out.
void format_http_date(std::int64_t unix_seconds, char (&out)[http_date_length]);

// The date of one second, formatted again only when asked for another one:
// files served together mostly share their modification second, and the
// clock changes its second once a second.
class HttpDateMemo {
public:
    // The view stays valid until the next call on this memo.
    std::string_view text(std::int64_t unix_seconds);

private:
    std::int64_t second_ = -1;
    bool formatted_ = false;
    char text_[http_date_length] = {};
};

// The current time as an HttpDate, formatted at most once a second per
// thread. The view stays valid until the next call on the same thread.
std::string_view current_http_date();

}  // namespace common
