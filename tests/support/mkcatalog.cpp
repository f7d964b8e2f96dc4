// mkcatalog: writes a generated 1.0 catalog, for demos and benchmarks.
//   mkcatalog OUT NODES [SEED] [preorder|shuffled|reversed|levelorder|postorder]
//             [disk|random|flat|deep|long]
#include "support/catwriter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

// Arguments go by position, so a shape can be given only after a seed and a layout. The exit
// status is 2 for too few arguments or an unknown layout, 1 when building or saving throws.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: mkcatalog OUT NODES [SEED] "
                             "[preorder|shuffled|reversed|levelorder|postorder|grown] "
                             "[disk|random|flat|deep|long]\n");
        return 2;
    }
    // Text that is no number reads as 0, which with the default shape gives a catalog of the
    // 24-byte header alone.
    size_t n = std::strtoull(argv[2], nullptr, 10);
    uint32_t seed = argc > 3 ? uint32_t(std::strtoul(argv[3], nullptr, 10)) : 1;
    testcat::options opt;
    opt.seed = seed;
    opt.nolines = uint32_t(n);
    if (argc > 4 && !testcat::layoutnamed(argv[4], opt.order)) {
        std::fprintf(stderr, "mkcatalog: no layout %s\n", argv[4]);
        return 2;
    }
    try {
        // Unlike a layout, an unknown shape is not refused but falls through to randomtree. "long"
        // is the disk tree with its names stretched afterwards.
        const std::string shape = argc > 5 ? argv[5] : "random";
        testcat::ttree tree = shape == "disk" || shape == "long" ? testcat::disktree(seed, n)
                              : shape == "flat"                  ? testcat::flattree(seed, n)
                              : shape == "deep"                  ? testcat::deeptree(seed, n)
                                                                 : testcat::randomtree(seed, n);
        if (shape == "long")
            testcat::longnames(tree);
        testcat::save(argv[1], testcat::write10(tree, opt));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mkcatalog: %s\n", e.what());
        return 1;
    }
    return 0;
}
