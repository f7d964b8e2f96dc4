// mkseeds: writes seeds for the fuzz targets with the tests' own 1.0 writer.
//   mkseeds DIR [SEED]
// DIR/convert, DIR/sequential and DIR/salvage get 1.0 catalogs of every
// shape and layout, sound and damaged in the ways the readers tell apart;
// DIR/read12 their
// conversions, with a few 1.2 catalogs laid out otherwise or damaged;
// DIR/compare backups followed by edits of their conversions (the input
// shape fuzz_compare.cpp describes). The same SEED gives the same files.
#include "support/catwriter.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using testcat::bytes;
using testcat::get32;
using testcat::put32;

struct tmaker {
    std::filesystem::path dir;
    uint32_t seed;
    unsigned made = 0;

    void save(const std::string& target, const std::string& name, const bytes& b) {
        std::filesystem::create_directories(dir / target);
        testcat::save((dir / target / name).string(), b);
        ++made;
    }
};

// A 1.0 catalog, with the offsets of its nodes in pre-order.
struct tcat10 {
    testcat::ttree tree;
    testcat::options opt;
    bytes b;
    std::vector<uint32_t> off;
};

tcat10 make10(testcat::ttree tree, testcat::options opt) {
    tcat10 c{std::move(tree), opt, {}, {}};
    c.b = testcat::write10(c.tree, c.opt);
    c.off = testcat::offsets10(c.tree, c.opt);
    // The low bit of firstfree picks a mapping or positioned reads in the
    // conversion's targets: have both.
    if (!opt.firstfree)
        put32(c.b, 12, uint32_t(c.b.size()) | (opt.seed & 1));
    return c;
}

// The 1.0 field at `at` of the data of the node block at o.
size_t field10(uint32_t o, uint32_t at) {
    return o + 4 + at;
}
constexpr uint32_t parentat = 0, sisterat = 4, childat = 12, nameat = 24;

// Damage of every kind the readers tell apart, each on a copy of c.
std::vector<std::pair<std::string, bytes>> damaged10(const tcat10& c) {
    std::vector<std::pair<std::string, bytes>> out;
    auto with = [&](const std::string& name, auto&& change) {
        bytes b = c.b;
        change(b);
        out.push_back({name, std::move(b)});
    };
    const size_t n = c.off.size();
    const uint32_t last = c.off[n - 1], mid = c.off[n / 2];
    with("cut", [&](bytes& b) { b.resize(b.size() / 2); });
    with("cut-in-block", [&](bytes& b) { b.resize(last + 60); });
    with("past-end", [&](bytes& b) { put32(b, field10(c.off[0], childat), uint32_t(b.size())); });
    with("into-header", [&](bytes& b) { put32(b, field10(mid, sisterat), 8); });
    with("loop", [&](bytes& b) { put32(b, field10(last, childat), c.off[0]); });
    with("reached-twice", [&](bytes& b) { put32(b, field10(last, sisterat), mid); });
    with("parent", [&](bytes& b) { put32(b, field10(mid, parentat), last); });
    with("no-zero", [&](bytes& b) {
        for (uint32_t k = 0; k < 80; ++k)
            b[field10(mid, nameat + k)] = uint8_t('a' + k % 26);
    });
    with("short-block", [&](bytes& b) { put32(b, mid, 100); });
    with("long-block", [&](bytes& b) { put32(b, mid, uint32_t(b.size())); });
    with("first-zero", [&](bytes& b) { put32(b, 16, 0); });
    with("header-only", [&](bytes& b) { b.resize(24); });
    with("header-cut", [&](bytes& b) { b.resize(20); });
    return out;
}

// The 1.2 catalog of c with its last node in pre-order moved to the end of
// the file (its old blocks left behind, unreachable): sound, but not laid
// out as the conversion lays it out.
bytes moved12(const testcat::ttree& tree, uint32_t nolines) {
    bytes b = testcat::expect12(tree, nolines);
    // The node blocks in order, found by walking the layout.
    std::vector<uint32_t> off;
    for (uint32_t at = 28; at < b.size(); at += 40 + get32(b, at + 36))
        off.push_back(at);
    if (off.empty())
        return b;
    const uint32_t o = off.back(), to = uint32_t(b.size());
    const bytes blocks(b.begin() + o, b.end());
    b.insert(b.end(), blocks.begin(), blocks.end());
    put32(b, to + 4 + 16, to + 36); // its nameptr
    for (uint32_t k : off) {
        if (get32(b, k + 4 + 20) == o) // the sister before it
            put32(b, k + 4 + 20, to);
        if (get32(b, k + 4 + 5) == o) // its parent
            put32(b, k + 4 + 5, to);
    }
    if (get32(b, 20) == o)
        put32(b, 20, to);
    put32(b, 16, uint32_t(b.size()));
    return b;
}

