// What the kernel says of a running process, for the memory bounds of the
// tests and the benchmark.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/types.h>

namespace testcat {

// The anonymous memory the process `pid` holds now, in kB (RssAnon of
// /proc/PID/status); 0 once it is gone.
inline long rssanonkb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("RssAnon:", 0) == 0)
            return std::strtol(line.c_str() + 8, nullptr, 10);
    return 0;
}

} // namespace testcat
