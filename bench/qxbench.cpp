// qxbench: conversion against copying, side by side.
//
// For catalogs of several shapes, sizes and layouts, runs `qxtool convert
// --output` and a copy of the same 1.0 file with an fsync of the copy,
// alternating, and reports for each the median times and their ratio, the
// slowest conversion beside the median, the CPU time of the conversion per
// second of wall time, and the peak anonymous memory of the conversion
// (RssAnon: the pages of the 1.0 file that it maps are file cache, which the
// kernel can drop, and are not counted). The sizes of a shape and layout are
// timed in the same rounds, one after the other; "x size" is the conversion's
// time against that of the size before it, "copy x" the copy's, each the
// median of the rounds' ratios. "2M %" is the share of the 1.0 file that
// the page cache holds in 2 MiB pages when the rounds begin (warm only).
//
// Shapes: disk (volumes, folders of a dozen entries on average, now and then
// one of a thousand), random (the tests' random trees, whose top level is one
// chain of almost a third of the nodes), flat (one sibling chain), deep (a
// chain 10,000 levels deep with leaves beside it on every level), long (the
// disk shape with every name 79 bytes long).
// Layouts: preorder (the visiting order), reversed, shuffled; levelorder
// (breadth first), postorder (each node after its subtree) and grown (in
// order, but for three nodes in ten added later at the end) on request.
// Beside the copy, every round times the walk alone (the conversion of the
// test build's qxtool with QX_WALKONLY set: the constant-memory walk that
// scattered catalogs fall back to) and a bare walk done here: a pre-order
// walk of the same child and sister links through a read-only mapping that
// writes nothing, the floor of a converter whose memory stays constant.
// It prints the conversion against the copy and against the bare walk, the
// walk against the bare walk, the CPU seconds of the conversion, the peak
// anonymous memory of both conversions and the cap of the sequential
// passes (24 bytes a record and 8 MiB).
// --cold evicts the 1.0 file from the page cache before every run
// (posix_fadvise DONTNEED), the copy's as well as the conversion's; the
// bare walk then starts with a sequential read of the cold file, which
// "read s" times apart: "conv/r+b" is the conversion against both.
// --inplace times `qxtool convert FILE` instead, the backup and its folder
// flushes included (the 1.0 file is put back from NAME.BAK between runs,
// untimed).
//
//   qxbench [--qxtool PATH] [--dir DIR] [--pairs N] [--sizes N,N,...]
//           [--shapes disk,random,flat,deep,long]
//           [--layouts preorder,reversed,shuffled,levelorder,postorder,grown]
//           [--cold] [--inplace]
#include "support/catwriter.h"
#include "support/procstatus.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void evict(const std::string& path) {
    int h = ::open(path.c_str(), O_RDONLY);
    if (h >= 0) {
        ::fdatasync(h);
        ::posix_fadvise(h, 0, 0, POSIX_FADV_DONTNEED);
        ::close(h);
    }
}

// How much of a file in the page cache a mapping reaches through 2 MiB
// entries, in percent: a scattered walk over a file kept in small pages
// waits longer for every node (one more miss of the address cache), so
// the same catalog converts at different speeds as the kernel kept it.
// Maps the file and touches every page (reading it in where it is not in
// memory), then reads this process's own account of the mapping.
int largepages(const std::string& path) {
    int h = ::open(path.c_str(), O_RDONLY);
    if (h < 0)
        return -1;
    const size_t size = size_t(std::filesystem::file_size(path));
    void* m = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, h, 0);
    ::close(h);
    if (m == MAP_FAILED)
        return -1;
    const volatile uint8_t* p = static_cast<const uint8_t*>(m);
    uint8_t seen = 0;
    for (size_t o = 0; o < size; o += 4096)
        seen ^= p[o];
    (void)seen;
    long kb = -1;
    char start[32];
    std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(m));
    std::ifstream f("/proc/self/smaps");
    std::string line;
    bool ours = false;
    while (std::getline(f, line)) {
        if (line.rfind(start, 0) == 0)
            ours = true;
        else if (ours && line.rfind("FilePmdMapped:", 0) == 0) {
            kb = std::strtol(line.c_str() + 14, nullptr, 10);
            break;
        }
    }
    ::munmap(m, size);
    return kb < 0 ? -1 : int(double(kb) * 1024 * 100 / double(size));
}

