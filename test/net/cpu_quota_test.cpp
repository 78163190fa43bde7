/*
 * Checks how a CPU quota is read from cgroup control files, first from their text alone and then
 * through a whole directory tree. The text cases call the two parsers directly, one for the v2
 * file holding quota and period together, one for the v1 pair of files. The tree cases write fake
 * proc and control files below a temporary directory and pass its path to the lookup, so results
 * do not depend on the machine's own cgroups.
 */
#include "net/cpu_quota.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_server.hpp"

namespace net {
namespace {

using testing_support::TempDir;

TEST(CpuQuota, ControlFilesGiveWholeCpusRoundedUp) {
    struct Case {
        const char* cpu_max;
        std::optional<std::size_t> cpus;
    };
    // A quota of 150000 in a period of 100000 is 1.5 CPUs and gives 2; 1000 is a hundredth of one
    // and still gives 1. Text that is incomplete, negative, followed by stray characters or has a
    // zero period gives no quota rather than a guess.
    const Case v2[] = {
        {"200000 100000\n", 2},       {"150000 100000\n", 2},         {"50000 100000\n", 1},
        {"1000 100000", 1},           {"max 100000\n", std::nullopt}, {"", std::nullopt},
        {"200000\n", std::nullopt},   {"-1 100000\n", std::nullopt},  {"2x 100000", std::nullopt},
        {"200000 0\n", std::nullopt},
    };
    for (const Case& c : v2)
        EXPECT_EQ(quota_cpus_from_cpu_max(c.cpu_max), c.cpus) << c.cpu_max;
    EXPECT_EQ(quota_cpus_from_cfs("200000\n", "100000\n"), 2U);
    EXPECT_EQ(quota_cpus_from_cfs("250000\n", "100000\n"), 3U);
    EXPECT_EQ(quota_cpus_from_cfs("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(quota_cpus_from_cfs("", "100000\n"), std::nullopt);
}

// A fake system below a directory: /proc/self/cgroup and mountinfo, and the
// control files of the hierarchies they name.
struct FakeSystem {
    TempDir root;
    void proc(const std::string& cgroup, const std::string& mountinfo) const {
        root.write("proc/self/cgroup", cgroup);
        root.write("proc/self/mountinfo", mountinfo);
    }
    // Takes the absolute path the system would show; dropping its first character, the slash,
    // makes it relative to the root. The path must not be empty, as substr(1) would throw.
    void control(const std::string& path, const std::string& text) const {
        root.write(path.substr(1), text);
    }
};

constexpr const char* v2_mount =
    "25 1 0:22 / /proc rw,nosuid - proc proc rw\n"
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec shared:9 - cgroup2 cgroup2 rw\n";
constexpr const char* v1_mounts =
    "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:10 - cgroup cgroup rw,cpu,cpuacct\n"
    "32 25 0:28 / /sys/fs/cgroup/cpuset rw,nosuid shared:11 - cgroup cgroup rw,cpuset\n";

TEST(CpuQuota, FoundInTheProcessesOwnCgroupOrAnAncestor) {
    {
        SCOPED_TRACE("v2, the process's own cgroup");
        FakeSystem s;
        s.proc("0::/kubepods/pod1/c1\n", v2_mount);
        s.control("/sys/fs/cgroup/kubepods/pod1/c1/cpu.max", "200000 100000\n");
        s.control("/sys/fs/cgroup/kubepods/pod1/cpu.max", "max 100000\n");
        EXPECT_EQ(cgroup_cpu_quota(s.root.path()), 2U);
    }
    {
        SCOPED_TRACE("v2, a smaller quota above");
        FakeSystem s;
        s.proc("0::/system.slice/staticd.service\n", v2_mount);
        s.control("/sys/fs/cgroup/system.slice/staticd.service/cpu.max", "400000 100000\n");
        // The process's own group allows 4 CPUs but its parent only 1.5, so the tighter ancestor
        // decides and rounds up to 2.
        s.control("/sys/fs/cgroup/system.slice/cpu.max", "150000 100000\n");
        EXPECT_EQ(cgroup_cpu_quota(s.root.path()), 2U);
    }
    {
        SCOPED_TRACE("v2, no quota anywhere");
        FakeSystem s;
        s.proc("0::/user.slice\n", v2_mount);
        s.control("/sys/fs/cgroup/user.slice/cpu.max", "max 100000\n");
        EXPECT_EQ(cgroup_cpu_quota(s.root.path()), std::nullopt);
    }
    {
        SCOPED_TRACE("v1, cpu joined with cpuacct");
        FakeSystem s;
        // The v2 hierarchy is mounted too, but the quota lies in the v1 one whose controller list
        // includes cpu; cpuset is a different controller. The -1 at the top sets no limit, leaving
        // 2.5 CPUs, rounded to 3.
        s.proc("5:cpuset:/\n4:cpu,cpuacct:/docker/abc\n0::/\n", std::string(v2_mount) + v1_mounts);
        s.control("/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n");
        s.control("/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
        s.control("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
        s.control("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
        EXPECT_EQ(cgroup_cpu_quota(s.root.path()), 3U);
    }
    {
        SCOPED_TRACE("v1 inside a container: the mount shows the process's own cgroup");
        FakeSystem s;
        // The mount's root field equals the cgroup path, so nothing of that path is left to append
        // and the control files sit directly at the mount point.
        s.proc("4:cpu,cpuacct:/docker/abc\n",
               "40 25 0:27 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup "
               "rw,cpu,cpuacct\n");
        s.control("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "100000\n");
        s.control("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
        EXPECT_EQ(cgroup_cpu_quota(s.root.path()), 1U);
    }
    {
        SCOPED_TRACE("nothing to read");
        FakeSystem s;
        // Must run before proc() below, while even the proc files are absent.
        EXPECT_EQ(cgroup_cpu_quota(s.root.path()), std::nullopt);
        s.proc("0::/a\n", "");  // the hierarchy is not mounted
        EXPECT_EQ(cgroup_cpu_quota(s.root.path()), std::nullopt);
    }
}

}  // namespace
}  // namespace net
