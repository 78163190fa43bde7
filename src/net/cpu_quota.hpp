#pragma once
// The CPU quota of the process's control group. Container CPU limits
// (Docker --cpus, Kubernetes limits, systemd CPUQuota=) are quotas, not
// affinity masks: a process may run on every CPU of its mask, but only for
// quota/period of a CPU's time per period in all. Loops beyond that quota
// only take turns being throttled.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// The quota as whole CPUs, rounded up (at least 1), from a cgroup v2
// cpu.max ("200000 100000"; "max 100000" is no quota).
std::optional<std::size_t> quota_cpus_from_cpu_max(std::string_view cpu_max);
// The same from cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us (a
// quota of -1 is none).
std::optional<std::size_t> quota_cpus_from_cfs(std::string_view quota_us,
                                               std::string_view period_us);

// The smallest quota set on the process's cgroup or on one of its ancestors
// within the mounted hierarchy, v2 and v1 alike, found through
// proc/self/cgroup and proc/self/mountinfo below root ("/" for the real
// system; tests pass a fake tree). None when nothing there sets one.
std::optional<std::size_t> cgroup_cpu_quota(const std::string& root);

}  // namespace net
