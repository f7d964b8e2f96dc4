#include "cli/batch.h"
#include "platform/text/i18n.h"

#include "catalog/format.h"
#include "cli/reserve.h"
#include "cli/text.h"
#include "convert/fate.h"
#include "convert/job.h"
#include "convert/runlog.h"
#include "platform/files.h"
#include "platform/terminal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace batch {

namespace {

std::atomic<int> stopsignal{0};
std::vector<std::string> given; // the command line
// What the conversions in hand look at: once set, each stops within a few
// thousand nodes and undoes what it made.
std::atomic<bool> stopnow{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onsignal(int sig) {
    int none = 0;
    stopsignal.compare_exchange_strong(none, sig);
    stopnow.store(true, std::memory_order_relaxed);
}

void catchsignal(int sig) {
    terminal::onsignal(sig, onsignal);
}

// A name in a folder, with the platform's separator: a backslash on
// Windows, where a folder given as "C:\", "C:/" or "C:" takes none more.
std::string join(const std::string& dir, const std::string& name) {
#ifdef _WIN32
    const bool ends = !dir.empty() && (dir.back() == '/' || dir.back() == '\\' ||
                                       (dir.size() == 2 && dir[1] == ':'));
    return ends ? dir + name : dir + "\\" + name;
#else
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
#endif
}

class tcollector {
  public:
    tcollector(std::vector<tentry>& o,
               const std::function<void(const std::string&, const std::string&)>& p)
        : out(o), problem(p) {}

    bool ok = true;

    void named(const std::string& arg, bool recursive) {
        if (interrupted())
            return;
        files::fileid id;
        const files::result d = files::opendir(arg);
        if (d.ok()) {
            auto root = std::make_shared<tfolder>();
            root->h = int(d.value);
            if (!recursive) {
                fail(arg, _("is a folder; give -r to take the catalogs below it"));
                return;
            }
            if (!files::identify(root->h, id).ok() || !dirs.insert({id.dev, id.ino}).second)
                return;
            root->dev = id.dev;
            root->ino = id.ino;
            folder(root->h, root, arg);
            return;
        }
        if (d.err != ENOTDIR && d.err != ENOENT && files::identify(arg, id).ok() && id.directory) {
            fail(arg, i18n::fmt(_("cannot open the folder: %1"), files::errtext(d.err)));
            return;
        }
        if (files::identify(arg, id).ok() && !files.insert({id.dev, id.ino}).second)
            return; // named twice, or found below a folder named before
        out.push_back({arg, true, nullptr});
    }

  private:
    void fail(const std::string& name, const std::string& why) {
        ok = false;
        problem(name, why);
    }

    // The entries of the folder held open as dir, `at` in the chain, shown
    // as `path`.
    void folder(int dir, const std::shared_ptr<const tfolder>& at, const std::string& path) {
        std::vector<std::string> names;
        if (files::result r = files::listdir(dir, names); !r.ok())
            fail(path, i18n::fmt(_("cannot read the folder: %1"), files::errtext(r.err)));
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            if (interrupted())
                return;
            if (name[0] == '.') // hidden
                continue;
            files::fileid id;
            if (!files::identify(dir, name, id).ok())
                continue; // gone meanwhile
            const std::string p = join(path, name);
            if (id.directory) {
                if (!dirs.insert({id.dev, id.ino}).second)
                    continue;
                files::result c = files::opendir(dir, name);
                files::fileid cid;
                if (c.ok() && (!files::identify(int(c.value), cid).ok() || !(cid == id))) {
                    (void)files::close(int(c.value));
                    c = files::result{-1, ESTALE}; // replaced since it was looked at
                }
                if (!c.ok()) {
                    fail(p, i18n::fmt(_("cannot open the folder: %1"), files::errtext(c.err)));
                    continue;
                }
                const files::handle h(int(c.value));
                auto sub = std::make_shared<tfolder>();
                sub->parent = at;
                sub->name = name;
                sub->dev = id.dev;
                sub->ino = id.ino;
                folder(h.h, sub, p);
            } else if (id.regular && files::patternmatch("*.QX", name) &&
                       files.insert({id.dev, id.ino}).second) {
                out.push_back({p, false, at});
            }
        }
    }

    std::vector<tentry>& out;
    const std::function<void(const std::string&, const std::string&)>& problem;
    std::set<std::pair<uint64_t, uint64_t>> dirs, files;
};

// Opens folder f again: the named one through its handle, every other
// from its parent, without following a link, and only when it is still the
// folder the walk saw.
files::result reach(const tfolder& f) {
    if (!f.parent)
        return files::opendir(f.h, ".");
    files::result r = reach(*f.parent);
    if (!r.ok())
        return r;
    const files::handle up(int(r.value));
    r = files::opendir(up.h, f.name);
    if (!r.ok())
        return r.err == ELOOP || r.err == ENOTDIR || r.err == ENOENT ? files::result{-1, ESTALE}
                                                                     : r;
    files::fileid id;
    if (!files::identify(int(r.value), id).ok() || id.dev != f.dev || id.ino != f.ino) {
        (void)files::close(int(r.value));
        return files::result{-1, ESTALE};
    }
    return r;
}

// What a result counts as in the summary and its JSON: converted,
// skipped or failed.
bool converted(convert::fate f) {
    return f == convert::fate::converted || f == convert::fate::unflushed;
}
bool skipped(convert::fate f) {
    return f == convert::fate::skipped || f == convert::fate::declined ||
           f == convert::fate::stopped || f == convert::fate::notstarted;
}

struct tresult {
    convert::fate what = convert::fate::failed;
    text::tlines out, err; // the lines for stdout and stderr, made safe for a terminal
    std::string reason;
    uint64_t offset = convert::nooffset;
    std::vector<std::string> warnings;
    uint64_t nodes = 0, cuts = 0, kept = 0; // kept: of a salvage
    bool lossy = false;                     // a dry run's salvage
    bool nomemory = false;                  // failed for want of memory that not even its words had
    // For the record of the run: the 1.0 file's size, and the digests of
    // what was read and written.
    uint64_t size = 0;
    std::optional<convert::tdigest> before, after;
};

class tbufui : public convert::tfateui {
  public:
    tbufui(tresult& res, bool replace, std::atomic<uint64_t>& count)
        : r(res), replaceit(replace), nodes(count) {}
    bool replacebackup(const std::string&) override { return replaceit; }
    void failed(const std::string& name, const catalog::terror& err) override {
        tfateui::failed(name, err);
        r.reason = reserve::reason(err);
        r.offset = err.offset;
        r.err += "qxtool: " + name + ": " + r.reason + "\n";
    }
    void unflushed(const std::string& name, const std::string& reason) override {
        failed(name, {catalog::errkind::io, reason});
        tfateui::unflushed(name, reason);
    }
    void warning(const std::string& name, const std::string& text) override {
        r.warnings.push_back(text);
        r.err += i18n::fmt(_("qxtool: %1: warning: %2"), name, text) + "\n";
    }
    void walked(uint64_t n) override {
        r.nodes = n;
        nodes += n;
    }
    void digested(uint64_t oldsize, const convert::tdigest& read,
                  const convert::tdigest& written) override {
        r.size = oldsize;
        r.before = read;
        r.after = written;
    }

