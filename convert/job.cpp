#include "convert/job.h"

#include "catalog/format.h"
#include "convert/sequential.h"
#include "convert/walk.h"
#include "platform/files.h"

#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

namespace convert {

using catalog::errkind;
using catalog::terror;
using files::errtext;
using files::handle;

namespace {

// Holds the front end's progress note open while the walk runs: shown when
// asked, closed however the walk ends.
struct tprogressguard {
    tjobui& ui;
    bool shown = false;
    explicit tprogressguard(tjobui& u) : ui(u) {}
    void show() {
        ui.showprogress();
        shown = true;
    }
    void close() {
        if (shown)
            ui.closeprogress();
        shown = false;
    }
    ~tprogressguard() { close(); }
};

} // namespace

terror writecatalog(catalog::tblockstore& store, int oldh, uint64_t oldsize, int newh, tjobui& ui,
                    tsalvage* salvage, const catalog::treadgate* gate) {
    using namespace catalog;
    uint32_t first = 0;
    uint32_t nolines = 0;

    uint8_t head[header12size];
    header12{header12size, 0, 0}.store(head);
    files::result r = files::writeat(newh, head, sizeof head, 0);
    if (!r.ok())
        return {errkind::io, i18n::fmt(_("cannot write the new catalog: %1"), errtext(r.err))};

    // However the walk ends, the store reads through no gate after it.
    struct tungate {
        catalog::tblockstore& s;
        ~tungate() { s.readafter(nullptr); }
    } ungated{store};
    store.readafter(gate);
    store.awaitread(header10size);
    uint8_t oldhead[header10size];
    r = files::readat(oldh, oldhead, sizeof oldhead, 0);
    if (!r.ok())
        return {errkind::io, i18n::fmt(_("cannot read the catalog: %1"), errtext(r.err))};
    if (r.value != int64_t(sizeof oldhead))
        return {errkind::damaged, i18n::fmt(_("the header is cut short (%1 bytes)"), r.value),
                uint64_t(r.value)};
    if (!is10(oldhead))
        return {errkind::refused, _("is not a 1.0 catalog")};
    const header10 h10 = header10::load(oldhead);
    nolines = h10.nolines;

    tprogressguard note(ui);
    note.show();
    store.begin(oldh, oldsize, newh);
    // However the walk ends, the store's helper thread is done with the file
    // before it is closed.
    struct tsettle {
        catalog::tblockstore& s;
        ~tsettle() { s.finish(); }
    } settled{store};
    if (salvage) {
        expected<uint32_t> top = convert::salvage(store, h10.first, oldsize, *salvage);
        if (!top)
            return top.error();
        first = *top;
        if (salvage->kept == 0 && salvage->cuts > 0)
            return {errkind::damaged, _("nothing could be salvaged")};
        ui.walked(salvage->kept);
    } else {
        uint64_t nodes = 0;
        // Scattered records: in sequential passes where the file and the
        // memory allow, else (and on any doubt) the walk, from the start.
        bool done = false;
        if (store.scattered()) {
            expected<bool> fast = sequential(store, h10.first, oldsize, first, &nodes);
            if (!fast)
                return fast.error();
            done = *fast;
            if (!done && store.end() != header12size)
                store.begin(oldh, oldsize, newh);
        }
        if (!done) {
            expected<uint32_t> top = walk(store, h10.first, oldsize, &nodes);
            if (!top)
                return top.error();
            first = *top;
        }
        ui.walked(nodes);
    }
    if (expected<void> flushed = store.flush(); !flushed)
        return flushed.error();
    note.close();

    header12{store.end(), first, nolines}.store(head);
    // The three fields after the signature; the signature stays as written.
    r = files::writeat(newh, head + firstfree12at, header12size - firstfree12at, firstfree12at);
    if (!r.ok())
        return {errkind::io, i18n::fmt(_("cannot write the new catalog: %1"), errtext(r.err))};
    return {};
}

terror thrown(const std::string& doing) noexcept {
    // Its kind first, which takes no memory; then its words, which may
    // not be had when memory is what is short.
    errkind kind = errkind::internal;
    try {
        throw;
    } catch (const std::bad_alloc&) {
        kind = errkind::resource;
    } catch (const std::system_error&) {
        kind = errkind::resource; // no thread, say
    } catch (...) {
    }
    try {
        // What was being done, in the user's language.
        const std::string said = doing.empty() ? doing : std::string(_(doing.c_str()));
        try {
            throw;
        } catch (const std::bad_alloc&) {
            return {kind, _("not enough memory")};
        } catch (const std::exception& e) {
            return {kind, said + e.what()};
        } catch (...) {
            return {kind, said + _("an unknown exception")};
        }
    } catch (...) {
        return {kind, std::string()};
    }
}

terror digest(tjobui& ui, const tsettings& settings, int oldh, uint64_t oldsize, int newh) {
    if (!settings.digests)
        return {};
    // The two files at once where a thread can be had: the time of the
    // larger, not of both.
    std::optional<catalog::expected<tdigest>> read;
    std::thread other;
    try {
        other = std::thread([&read, oldh, &settings] {
            try {
                read.emplace(sha256of(oldh, settings.stop));
            } catch (...) { // no memory for its buffer: said as the job says it
                read.emplace(thrown(std::string()));
            }
        });
    } catch (...) {
        read.emplace(sha256of(oldh, settings.stop)); // no thread: one after the other
    }
    const catalog::expected<tdigest> written = sha256of(newh, settings.stop);
    if (other.joinable())
        other.join();
    if (!*read)
        return read->error();
    if (!written)
        return written.error();
    ui.digested(oldsize, **read, *written);
    return {};
}

} // namespace convert