struct run {
    double seconds = 0;
    double cpu = 0;   // user + system seconds
    long anon_kb = 0; // peak RssAnon, when watched
    int status = 0;
};

// Where a conversion in place leaves the 1.0 file.
std::string backupof(const std::string& in) {
    return std::filesystem::path(in).replace_extension(".BAK").string();
}

// One conversion; `watch` polls the child's anonymous memory every
// millisecond (for the memory figure only: the polling costs time).
// In place (out empty), the 1.0 file is first put back from the backup of
// the run before.
run convertonce(const std::string& qxtool, const std::string& in, const std::string& out,
                bool watch, bool cold, bool walkonly = false) {
    if (out.empty()) {
        const std::string bak = backupof(in);
        if (std::filesystem::exists(bak))
            std::filesystem::rename(bak, in);
    } else {
        std::filesystem::remove(out);
    }
    if (cold)
        evict(in);
    std::vector<const char*> args = {qxtool.c_str(), "convert"};
    if (!out.empty())
        args.insert(args.end(), {"--output", out.c_str()});
    args.insert(args.end(), {in.c_str(), nullptr});
    run r;
    double t0 = now();
    pid_t pid = ::fork();
    if (pid == 0) {
        if (walkonly)
            ::setenv("QX_WALKONLY", "1", 1);
        ::execv(qxtool.c_str(), const_cast<char* const*>(args.data()));
        ::_exit(127);
    }
    int st = 0;
    struct rusage ru {};
    if (watch) {
        while (::wait4(pid, &st, WNOHANG, &ru) == 0) {
            r.anon_kb = std::max(r.anon_kb, testcat::rssanonkb(pid));
            ::usleep(1000);
        }
    } else {
        ::wait4(pid, &st, 0, &ru);
    }
    r.seconds = now() - t0;
    r.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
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

uint32_t ld32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v; // the file is little-endian, as this machine
}

// The bare walk: pre-order along the child and sister links of the mapped
// 1.0 file, the sisters still to come on a stack, nothing written. Gives
// its seconds; `nodes` the nodes visited.
double barewalk(const std::string& path, uint64_t& nodes) {
    const double t0 = now();
    const int h = ::open(path.c_str(), O_RDONLY);
    struct stat st {};
    ::fstat(h, &st);
    const size_t size = size_t(st.st_size);
    void* m = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, h, 0);
    if (m == MAP_FAILED)
        std::abort();
    ::madvise(m, size, MADV_HUGEPAGE); // as the converter maps it
    const uint8_t* base = static_cast<const uint8_t*>(m);
    std::vector<uint32_t> later;
    uint32_t o = ld32(base + 16), seen = 0;
    nodes = 0;
    while (o != 0 && uint64_t(o) + 108 <= size) {
        const uint8_t* d = base + o + 4;
        ++nodes;
        seen += d[24];
        const uint32_t child = ld32(d + 12), sister = ld32(d + 4);
        if (child) {
            if (sister)
                later.push_back(sister);
            o = child;
        } else if (sister) {
            o = sister;
        } else if (!later.empty()) {
            o = later.back();
            later.pop_back();
        } else {
            o = 0;
        }
    }
    __asm__ volatile("" : : "r"(seen));
    ::munmap(m, size);
    ::close(h);
    return now() - t0;
}

// A sequential read of the whole file, nothing written.
double readonce(const std::string& in) {
    const double t0 = now();
    const int a = ::open(in.c_str(), O_RDONLY);
    static std::vector<char> buf(128 * 1024);
    while (::read(a, buf.data(), buf.size()) > 0) {
    }
    ::close(a);
    return now() - t0;
}

// One size of a shape and layout, and its times round by round.
struct sizecase {
    size_t n = 0;
    std::string in, out, old;
    double mb = 0;
    int large = -1; // percent of the 1.0 file in 2 MiB pages, warm only
    std::vector<double> conv, copy, cpu, walk, bare, read, cpus;
    uint64_t nodes = 0;
};

// Round by round, a's time against b's.
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (size_t p = 0; p < a.size() && p < b.size(); ++p)
        r.push_back(a[p] / b[p]);
    return r;
}