  private:
    tresult& r;
    bool replaceit;
    std::atomic<uint64_t>& nodes;
};

// A file that did not convert is skipped, not failed, when there was
// nothing to do: it is 1.2 already, or (found below a folder) no catalog.
convert::fate notconverted(const tentry& e, const convert::tplace& at, convert::fate f) {
    const catalog::kind k = catalog::probefile(at.dir, at.name);
    if (k == catalog::kind::catalog12 || (k == catalog::kind::other && !e.named))
        return convert::fate::skipped;
    return f;
}

// A job whose folder could not be had.
void unreachable(const tentry& e, const std::string& why, tresult& r) {
    r.what = convert::fate::failed;
    r.reason = why;
    r.err = "qxtool: " + e.path + ": " + why + "\n";
}

void planone(const tentry& e, const toptions& opt, tresult& r) {
    files::handle dir;
    convert::tplace at;
    std::string unreached;
    if (!e.open(dir, at, unreached))
        return unreachable(e, unreached, r);
    const convert::tplan p = convert::plan(at, opt.replacebackup, opt.salvage);
    r.reason = p.why;
    r.offset = p.offset;
    switch (p.what) {
    case convert::tplan::action::convert:
        r.what = convert::fate::converted;
        r.lossy = p.lossy;
        if (p.lossy)
            r.out = i18n::fmt(_("%1: would salvage what can be read: %2"), e.path, p.why) + "\n";
        else if (!opt.quiet)
            r.out = i18n::fmt(_("%1: would convert"), e.path) + "\n";
        return;
    case convert::tplan::action::skip:
        r.what = convert::fate::skipped;
        break;
    case convert::tplan::action::fail:
        r.what = notconverted(e, at, convert::fate::failed);
        break;
    }
    std::string why = p.why;
    if (p.offset != convert::nooffset && why.find(std::to_string(p.offset)) == std::string::npos)
        why = i18n::fmt(_("%1 (at offset %2)"), why, p.offset);
    r.out = i18n::fmt(skipped(r.what) ? _("%1: would skip: %2") : _("%1: would fail: %2"), e.path,
                      why) +
            "\n";
}

void convertone(const tentry& e, const toptions& opt, tresult& r, std::atomic<uint64_t>& nodes) {
    files::handle dir;
    convert::tplace at;
    std::string why;
    if (!e.open(dir, at, why))
        return unreachable(e, why, r);
    tbufui ui(r, opt.replacebackup, nodes);
    // Its size, for the bytes done (the job's own count is the record's).
    if (files::fileid id; files::identify(at.dir, at.name, id).ok() && id.regular)
        r.size = id.size;
    // The first cuts are listed and the rest only counted: a file cut
    // millions of times takes no more memory for its lines than one cut a
    // hundred times. Each job keeps its own list, so N jobs at once take at
    // most N times that (and a finished file's lines wait, as bounded, for
    // the files named before it).
    constexpr uint64_t listmax = 100;
    uint64_t listed = 0;
    convert::tsalvage cuts;
    cuts.cut = [&](uint64_t offset, const std::string& what) {
        if (listed == listmax)
            return;
        ++listed;
        r.err += i18n::fmt(_("qxtool: %1: offset %2: %3"), e.path, offset, what) + "\n";
    };
    convert::tsalvage* sv = opt.salvage ? &cuts : nullptr;
    convert::tsettings settings;
    settings.stop = &stopnow;
    settings.digests = !opt.log.empty();
    convert::outcome o;
    if (!opt.output.empty()) {
        o = convert::convertto(at, opt.output, ui, sv, settings);
    } else {
        o = convert::convertinplace(at, ui, sv, settings);
        if (o == convert::outcome::cancelled && !ui.declinedwhy.empty())
            ui.failed(e.path, {catalog::errkind::refused, ui.declinedwhy});
    }
    r.cuts = cuts.cuts;
    r.kept = cuts.kept;
    // The backup in the way, and no --replace-backup: skipped, as asked.
    r.what = ui.fateof(o, false).what;
    if (r.what == convert::fate::declined)
        r.what = convert::fate::skipped;
    switch (o) {
    case convert::outcome::converted:
    case convert::outcome::unflushed:
        if (r.cuts > listed)
            r.err += i18n::fmt(_("qxtool: %1: ... and %2 more cuts not listed"), e.path,
                               i18n::grouped(r.cuts - listed)) +
                     "\n";
        if (r.cuts > 0)
            r.err += i18n::fmt(_("qxtool: %1: converted with losses: %2 nodes kept, %3 links or "
                                 "names cut"),
                               e.path, i18n::grouped(cuts.kept), i18n::grouped(r.cuts)) +
                     "\n";
        if (opt.verbose)
            r.out = i18n::fmt(_("%1: converted"), e.path) + "\n";
        return;
    case convert::outcome::cancelled:
        // Declined (said above), or stopped by an interrupt and undone:
        // the file is as it was.
        if (r.what == convert::fate::stopped)
            r.reason = _("interrupted");
        return;
    case convert::outcome::failed:
        r.what = notconverted(e, at, r.what);
        if (r.what == convert::fate::skipped && !e.named) {
            // Nothing to do and nothing the user asked for: no complaint.
            r.err.clear();
            if (opt.verbose)
                r.out = i18n::fmt(_("%1: skipped: %2"), e.path, r.reason) + "\n";
        }
        return;
    }
}

// The work on one file, whatever happens: an exception (no memory, no
// thread, a bug) ends the file, told apart as the jobs do, and never
// leaves the thread.
void doone(const tentry& e, const toptions& opt, tresult& r,
           std::atomic<uint64_t>& nodes) noexcept {
    try {
        if (opt.dryrun)
            planone(e, opt, r);
        else
            convertone(e, opt, r, nodes);
        return;
    } catch (...) {
        const catalog::terror err = convert::thrown("");
        r = tresult{};
        try {
            r.reason = reserve::reason(err);
            r.err = "qxtool: " + e.path + ": " + r.reason + "\n";
        } catch (...) {
            r = tresult{};
            r.nomemory = true; // said from the words made beforehand
        }
    }
}

using json = nlohmann::ordered_json;

// The progress line on the terminal behind stderr: one line, redrawn in
// place, never wider than the terminal (so that it never wraps onto a
// second line that the next redraw would leave behind), and plain text
// where the terminal takes no escape codes (TERM dumb or unset).
class tprogress {
  public:
    tprogress() {
        const char* term = std::getenv("TERM");
        plain = term == nullptr || *term == 0 || std::strcmp(term, "dumb") == 0;
    }

