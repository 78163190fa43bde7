#include "net/cpu_quota.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/decimal.hpp"
#include "common/trim.hpp"
#include "common/unique_fd.hpp"

namespace net {
namespace {

std::optional<std::string> read_small_file(const std::string& path) {
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Control files are short; a huge one is not what it claims to be.
        if (text.size() > (1U << 20)) return std::nullopt;
    }
    return text;
}

// A count of microseconds. "max", and the "-1" of an unlimited cgroup v1
// quota, are no number here: either means no quota.
std::optional<std::int64_t> parse_whole_number(std::string_view text) {
    const std::optional<std::uint64_t> n = common::parse_decimal(
        common::trim_header_space(text), std::numeric_limits<std::int64_t>::max());
    if (!n) return std::nullopt;
    return static_cast<std::int64_t>(*n);
}

std::optional<std::size_t> whole_cpus(std::int64_t quota, std::int64_t period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    return static_cast<std::size_t>((quota + period - 1) / period);
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        std::size_t next = text.find(sep, at);
        if (next == std::string_view::npos) {
            parts.push_back(text.substr(at));
            return parts;
        }
        parts.push_back(text.substr(at, next - at));
        at = next + 1;
    }
}

bool lists(std::string_view comma_list, std::string_view item) {
    for (std::string_view i : split(comma_list, ','))
        if (i == item) return true;
    return false;
}

// One hierarchy the process belongs to: where it is mounted and which of its
// directories holds the process.
struct Hierarchy {
    bool v2 = false;
    std::string mount_point;  // as in mountinfo, absolute
    std::string mount_root;   // the hierarchy's directory shown there
    std::string cgroup_path;  // from proc/self/cgroup
};

// The hierarchies of /proc/self/cgroup that can carry a CPU quota: the
// unified one ("0::/path") and a v1 one whose controllers include "cpu".
std::vector<Hierarchy> cpu_hierarchies(std::string_view cgroup_file) {
    std::vector<Hierarchy> found;
    for (std::string_view line : split(cgroup_file, '\n')) {
        std::vector<std::string_view> f = split(line, ':');
        if (f.size() < 3) continue;
        // The path may itself hold colons.
        std::string_view path = line.substr(f[0].size() + f[1].size() + 2);
        if (f[0] == "0" && f[1].empty()) {
            found.push_back({true, {}, {}, std::string(path)});
        } else if (lists(f[1], "cpu")) {
            found.push_back({false, {}, {}, std::string(path)});
        }
    }
    return found;
}

// Fills in the mount of each hierarchy from mountinfo lines:
//   id parent major:minor root mount-point options [optional...] - type source super-options
void find_mounts(std::string_view mountinfo, std::vector<Hierarchy>& hierarchies) {
    for (std::string_view line : split(mountinfo, '\n')) {
        std::vector<std::string_view> f = split(line, ' ');
        auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
        if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
        const std::string_view type = dash[1];
        const std::string_view super_options = dash[3];
        for (Hierarchy& h : hierarchies) {
            if (!h.mount_point.empty()) continue;
            if (h.v2 ? type == "cgroup2" : type == "cgroup" && lists(super_options, "cpu")) {
                h.mount_root = std::string(f[3]);
                h.mount_point = std::string(f[4]);
            }
        }
    }
}

std::optional<std::size_t> quota_in(const std::string& dir, bool v2) {
    if (v2) {
        std::optional<std::string> max = read_small_file(dir + "/cpu.max");
        return max ? quota_cpus_from_cpu_max(*max) : std::nullopt;
    }
    std::optional<std::string> quota = read_small_file(dir + "/cpu.cfs_quota_us");
    std::optional<std::string> period = read_small_file(dir + "/cpu.cfs_period_us");
    return quota && period ? quota_cpus_from_cfs(*quota, *period) : std::nullopt;
}

std::optional<std::size_t> smaller(std::optional<std::size_t> a, std::optional<std::size_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace

std::optional<std::size_t> quota_cpus_from_cpu_max(std::string_view cpu_max) {
    std::vector<std::string_view> f = split(common::trim_header_space(cpu_max), ' ');
    if (f.size() != 2) return std::nullopt;
    std::optional<std::int64_t> quota = parse_whole_number(f[0]);
    std::optional<std::int64_t> period = parse_whole_number(f[1]);
    if (!quota || !period) return std::nullopt;  // "max" among them
    return whole_cpus(*quota, *period);
}

std::optional<std::size_t> quota_cpus_from_cfs(std::string_view quota_us,
                                               std::string_view period_us) {
    std::optional<std::int64_t> quota = parse_whole_number(quota_us);
    std::optional<std::int64_t> period = parse_whole_number(period_us);
    if (!quota || !period) return std::nullopt;
    return whole_cpus(*quota, *period);
}

std::optional<std::size_t> cgroup_cpu_quota(const std::string& root) {
    std::string base = root;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    std::optional<std::string> cgroup = read_small_file(base + "/proc/self/cgroup");
    std::optional<std::string> mountinfo = read_small_file(base + "/proc/self/mountinfo");
    if (!cgroup || !mountinfo) return std::nullopt;
    std::vector<Hierarchy> hierarchies = cpu_hierarchies(*cgroup);
    find_mounts(*mountinfo, hierarchies);

    std::optional<std::size_t> quota;
    for (const Hierarchy& h : hierarchies) {
        if (h.mount_point.empty()) continue;
        // The process's directory relative to what the mount shows; outside
        // it (another cgroup namespace's view), only the mount itself counts.
        std::string_view relative = h.cgroup_path;
        std::string_view mount_root = h.mount_root;
        if (mount_root == "/") mount_root = {};
        if (relative.starts_with(mount_root) &&
            (relative.size() == mount_root.size() || relative[mount_root.size()] == '/')) {
            relative.remove_prefix(mount_root.size());
        } else {
            relative = "";
        }
        const std::string top = base + (h.mount_point == "/" ? "" : h.mount_point);
        // The cgroup and each ancestor up to the mount: a quota anywhere
        // above bounds the process as well.
        std::string dir = top + std::string(relative);
        while (!dir.empty() && dir.back() == '/')
            dir.pop_back();
        for (;;) {
            quota = smaller(quota, quota_in(dir.empty() ? "/" : dir, h.v2));
            if (dir.size() <= top.size()) break;
            dir.erase(dir.rfind('/'));
        }
    }
    return quota;
}

}  // namespace net