std::string fixed(double v, int digits) {
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", digits, v);
    return b;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<std::string> split(const char* s) {
    std::vector<std::string> v;
    std::string cur;
    for (; *s; ++s) {
        if (*s == ',') {
            v.push_back(cur);
            cur.clear();
        } else {
            cur += *s;
        }
    }
    v.push_back(cur);
    return v;
}

testcat::ttree maketree(const std::string& shape, size_t n) {
    const uint32_t seed = uint32_t(n);
    if (shape == "random")
        return testcat::randomtree(seed, n);
    if (shape == "flat")
        return testcat::flattree(seed, n);
    if (shape == "deep")
        return testcat::deeptree(seed, n);
    testcat::ttree t = testcat::disktree(seed, n);
    if (shape == "long")
        testcat::longnames(t);
    return t;
}

// Made in a child process, so that the conversions forked from here do not
// start with the generator's memory.
bool makecatalog(const std::string& path, const std::string& shape, const std::string& layout,
                 size_t n) {
    pid_t gen = ::fork();
    if (gen == 0) {
        testcat::options opt;
        if (!testcat::layoutnamed(layout, opt.order))
            ::_exit(1);
        opt.seed = 5;
        testcat::save(path, testcat::write10(maketree(shape, n), opt));
        ::_exit(0);
    }
    int st = 0;
    ::waitpid(gen, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string qxtool = QXTOOL;
#ifdef QXTOOL_HOOKS
    std::string walker = QXTOOL_HOOKS; // the test build's, which can be told to walk
#else
    std::string walker;
#endif
    std::string dir = (std::filesystem::temp_directory_path() / "qxbench").string();
    int pairs = 7;
    bool cold = false, inplace = false;
    std::vector<size_t> sizes = {1000000, 10000000};
    std::vector<std::string> shapes = {"disk", "random", "flat", "deep", "long"};
    std::vector<std::string> layouts = {"preorder", "reversed", "shuffled"};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--qxtool" && i + 1 < argc)
            qxtool = argv[++i];
        else if (a == "--walker" && i + 1 < argc)
            walker = argv[++i];
        else if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--pairs" && i + 1 < argc)
            pairs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--cold")
            cold = true;
        else if (a == "--inplace")
            inplace = true;
        else if (a == "--sizes" && i + 1 < argc) {
            sizes.clear();
            for (const std::string& s : split(argv[++i]))
                sizes.push_back(std::strtoull(s.c_str(), nullptr, 10));
        } else if (a == "--shapes" && i + 1 < argc)
            shapes = split(argv[++i]);
        else if (a == "--layouts" && i + 1 < argc)
            layouts = split(argv[++i]);
        else {
            std::fprintf(stderr,
                         "usage: qxbench [--qxtool PATH] [--walker PATH] [--dir DIR] [--pairs N]\n"
                         "               [--sizes N,...]\n"
                         "               [--shapes disk,random,flat,deep,long]\n"
                         "               [--layouts preorder,reversed,shuffled,levelorder,"
                         "postorder,grown]\n"
                         "               [--cold] [--inplace]\n");
            return 2;
        }
    }
    std::filesystem::create_directories(dir);
    std::printf("%s cache, %d alternating pairs each%s\n", cold ? "cold" : "warm", pairs,
                inplace ? ", converted in place" : "");
    std::printf("%-7s %-9s %9s %7s %9s %8s %8s %8s %7s %9s %9s %9s %8s %8s %9s %9s %9s %9s %6s %6s "
                "%5s\n",
                "shape", "layout", "nodes", "MB", "convert s", "walk s", "copy s", "bare s",
                "read s", "conv/copy", "conv/bare", "walk/bare", "conv/r+b", "cpu s", "slowest s",
                "anon KB", "walk KB", "cap KB", "x size", "copy x", "2M %");
    const std::string cp = dir + "/copy.qx";
    int failures = 0;
    for (const std::string& shape : shapes) {
        for (const std::string& layout : layouts) {
            // Every size of this shape and layout is timed in the same rounds,
            // one after the other, so that a change in the machine's load
            // between rounds does not show up as a change with the size.
            std::vector<sizecase> cases;
            for (size_t n : sizes) {
                sizecase k;
                k.n = n;
                const std::string stem = dir + "/bench-" + shape + "-" + std::to_string(n);
                k.in = stem + "-" + layout + ".QX";
                k.out = inplace ? "" : stem + ".qx";
                k.old = inplace ? backupof(k.in) : k.in; // the 1.0 file after a conversion
                if (!makecatalog(k.in, shape, layout, n)) {
                    std::fprintf(stderr, "qxbench: cannot make %s\n", k.in.c_str());
                    return 1;
                }
                k.mb = double(std::filesystem::file_size(k.in)) / 1e6;
                convertonce(qxtool, k.in, k.out, false, false); // warm up
                copyonce(k.old, cp);
                if (!cold)
                    k.large = largepages(k.old);
                cases.push_back(k);
            }
            for (int p = 0; p < pairs; ++p) {
                for (sizecase& k : cases) {
                    run r = convertonce(qxtool, k.in, k.out, false, cold);
                    if (r.status != 0)
                        ++failures;
                    if (cold)
                        evict(k.old);
                    double c = copyonce(k.old, cp);
                    k.conv.push_back(r.seconds);
                    k.cpu.push_back(r.cpu / r.seconds);
                    k.cpus.push_back(r.cpu);
                    k.copy.push_back(c);
                    if (!walker.empty()) {
                        const run w = convertonce(walker, k.in, k.out, false, cold, true);
                        if (w.status != 0)
                            ++failures;
                        k.walk.push_back(w.seconds);
                    }
                    double rd = 0;
                    if (cold) {
                        evict(k.old);
                        rd = readonce(k.old);
                        k.read.push_back(rd);
                    }
                    k.bare.push_back(barewalk(k.old, k.nodes));
                }
            }
            for (size_t i = 0; i < cases.size(); ++i) {
                sizecase& k = cases[i];
                const long anon = convertonce(qxtool, k.in, k.out, true, cold).anon_kb;
                const long walkanon =
                    walker.empty() ? -1
                                   : convertonce(walker, k.in, k.out, true, cold, true).anon_kb;
                const uint64_t records = (uint64_t(k.mb * 1e6 + 0.5) - 24) / 108;
                const long cap = long((records * 24 + (8u << 20)) / 1024);
                std::vector<double> rb;
                for (size_t p = 0; p < k.read.size(); ++p)
                    rb.push_back(k.read[p] + k.bare[p]);
                auto med = [](const std::vector<double>& v, int digits) {
                    return v.empty() ? std::string("-") : fixed(median(v), digits);
                };
                // Against the size before, round by round.
                std::string grew = "-", copygrew = "-";
                if (i > 0) {
                    grew = fixed(median(ratios(k.conv, cases[i - 1].conv)), 2);
                    copygrew = fixed(median(ratios(k.copy, cases[i - 1].copy)), 2);
                }
                const std::string large = k.large < 0 ? "-" : std::to_string(k.large);
                std::printf("%-7s %-9s %9zu %7.1f %9.4f %8s %8.4f %8.4f %7s %9.2f %9.2f %9s %8s "
                            "%8.3f %9.4f %9ld %9ld %9ld %6s %6s %5s\n",
                            shape.c_str(), layout.c_str(), k.n, k.mb, median(k.conv),
                            med(k.walk, 4).c_str(), median(k.copy), median(k.bare),
                            med(k.read, 4).c_str(), median(ratios(k.conv, k.copy)),
                            median(ratios(k.conv, k.bare)), med(ratios(k.walk, k.bare), 2).c_str(),
                            med(ratios(k.conv, rb), 2).c_str(), median(k.cpus),
                            *std::max_element(k.conv.begin(), k.conv.end()), anon, walkanon, cap,
                            grew.c_str(), copygrew.c_str(), large.c_str());
                std::fflush(stdout);
                std::filesystem::remove(k.in);
                if (inplace)
                    std::filesystem::remove(k.old);
                else
                    std::filesystem::remove(k.out);
            }
        }
    }
    std::filesystem::remove(cp);
    if (failures)
        std::fprintf(stderr, "qxbench: %d conversions failed\n", failures);
    return failures ? 1 : 0;
}