    // `head` (ASCII) and the end of `name` (made safe) that fits beside it.
    void draw(const std::string& head, const std::string& name) {
        // One column short of the width: a line that fills the last column
        // leaves some terminals' cursor on the next line.
        const size_t room = std::max<size_t>(width(), 2) - 1;
        const std::string fit = head.size() >= room ? head.substr(0, room)
                                                    : head + text::tail(name, room - head.size());
        const size_t cols = text::columns(fit);
        std::string out = "\r" + fit;
        if (!plain)
            out += "\033[K";
        else if (cols < shown)
            out.append(shown - cols, ' ');
        text::put(stderr, out);
        shown = std::max<size_t>(cols, 1);
    }

    void clear() {
        if (shown == 0)
            return;
        text::put(stderr, plain ? "\r" + std::string(shown, ' ') + "\r" : std::string("\r\033[K"));
        shown = 0;
    }

    bool drawn() const { return shown > 0; }

  private:
    bool plain;
    size_t shown = 0; // the columns of what is on the line, or 0

    // The terminal's width: as the terminal says, else COLUMNS, else 80.
    static size_t width() {
        if (const size_t n = terminal::stderrcolumns())
            return n;
        if (const char* c = std::getenv("COLUMNS")) {
            const long n = std::strtol(c, nullptr, 10);
            if (n > 0 && n < 100000)
                return size_t(n);
        }
        return 80;
    }
};

// The word of a result in convert's JSON: converted, skipped or failed
// (convert, skip, fail in a dry run). These never change.
const char* statename(convert::fate f, bool dry) {
    if (converted(f))
        return dry ? "convert" : "converted";
    if (skipped(f))
        return dry ? "skip" : "skipped";
    return dry ? "fail" : "failed";
}

using clock = std::chrono::steady_clock;

#ifdef QX_TEST_HOOKS
// The tests' qxtool (never installed): with QX_TEST_HOLD=FIFO:I,J,... the
// file numbered I (from 0) is begun only once a byte can be read from the
// FIFO, so that a test sees what the run shows meanwhile, for as long as it
// needs to.
void testhold(size_t i) {
    const char* v = std::getenv("QX_TEST_HOLD");
    if (!v)
        return;
    const std::string hold(v);
    const size_t colon = hold.rfind(':');
    if (colon == std::string::npos)
        return;
    const std::string fifo = hold.substr(0, colon);
    for (size_t at = colon + 1; at < hold.size();) {
        size_t end = hold.find(',', at);
        if (end == std::string::npos)
            end = hold.size();
        if (std::strtoull(hold.substr(at, end - at).c_str(), nullptr, 10) == i) {
            if (FILE* f = std::fopen(fifo.c_str(), "r")) {
                (void)std::fgetc(f);
                std::fclose(f);
            }
            return;
        }
        at = end + 1;
    }
}
#endif

// The jobs of a command over many files: up to `run.jobs` threads take
// the entries in the order of the names, each into its own result (the
// command's, through run.work). What they share with the printer is
// guarded by `m`: done[i] is set once the work on entry i is over, and
// `wake` says so.
class tpool {
  public:
    static constexpr size_t nofile = ~size_t(0);