// Damage the full check of a 1.2 catalog finds, and a label, which it takes.
std::vector<std::pair<std::string, bytes>> variants12(const bytes& sound) {
    std::vector<std::pair<std::string, bytes>> out;
    auto with = [&](const std::string& name, auto&& change) {
        bytes b = sound;
        change(b);
        out.push_back({name, std::move(b)});
    };
    const uint32_t first = get32(sound, 20), second = first + 40 + get32(sound, first + 36);
    with("label", [&](bytes& b) { put32(b, first + 4 + 9, first + 36); });
    with("brother", [&](bytes& b) { put32(b, second + 4 + 1, 0); });
    with("firstfree", [&](bytes& b) { put32(b, 16, uint32_t(b.size() + 1)); });
    with("node-length", [&](bytes& b) { put32(b, second, 33); });
    with("name-zero", [&](bytes& b) { b[first + 40] = 0; });
    with("cut", [&](bytes& b) { b.resize(b.size() - 3); });
    return out;
}

// A backup (whose firstfree says where it ends) and edits after it.
bytes withedits(bytes bak, const std::vector<std::pair<uint32_t, uint8_t>>& edits) {
    put32(bak, 12, uint32_t(bak.size()));
    for (const auto& [at, v] : edits) {
        const size_t k = bak.size();
        bak.resize(k + 5);
        put32(bak, k, at);
        bak[k + 4] = v;
    }
    return bak;
}

void make(tmaker& m) {
    using testcat::layout;
    const layout layouts[] = {layout::preorder,   layout::shuffled,  layout::reversed,
                              layout::levelorder, layout::postorder, layout::grown};
    const uint32_t s = m.seed * 1000;
    // Every catalog as it is; some also damaged (1.0), changed as 1.2, and
    // edited against their backup: enough to reach every check, few enough
    // that the corpus stays small.
    enum : unsigned { as10 = 1, as12 = 2, edited = 4 };
    struct tsound {
        std::string name;
        tcat10 c;
        unsigned extras;
    };
    std::vector<tsound> sound;
    unsigned i = 0;
    auto add = [&](const std::string& name, testcat::ttree tree, unsigned extras,
                   testcat::options opt = {}) {
        opt.seed = s + ++i;
        opt.order = layouts[i % 6];
        opt.nolines = uint32_t(i);
        sound.push_back({name + "-" + std::to_string(i), make10(std::move(tree), opt), extras});
    };
    for (size_t n : {0, 1, 2, 3, 5, 8, 13, 40, 100})
        add("random-" + std::to_string(n), testcat::randomtree(s + uint32_t(n), n),
            n == 8    ? as10 | as12 | edited
            : n == 13 ? as12 | edited
                      : 0);
    add("flat", testcat::flattree(s, 20), edited);
    add("deep", testcat::deeptree(s, 30, 10), as10 | as12);
    add("disk", testcat::disktree(s, 60), 0);
    testcat::ttree longer = testcat::disktree(s + 1, 20);
    testcat::longnames(longer);
    add("long", longer, edited);
    testcat::options noisy;
    noisy.brothernoise = true;
    add("noise", testcat::randomtree(s + 2, 13), 0, noisy);
    testcat::options padded;
    padded.blocklen = 120;
    add("padded", testcat::randomtree(s + 3, 13), as10, padded);

    for (const auto& [name, c, extras] : sound) {
        m.save("convert", name, c.b);
        m.save("sequential", name, c.b);
        m.save("salvage", name, c.b);
        const bytes b12 = testcat::expect12(c.tree, c.opt.nolines);
        m.save("read12", name, b12);
        m.save("compare", name, withedits(c.b, {}));
        if (extras & as12) {
            m.save("read12", name + "-moved", moved12(c.tree, c.opt.nolines));
            for (const auto& [what, b] : variants12(b12))
                m.save("read12", name + "-" + what, b);
        }
        if (extras & edited) {
            const uint32_t len = uint32_t(b12.size()), sister = get32(b12, 20) + 4 + 20;
            m.save("compare", name + "-header", withedits(c.b, {{16, 1}}));
            m.save("compare", name + "-sister", withedits(c.b, {{sister, 4}}));
            m.save("compare", name + "-last", withedits(c.b, {{len - 1, 0x41}}));
            m.save("compare", name + "-cut", withedits(c.b, {{0x80000000 | (len / 2), 0}}));
            m.save("compare", name + "-longer", withedits(c.b, {{len, 0}, {len + 1, 7}}));
        }
        if (!(extras & as10))
            continue;
        for (const auto& [what, b] : damaged10(c)) {
            m.save("convert", name + "-" + what, b);
            m.save("sequential", name + "-" + what, b);
            m.save("salvage", name + "-" + what, b);
        }
        // A backup that does not convert, and the conversion of what it was.
        bytes cut = withedits(damaged10(c)[0].second, {});
        cut.insert(cut.end(), b12.begin(), b12.end());
        m.save("compare", name + "-damaged", cut);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: mkseeds DIR [SEED]\n");
        return 2;
    }
    tmaker m{argv[1], argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 10)) : 1};
    try {
        make(m);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mkseeds: %s\n", e.what());
        return 1;
    }
    std::printf("mkseeds: %u seeds in %s\n", m.made, argv[1]);
    return 0;
}
