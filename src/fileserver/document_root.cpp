#include "fileserver/document_root.hpp"

#include <cerrno>

#include "common/path_clean.hpp"

namespace fileserver {

OpenErrorClass classify_errno(int err) {
    if (err == ENOENT) return OpenErrorClass::NotExist;
    if (err == EACCES || err == EPERM) return OpenErrorClass::Permission;
    // ENOTDIR lands here as well; map_open_error then inspects the path to tell whether it means
    // not-exist.
    return OpenErrorClass::Other;
}

DocumentRoot::DocumentRoot(std::string root)
    : dir_(root.empty() ? std::string(".") : std::move(root)) {
    // Compared once so that full_path can skip cleaning for each request; this holds only while
    // dir_ stays unchanged.
    dir_is_clean_ = common::clean_path(dir_) == dir_;
}

std::string DocumentRoot::full_path(std::string_view name) const {
    std::string path;
    full_path_into(name, path);
    return path;
}

void DocumentRoot::full_path_into(std::string_view name, std::string& out) const {
    if (dir_is_clean_ && common::is_clean_rooted_path(name)) {
        // The name's parts are plain names, so they only extend the root.
        if (name == "/") {
            out.assign(dir_);
        } else if (dir_ == "/") {
            out.assign(name);
        } else if (dir_ == ".") {
            out.assign(name.substr(1));
        } else {
            out.assign(dir_);
            out.append(name);
        }
        return;
    }
    std::string rooted = "/";
    rooted.append(name);
    std::string clean_name = common::clean_path(rooted);
    out = common::clean_path(dir_ + "/" + clean_name);
}

namespace {

// The kernel takes paths as C strings; a zero byte inside one is refused the
// way the system refuses any path it cannot represent.
bool has_zero_byte(std::string_view path) {
    return path.find('\0') != std::string_view::npos;
}

}  // namespace

bool is_resource_shortage(int err) {
    return err == EMFILE || err == ENFILE || err == ENOMEM || err == EIO;
}

OpenError map_open_error(int err, std::string_view full_path) {
    OpenError e{err, classify_errno(err)};
    if (e.kind != OpenErrorClass::Other) return e;
    // An open that failed for want of a descriptor or of memory says nothing
    // about the file itself: calling an existing file not-exist would tell
    // clients and caches that it is gone. Only a non-directory above the
    // last component still proves that the path cannot exist.
    const bool walk_stops_above_last = is_resource_shortage(err);
    std::string prefix;
    std::size_t i = 0;
    bool first_piece = true;
    while (i <= full_path.size()) {
        std::size_t slash = full_path.find('/', i);
        if (slash == std::string_view::npos) slash = full_path.size();
        std::string_view piece = full_path.substr(i, slash - i);
        if (!first_piece || !piece.empty()) {
            if (!first_piece) prefix.push_back('/');
            prefix.append(piece);
        }
        first_piece = false;
        i = slash + 1;
        if (piece.empty()) continue;
        if (walk_stops_above_last && i > full_path.size()) return e;
        struct stat st;
        if (has_zero_byte(prefix) || ::stat(prefix.c_str(), &st) != 0) return e;
        if (!S_ISDIR(st.st_mode)) return {err, OpenErrorClass::NotExist};
    }
    return e;
}

ErrorAnswer error_to_status(const OpenError& error) {
    switch (error.kind) {
        case OpenErrorClass::NotExist:
            return {"404 page not found", 404};
        case OpenErrorClass::Permission:
            return {"403 Forbidden", 403};
        case OpenErrorClass::Other:
            break;
    }
    return {"500 Internal Server Error", 500};
}

std::string_view base_name(std::string_view path) {
    // Stops at one byte, so "/" stays "/" while "a/b/" becomes "a/b" and yields "b".
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || path.size() == 1) return path;
    return path.substr(slash + 1);
}

}  // namespace fileserver