    tpool(size_t n, tinorder& r) : run(r), count(n), done(n, 0) {}
    tpool(const tpool&) = delete;
    tpool& operator=(const tpool&) = delete;
    // However the run ends, no worker is left running (a thread destroyed
    // while it runs would end the program).
    ~tpool() {
        abandon = true;
        join();
    }

    // Starts the threads; with none to be had, does all the work here, in
    // order, before it returns.
    void start() {
        const unsigned n = unsigned(std::max<size_t>(1, std::min<size_t>(run.jobs, total())));
        running = n;
        try {
            workers.reserve(n);
        } catch (...) {
            // each thread below then takes its chance
        }
        for (unsigned k = 0; k < n; ++k) {
            try {
                workers.emplace_back([this] { work(); });
            } catch (...) {
                // No thread to be had (no memory for its stack, say).
                std::lock_guard<std::mutex> l(m);
                --running;
            }
        }
        if (workers.empty()) {
            running = 1;
            work(); // no thread to be had: the work is done here, in order
        }
    }

    void join() {
        for (std::thread& t : workers)
            if (t.joinable())
                t.join();
    }

    // With `m` held: no worker is left and none of the results from
    // `from` on is done.
    bool idle(size_t from) const {
        return running == 0 && !std::count(done.begin() + long(from), done.end(), 1);
    }

