#include "common/path_clean.hpp"

namespace common {

std::string clean_path(std::string_view path) {
    if (path.empty()) return ".";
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
            while (i < n && path[i] != '/')
                out.push_back(path[i++]);
        }
    }
    if (out.empty()) return ".";
    return out;
}

}  // namespace common
