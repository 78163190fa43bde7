#include "common/path_clean.hpp"

#include <algorithm>

namespace common {

bool is_clean_rooted_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    // One pass over the bytes: request paths are short, and a search for
    // each "/" would be a library call per component.
    std::size_t start = 1;
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        const std::size_t len = i - start;
        if (len == 0) return i == path.size() && path.size() == 1;
        if (path[start] == '.' && (len == 1 || (len == 2 && path[start + 1] == '.'))) return false;
        start = i + 1;
    }
    return true;
}

std::string clean_path(std::string_view path) {
    if (path.empty()) return ".";
    if (is_clean_rooted_path(path)) return std::string(path);
    const bool rooted = path.front() == '/';
    std::string out;
    out.reserve(path.size());
    if (rooted) out.push_back('/');
    // dotdot: the length of out below which ".." may not back up; leading
    // ".." of a relative path stay and become part of this floor.
    std::size_t dotdot = out.size();
    std::size_t i = 0;
    const std::size_t n = path.size();
    while (i < n) {
        // An empty component (a repeated "/") or a "." component is dropped.
        if (path[i] == '/' || (path[i] == '.' && (i + 1 == n || path[i + 1] == '/'))) {
            ++i;
        } else if (path[i] == '.' && path[i + 1] == '.' && (i + 2 == n || path[i + 2] == '/')) {
            i += 2;
            if (out.size() > dotdot) {
                // Back up to the previous "/" (or the floor).
                std::size_t j = out.size() - 1;
                while (j > dotdot && out[j] != '/')
                    --j;
                out.resize(j);
            } else if (!rooted) {
                if (!out.empty()) out.push_back('/');
                out.append("..");
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
            const std::size_t end = std::min(path.find('/', i), n);
            out.append(path.substr(i, end - i));
            i = end;
        }
    }
    if (out.empty()) return ".";
    return out;
}

}  // namespace common