    // With `m` held: the files from `from` on, never begun, end for want
    // of memory.
    void nomemoryfrom(size_t from) {
        for (size_t i = from; i < total(); ++i) {
            run.nomemory(i);
            done[i] = 1;
        }
    }

    size_t total() const { return count; }

    tinorder& run;
    std::mutex m;
    std::condition_variable wake;
    size_t current = nofile; // the file a job began last, for the progress
    // No file more is begun: memory stays short (the reserve could not be
    // taken again after a file).
    std::atomic<bool> memoryshort{false};

  private:
    const size_t count;

  public:
    std::vector<char> done;

  private:
    // Nothing in here allocates but the job (run.work), which catches all.
    void work() noexcept {
        for (;;) {
            if (interrupted() || memoryshort || abandon)
                break;
            const size_t i = next++;
            if (i >= total())
                break;
            {
                std::lock_guard<std::mutex> l(m);
                current = i;
            }
#ifdef QX_TEST_HOOKS
            testhold(i);
#endif
            run.work(i);
            if (!reserve::take())
                memoryshort = true;
            std::lock_guard<std::mutex> l(m);
            done[i] = 1;
            wake.notify_all();
        }
        std::lock_guard<std::mutex> l(m);
        --running;
        wake.notify_all();
    }

    std::vector<std::thread> workers;
    std::atomic<size_t> next{0};
    unsigned running = 0;
    // No file more is begun: the results can no longer be said.
    std::atomic<bool> abandon{false};
};

// The counts of a conversion, its JSON and its summary line.
class tsummary {
  public:
    explicit tsummary(const toptions& o) : opt(o) {}

    void add(const tentry& e, const tresult& r) {
        if (batch::converted(r.what)) {
            ++converted;
        } else if (batch::skipped(r.what)) {
            ++skipped;
            namedskip = namedskip || e.named;
        } else {
            ++failed;
        }
        stopped += r.what == convert::fate::stopped;
        lossy += r.cuts > 0 || r.lossy;
        unflushed = unflushed || r.what == convert::fate::unflushed;
        if (opt.json)
            files.push_back(filejson(e, r));
    }

    // Says the JSON and the summary once `printed` of the `total` files
    // were; the exit status.
    int end(size_t printed, size_t total, uint64_t nodes, double secs) {
        // The files left as they were because of a signal: those in hand,
        // stopped and undone, and those not begun.
        const size_t finished = printed - stopped;
        if (opt.json)
            putjson(interrupted() != 0 && finished < total, total - printed, nodes, secs);
        const int status = stoppedafter(finished, total, true,
                                        failed > 0 || namedskip || unflushed ? notwell
                                        : lossy > 0                          ? withlosses
                                                                             : allwell);
        if (opt.summary && !opt.json) {
            text::put(stderr,
                      i18n::fmt(opt.dryrun
                                    ? _("qxtool: would convert %1, skip %2, fail %3 in %4 s")
                                    : _("qxtool: converted %1, skipped %2, failed %3 in %4 s"),
                                i18n::grouped(converted), i18n::grouped(skipped),
                                i18n::grouped(failed), seconds(secs)) +
                          "\n");
        }
        return status;
    }

