// mkcatalog: writes a generated 1.0 catalog, for demos and benchmarks.
//   mkcatalog OUT NODES [SEED] [preorder|shuffled|reversed] [disk|random]
#include "support/catwriter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(
            stderr,
            "usage: mkcatalog OUT NODES [SEED] [preorder|shuffled|reversed] [disk|random]\n");
        return 2;
    }
    size_t n = std::strtoull(argv[2], nullptr, 10);
    uint32_t seed = argc > 3 ? uint32_t(std::strtoul(argv[3], nullptr, 10)) : 1;
    testcat::options opt;
    opt.seed = seed;
    opt.nolines = uint32_t(n);
    if (argc > 4 && std::strcmp(argv[4], "shuffled") == 0)
        opt.order = testcat::layout::shuffled;
    else if (argc > 4 && std::strcmp(argv[4], "reversed") == 0)
        opt.order = testcat::layout::reversed;
    try {
        const bool disk = argc > 5 && std::strcmp(argv[5], "disk") == 0;
        testcat::save(argv[1],
                      testcat::write10(
                          disk ? testcat::disktree(seed, n) : testcat::randomtree(seed, n), opt));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mkcatalog: %s\n", e.what());
        return 1;
    }
    return 0;
}
