#pragma once
// The multipart/byteranges body of a response with several ranges, written
// through the response as the ranges are read again from the Range value.

#include <cstdint>
#include <string_view>

#include "common/task.hpp"
#include "http/response.hpp"

namespace fileserver {

struct MultipartBody {
    // The Range value after "bytes=", already scanned whole: every element
    // is a range, empty, or beyond the end, and the sum rule holds.
    std::string_view elements;
    std::int64_t size = 0;  // the file's, from its status
    std::string_view media_type;
    std::string_view boundary;
};

// Writes the parts in the order of the elements and the closing delimiter.
// Stops at the first failed write, or where the file turns out shorter than
// its size, so the body then ends short of its Content-Length.
common::Task<void> write_multipart_body(http::HttpResponse& response, int fd,
                                        const MultipartBody& body);

}  // namespace fileserver