  private:
    json filejson(const tentry& e, const tresult& r) const {
        const std::string& reason = r.nomemory ? reserve::nomemory : r.reason;
        json j;
        text::putbytes(j, "file", e.path);
        j["result"] = statename(r.what, opt.dryrun);
        j["reason"] = reason.empty() || (r.what == convert::fate::converted && !r.lossy)
                          ? json(nullptr)
                          : json(reason);
        j["offset"] = r.offset == convert::nooffset ? json(nullptr) : json(r.offset);
        j["nodes"] = opt.dryrun ? json(nullptr) : json(r.nodes);
        j["cuts"] = r.cuts;
        j["warnings"] = r.warnings;
        return j;
    }

    void putjson(bool cut, size_t notstarted, uint64_t nodes, double secs) {
        json s;
        s[opt.dryrun ? "convert" : "converted"] = converted;
        s[opt.dryrun ? "skip" : "skipped"] = skipped;
        s[opt.dryrun ? "fail" : "failed"] = failed;
        s["with_losses"] = lossy;
        s["nodes"] = nodes;
        s["seconds"] = secs;
        s["interrupted"] = cut;
        s["not_started"] = notstarted;
        json all;
        all["files"] = std::move(files);
        all["summary"] = std::move(s);
        text::put(stdout,
                  text::jsonsafe(all.dump(-1, ' ', false, json::error_handler_t::replace)) + "\n");
        text::flush(stdout);
    }

    const toptions& opt;
    json files = json::array();
    size_t converted = 0, skipped = 0, failed = 0, lossy = 0, stopped = 0;
    bool namedskip = false, unflushed = false;
};

// What the record of the run says of a file.
convert::runlog::tfile logline(const tentry& e, const tresult& r, const toptions& opt) {
    convert::runlog::tfile f;
    f.path = e.path;
    f.what = r.what;
    if (!converted(r.what) || r.what == convert::fate::unflushed)
        f.why = r.nomemory ? reserve::nomemory : r.reason;
    else if (r.cuts > 0)
        f.why = i18n::fmt(_("converted with losses: %1 nodes kept, %2 links or names cut"), r.kept,
                          r.cuts);
    f.size = r.size;
    f.nodes = r.nodes;
    f.before = r.before;
    f.after = r.after;
    if (converted(r.what)) {
        if (opt.output.empty())
            f.backup = convert::backupof(e.path);
        else
            f.output = opt.output;
    }
    return f;
}

// Says the results in the order of the names, each whole as soon as it
// and all before it are done, with the progress in between: a line on a
// terminal, or JSON lines.
class tprinter {
  public:
    tprinter(const std::vector<tentry>& e, tpool& p, clock::time_point begun)
        : entries(e), pool(p), run(p.run), start(begun), drawn(begun) {}

    // Until every result is said, or no more will come; how many were.
    size_t go() {
        const size_t total = entries.size();
        std::unique_lock<std::mutex> l(pool.m);
        for (;;) {
            while (printed < total && pool.done[printed]) {
                l.unlock();
                run.say(printed, [this] { line.clear(); });
                l.lock();
                ++printed;
            }
            if (printed == total)
                break;
            if (pool.idle(printed)) {
                if (!pool.memoryshort || interrupted())
                    break;
                // Memory stayed short: the files not begun end here, each said.
                pool.nomemoryfrom(printed);
                continue;
            }
            pool.wake.wait_for(l, std::chrono::milliseconds(100));
            redraw(l);
        }
        l.unlock();
        pool.join();
        line.clear();
        if (run.shown == tinorder::progress::json)
            putjson(nullptr, secondsnow());
        return printed;
    }

  private:
    double secondsnow() const {
        return std::chrono::duration<double>(clock::now() - start).count();
    }

