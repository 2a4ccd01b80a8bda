#include "synccore/pairs.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace synccore {

namespace {

namespace fs = std::filesystem;

// Whole CPUs a quota of `quota` per `period` allows, rounded up; none for no quota.
std::optional<unsigned> cpus_of(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    const long long n = (quota + period - 1) / period;
    return static_cast<unsigned>(std::clamp<long long>(n, 1, 1 << 20));
}

// cgroup v2: "max 100000" or "200000 100000".
std::optional<unsigned> read_cpu_max(const fs::path& dir) {
    std::ifstream in(dir / "cpu.max");
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max") return std::nullopt;
    try {
        return cpus_of(std::stoll(quota), period);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// cgroup v1: cpu.cfs_quota_us (-1 for none) and cpu.cfs_period_us.
std::optional<unsigned> read_cfs(const fs::path& dir) {
    std::ifstream q(dir / "cpu.cfs_quota_us"), p(dir / "cpu.cfs_period_us");
    long long quota = 0, period = 0;
    if (!(q >> quota) || !(p >> period)) return std::nullopt;
    return cpus_of(quota, period);
}

// The lowest quota on the group's own folder and every folder above it (a parent's quota binds
// its children too). Inside a cgroup namespace the group path may not exist under this mount;
// its base folder then stands for it.
std::optional<unsigned> lowest_on_path(const fs::path& base, std::string_view group,
                                       std::optional<unsigned> (*read)(const fs::path&)) {
    std::optional<unsigned> lowest;
    auto take = [&](std::optional<unsigned> n) {
        if (n && (!lowest || *n < *lowest)) lowest = n;
    };
    fs::path rel = fs::path(std::string(group)).relative_path();
    std::error_code ec;
    if (!fs::is_directory(base / rel, ec)) rel.clear();
    for (;;) {
        take(read(base / rel));
        if (rel.empty()) break;
        rel = rel.parent_path();
    }
    return lowest;
}

}  // namespace

std::optional<unsigned> cgroup_cpu_limit(const CpuRoots& roots) {
    std::ifstream in(roots.proc / "self" / "cgroup");
    std::optional<unsigned> lowest;
    auto take = [&](std::optional<unsigned> n) {
        if (n && (!lowest || *n < *lowest)) lowest = n;
    };
    const fs::path cgroup = roots.sys / "fs" / "cgroup";
    std::string line;
    while (std::getline(in, line)) {
        // id:controllers:path
        const auto c1 = line.find(':');
        const auto c2 = c1 == std::string::npos ? std::string::npos : line.find(':', c1 + 1);
        if (c2 == std::string::npos) continue;
        const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
        const std::string group = line.substr(c2 + 1);
        if (controllers.empty()) {
            for (const fs::path& base : {cgroup, cgroup / "unified"}) take(lowest_on_path(base, group, read_cpu_max));
            continue;
        }
        std::stringstream list(controllers);
        bool has_cpu = false;
        for (std::string c; std::getline(list, c, ',');) has_cpu = has_cpu || c == "cpu";
        if (!has_cpu) continue;
        for (const fs::path& base : {cgroup / "cpu", cgroup / controllers, cgroup / "cpu,cpuacct"})
            take(lowest_on_path(base, group, read_cfs));
    }
    return lowest;
}

std::optional<unsigned> processor_count() {
    std::optional<unsigned> n;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        n = static_cast<unsigned>(CPU_COUNT(&set));
    else if (const unsigned hw = std::thread::hardware_concurrency(); hw > 0)
        n = hw;
    if (const auto quota = cgroup_cpu_limit(); quota && (!n || *quota < *n)) n = quota;
    return n;
}

}  // namespace synccore
