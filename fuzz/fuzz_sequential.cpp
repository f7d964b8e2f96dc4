// Fuzz target: the conversion of scattered catalogs in sequential passes
// against the walk, on bytes taken as a 1.0 catalog (the seeds of
// fuzz_convert serve: fuzz/corpus/convert).
//
// Both run on the same file through stores of their own, the passes
// first. Checks: no crash or hang; where the passes take the file, the walk
// converts it too, and both give the same 1.2 bytes, first node, end and
// number of nodes. (Where they do not take it, the job walks.)
#include "common.h"
#include "convert/sequential.h"
#include "convert/walk.h"

namespace {

struct tresult {
    bool ok = false;
    uint32_t first = 0, end = 0;
    uint64_t nodes = 0;
    fuzz::bytes out;
};

tresult run(const fuzz::bytes& in, bool passes) {
    fuzz::tmemfile old(in), out;
    static catalog::tblockstore store(true);
    store.begin(old.h, in.size(), out.h);
    tresult r;
    const uint32_t oldfirst = fuzz::u32(&in[catalog::first10at]);
    if (passes) {
        catalog::expected<bool> s =
            convert::sequential(store, oldfirst, in.size(), r.first, &r.nodes);
        if (!s)
            fuzz::broken("the passes failed on a file in memory: " + s.error().why);
        r.ok = *s;
    } else {
        const catalog::expected<uint32_t> top = convert::walk(store, oldfirst, in.size(), &r.nodes);
        r.ok = bool(top);
        r.first = r.ok ? *top : 0;
    }
    if (r.ok && !store.flush())
        fuzz::broken("cannot flush a file in memory");
    store.finish();
    r.end = store.end();
    r.out = out.contents();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::bytes in;
    if (!fuzz::as10(data, size, in) || in.size() < catalog::header10size)
        return 0;
    const tresult fast = run(in, true);
    if (!fast.ok)
        return 0;
    const tresult walked = run(in, false);
    if (!walked.ok)
        fuzz::broken("the passes wrote a catalog that the walk refuses");
    if (fast.first != walked.first || fast.end != walked.end || fast.nodes != walked.nodes)
        fuzz::broken("the passes and the walk end differently");
    if (fast.out != walked.out)
        fuzz::broken("the passes and the walk wrote different bytes");
    return 0;
}