    // With the pool's lock `l` held: the progress line, redrawn five times
    // a second at most, once the work has taken a second; or a JSON line,
    // ten a second at most.
    void redraw(std::unique_lock<std::mutex>& l) {
        const auto now = clock::now();
        const double secs = std::chrono::duration<double>(now - start).count();
        if (pool.current == tpool::nofile)
            return;
        const std::string& file = entries[pool.current].path;
        if (run.shown == tinorder::progress::json) {
            if (now - drawn < std::chrono::milliseconds(100))
                return;
            drawn = now;
            l.unlock();
            putjson(&file, secs);
            l.lock();
            return;
        }
        if (run.shown == tinorder::progress::line && secs > 1.0 &&
            (!line.drawn() || now - drawn >= std::chrono::milliseconds(200))) {
            drawn = now;
            l.unlock();
            const std::string head =
                run.nodes
                    ? i18n::fmt(_("[%1/%2] %3 nodes/s  "), i18n::grouped(printed),
                                i18n::grouped(entries.size()),
                                i18n::grouped(uint64_t(double(run.nodesdone.load()) / secs + 0.5)))
                    : i18n::fmt(_("[%1/%2]  "), i18n::grouped(printed),
                                i18n::grouped(entries.size()));
            line.draw(head, text::safe(file));
            l.lock();
        }
    }

    // A line of progress for programs: the files said and all, the nodes
    // and bytes of the files done, the file in hand (none at the end), the
    // seconds since the start.
    void putjson(const std::string* file, double secs) {
        json j;
        j["files_done"] = printed;
        j["files_total"] = entries.size();
        j["nodes_done"] = run.nodesdone.load();
        j["bytes_done"] = run.bytesdone.load();
        if (file)
            text::putbytes(j, "file", *file);
        else
            j["file"] = nullptr;
        j["seconds"] = secs;
        text::put(stderr,
                  text::jsonsafe(j.dump(-1, ' ', false, json::error_handler_t::replace)) + "\n");
        text::flush(stderr);
    }

    const std::vector<tentry>& entries;
    tpool& pool;
    tinorder& run;
    const clock::time_point start;
    clock::time_point drawn;
    tprogress line;
    size_t printed = 0;
};

} // namespace

bool tentry::open(files::handle& dir, convert::tplace& at, std::string& why) const {
    at.path = path;
    at.name = files::baseof(path);
    const files::result r = folder ? reach(*folder) : files::opendir(files::dirof(path));
    if (!r.ok()) {
        why = r.err == ESTALE ? i18n::fmt(_("its folder %1 was replaced while the work went on; "
                                            "skipped"),
                                          files::dirof(path))
                              : i18n::fmt(_("cannot open its folder: %1"), files::errtext(r.err));
        return false;
    }
    dir.h = int(r.value);
    at.dir = dir.h;
    return true;
}

bool collect(const std::vector<std::string>& args, bool recursive, std::vector<tentry>& out,
             const std::function<void(const std::string& name, const std::string& why)>& problem) {
    tcollector c(out, problem);
    for (const std::string& a : args)
        c.named(a, recursive);
    return c.ok;
}

void catchpipes() {
#ifdef SIGPIPE
    catchsignal(SIGPIPE);
#endif
}

void catchinterrupts() {
    catchsignal(SIGINT);
    catchsignal(SIGTERM);
#ifdef _WIN32
    catchsignal(SIGBREAK);
#else
    catchpipes();
    // A hangup that the caller has us ignore (nohup) stays ignored.
    if (terminal::catchable(SIGHUP))
        catchsignal(SIGHUP);
#endif
}

int interrupted() {
    return stopsignal.load();
}

int graver(int a, int b) {
    const auto rank = [](int s) {
        return s >= bysignal ? 4 : s == badusage ? 3 : s == notwell ? 2 : s == withlosses ? 1 : 0;
    };
    return rank(a) >= rank(b) ? a : b;
}

std::string seconds(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", s);
    return b;
}

int stoppedafter(size_t done, size_t total, bool touching, int status) {
    const int sig = interrupted();
    // Every file done all the same: the signal changed nothing.
    if (!sig || done >= total)
        return status;
    std::string line =
        touching ? i18n::fmt(_("qxtool: interrupted: stopped after %1 of %2 files; the other %3 "
                               "were not touched"),
                             i18n::grouped(done), i18n::grouped(total), i18n::grouped(total - done))
                 : i18n::fmt(_("qxtool: interrupted: stopped after %1 of %2 files"),
                             i18n::grouped(done), i18n::grouped(total));
    text::put(stderr, line + "\n");
    return bysignal + sig;
}

const std::atomic<bool>& stopflag() {
    return stopnow;
}

