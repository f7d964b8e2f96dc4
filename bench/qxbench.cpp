// qxbench: conversion against copying, side by side.
//
// For catalogs of 1,000, 100,000 and 1,000,000 nodes in pre-order and
// shuffled layouts, runs `qxtool convert --output` and a copy of the same
// 1.0 file with an fsync of the copy, alternating, and reports the median
// times, their ratio and the peak resident memory of the conversion.
//
// The catalogs are shaped like those of whole disks (volumes, folders of a
// dozen entries on average, now and then one of a thousand), or, with
// --shape random, like the tests' random trees, whose top level alone
// holds almost a third of the nodes in one sibling chain.
//
//   qxbench [--qxtool PATH] [--dir DIR] [--pairs N] [--sizes 1000,100000,...]
//           [--shape disk|random]
#include "support/catwriter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct run {
    double seconds;
    long maxrss_kb;
    int status;
};

run convertonce(const std::string& qxtool, const std::string& in, const std::string& out) {
    std::filesystem::remove(out);
    double t0 = now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(qxtool.c_str(), qxtool.c_str(), "convert", "--output", out.c_str(), in.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int st = 0;
    struct rusage ru {};
    ::wait4(pid, &st, 0, &ru);
    double t1 = now();
    return {t1 - t0, ru.ru_maxrss, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

// Copies in the way cp does (a read/write loop), then flushes the copy.
double copyonce(const std::string& in, const std::string& out) {
    std::filesystem::remove(out);
    double t0 = now();
    int a = ::open(in.c_str(), O_RDONLY);
    int b = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    static std::vector<char> buf(128 * 1024);
    ssize_t n;
    while ((n = ::read(a, buf.data(), buf.size())) > 0)
        if (::write(b, buf.data(), size_t(n)) != n)
            std::abort();
    ::fsync(b);
    ::close(a);
    ::close(b);
    return now() - t0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string qxtool = QXTOOL;
    std::string dir = (std::filesystem::temp_directory_path() / "qxbench").string();
    int pairs = 7;
    std::vector<size_t> sizes = {1000, 100000, 1000000};
    bool disk = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--qxtool" && i + 1 < argc)
            qxtool = argv[++i];
        else if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--pairs" && i + 1 < argc)
            pairs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--sizes" && i + 1 < argc) {
            sizes.clear();
            for (char* p = std::strtok(argv[++i], ","); p; p = std::strtok(nullptr, ","))
                sizes.push_back(std::strtoull(p, nullptr, 10));
        } else if (a == "--shape" && i + 1 < argc &&
                   (std::strcmp(argv[i + 1], "disk") == 0 ||
                    std::strcmp(argv[i + 1], "random") == 0)) {
            disk = std::strcmp(argv[++i], "disk") == 0;
        } else {
            std::fprintf(stderr, "usage: qxbench [--qxtool PATH] [--dir DIR] [--pairs N] "
                                 "[--sizes N,N,...] [--shape disk|random]\n");
            return 2;
        }
    }
    std::filesystem::create_directories(dir);
    std::printf("catalogs shaped like %s\n", disk ? "disks" : "the tests' random trees");
    std::printf("%-9s %-9s %9s %11s %11s %7s %10s\n", "nodes", "layout", "MB", "convert s",
                "copy+sync s", "ratio", "peak RSS");
    struct row {
        size_t nodes;
        int layout;
        double conv;
        long rss;
    };
    std::vector<row> rows;
    int failures = 0;
    for (size_t n : sizes) {
        for (int l = 0; l < 2; ++l) {
            const std::string in = dir + "/bench-" + std::to_string(n) + (l ? "-s" : "-p") + ".qx";
            // Made in a child process, so that the conversions forked from
            // here do not start with the generator's memory.
            pid_t gen = ::fork();
            if (gen == 0) {
                testcat::options opt;
                opt.order = l ? testcat::layout::shuffled : testcat::layout::preorder;
                opt.seed = 5;
                testcat::save(in, testcat::write10(disk ? testcat::disktree(uint32_t(n), n)
                                                        : testcat::randomtree(uint32_t(n), n),
                                                   opt));
                ::_exit(0);
            }
            int gst = 0;
            ::waitpid(gen, &gst, 0);
            if (!WIFEXITED(gst) || WEXITSTATUS(gst) != 0)
                return 1;
            const std::string out = dir + "/out.qx", cp = dir + "/copy.qx";
            convertonce(qxtool, in, out); // warm up the page cache
            copyonce(in, cp);
            std::vector<double> conv, copy, ratio;
            long rss = 0;
            for (int p = 0; p < pairs; ++p) {
                run r = convertonce(qxtool, in, out);
                if (r.status != 0)
                    ++failures;
                double c = copyonce(in, cp);
                conv.push_back(r.seconds);
                copy.push_back(c);
                ratio.push_back(r.seconds / c);
                rss = std::max(rss, r.maxrss_kb);
            }
            const double mb = double(std::filesystem::file_size(in)) / 1e6;
            std::printf("%-9zu %-9s %9.1f %11.4f %11.4f %7.2f %7ld KB\n", n,
                        l ? "shuffled" : "preorder", mb, median(conv), median(copy), median(ratio),
                        rss);
            std::fflush(stdout);
            rows.push_back({n, l, median(conv), rss});
            std::filesystem::remove(in);
        }
    }
    std::filesystem::remove(dir + "/out.qx");
    std::filesystem::remove(dir + "/copy.qx");
    // Growth figures: time per 10x nodes, memory of the largest over the smallest.
    for (int l = 0; l < 2; ++l) {
        const row *small = nullptr, *mid = nullptr, *big = nullptr;
        for (const row& r : rows)
            if (r.layout == l) {
                if (!small || r.nodes < small->nodes)
                    small = &r;
                if (!big || r.nodes > big->nodes)
                    big = &r;
                if (r.nodes == 100000)
                    mid = &r;
            }
        if (small && big && small != big)
            std::printf("%s: peak RSS %zu nodes - %zu nodes = %ld KB", l ? "shuffled" : "preorder",
                        big->nodes, small->nodes, big->rss - small->rss);
        if (mid && big && big->nodes == 1000000)
            std::printf("; time 1M / 100k = %.2f", big->conv / mid->conv);
        std::printf("\n");
    }
    if (failures)
        std::fprintf(stderr, "qxbench: %d conversions failed\n", failures);
    return failures ? 1 : 0;
}