void saynomemory(const std::string& name) {
    text::sayparts(stderr, {"qxtool: ", name, ": ", reserve::nomemory});
}

void keepcommandline(int argc, char** argv) {
    given.assign(argv, argv + argc);
}

const std::vector<std::string>& commandline() {
    return given;
}

size_t inorder(const std::vector<tentry>& entries, tinorder& run) {
    if (run.jobs <= 1 && run.shown == tinorder::progress::none) {
        // One at a time with nothing to draw meanwhile: on this thread,
        // which needs no stack of its own (a thread's may be all the
        // address space that is left).
        const std::function<void()> none = [] {};
        size_t said = 0;
        for (; said < entries.size() && !interrupted(); ++said) {
#ifdef QX_TEST_HOOKS
            testhold(said);
#endif
            run.work(said);
            run.say(said, none);
            if (!reserve::take()) {
                // Memory stayed short: the files not begun end here, each said.
                for (++said; said < entries.size(); ++said) {
                    run.nomemory(said);
                    run.say(said, none);
                }
                break;
            }
        }
        return said;
    }
    const auto start = clock::now();
    tpool pool(entries.size(), run);
    pool.start();
    return tprinter(entries, pool, start).go();
}

int convert(const std::vector<tentry>& entries, const toptions& opt) {
    const auto start = clock::now();
    std::unique_ptr<convert::runlog::twriter> log;
    if (!opt.log.empty()) {
        auto made = convert::runlog::twriter::create(
            opt.log, convert::runlog::headnow("qxtool", QX_VERSION, commandline()));
        if (!made) {
            text::put(stderr, "qxtool: " + opt.log + ": " + made.error().text() + "\n");
            return notwell;
        }
        log = std::move(*made);
    }
    std::vector<tresult> results(entries.size());
    tsummary summary(opt);
    bool logfailed = false; // a line of the record could not be written: the run stopped
    tinorder run;
    run.jobs = opt.jobs;
    run.shown = opt.progressjson ? tinorder::progress::json
                : !opt.json && !opt.quiet && terminal::stderristerminal()
                    ? tinorder::progress::line
                    : tinorder::progress::none;
    run.nodes = true;
    run.work = [&](size_t i) {
        doone(entries[i], opt, results[i], run.nodesdone);
        run.bytesdone += results[i].size;
    };
    run.nomemory = [&](size_t i) {
        results[i] = tresult{};
        results[i].nomemory = true;
    };
    run.say = [&](size_t i, const std::function<void()>& clearline) {
        tresult& r = results[i];
        const tentry& e = entries[i];
        if (!r.err.empty() || r.nomemory || (!opt.json && !r.out.empty()))
            clearline();
        if (!opt.json)
            text::put(stdout, r.out.str());
        text::flush(stdout);
        text::put(stderr, r.err.str());
        if (r.nomemory)
            saynomemory(e.path);
        summary.add(e, r);
        // The file's line in the record of the run. A record that cannot
        // be written stops the run: conversions it does not name could not
        // be undone by it.
        if (log && !logfailed) {
            const catalog::expected<void> w = log->add(logline(e, r, opt));
            if (!w) {
                logfailed = true;
                clearline();
                text::put(stderr, "qxtool: " + opt.log + ": " + w.error().text() + "\n");
                stopnow.store(true);
            }
        }
        r = tresult{}; // its text is out: let it go
    };
    const size_t printed = inorder(entries, run);
    const double secs = std::chrono::duration<double>(clock::now() - start).count();
    int status = summary.end(printed, entries.size(), run.nodesdone.load(), secs);
    if (log) {
        // The files the run did not come to, each named once.
        bool failed = logfailed;
        for (size_t i = printed; i < entries.size() && !failed; ++i) {
            convert::runlog::tfile f;
            f.path = entries[i].path;
            f.what = convert::fate::notstarted;
            failed = !log->add(f);
        }
        if (logfailed)
            status = graver(status, notwell);
        const catalog::expected<void> end =
            failed ? catalog::expected<void>()
                   : log->end(status, secs, interrupted() != 0 || logfailed);
        if (!end) {
            text::put(stderr, "qxtool: " + opt.log + ": " + end.error().text() + "\n");
            status = graver(status, notwell);
        }
    }
    return status;
}

} // namespace batch
