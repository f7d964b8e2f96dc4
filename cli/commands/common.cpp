/*
 * Serves the commands around a run: JSON output, messages for errors and short memory, files
 * picked from an earlier run's log, and the choice of progress display. saythrown() leaves its
 * reason in a per-thread string, so lastwhy() must be called on the same thread. A tjsonfiles
 * writes one JSON document in pieces: the constructor opens it, add() appends files and end()
 * closes it.
 */
#include "cli/commands/common.h"
#include "cli/reserve.h"
#include "cli/text.h"
#include "convert/job.h"
#include "platform/terminal.h"
#include "platform/text/i18n.h"

#include <algorithm>
#include <cstdio>

namespace commands {

namespace {
// Each thread's own: the files of a command may be at work on several.
thread_local std::string lastreason;
} // namespace

std::string dumpjson(const json& j) {
    // Bytes that are not valid UTF-8 become replacement characters; the library's default would
    // throw on them.
    return text::jsonsafe(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

const char* formatname(catalog::kind k) {
    return k == catalog::kind::catalog10 ? "1.0" : k == catalog::kind::catalog12 ? "1.2" : nullptr;
}

json problemjson(const catalog::terror& p) {
    if (!p.failed())
        return nullptr;
    json j;
    j["reason"] = p.text();
    j["offset"] = p.offset == convert::nooffset ? json(nullptr) : json(p.offset);
    return j;
}

// Keeping the reason and building the message may each allocate, so each has its own try: losing
// the first still lets the second out.
void saythrown(const std::string& name) noexcept {
    const catalog::terror e = convert::thrown("");
    try {
        lastreason = reserve::reason(e);
    } catch (...) {
        lastreason.clear();
    }
    try {
        if (!e.why.empty()) {
            text::say(stderr, (name.empty() ? std::string("qxtool: ") : "qxtool: " + name + ": ") +
                                  e.text());
            return;
        }
    } catch (...) {
    }
    // Reached when the error has no words or building the message threw; the parts are not joined
    // into a new string first.
    if (name.empty())
        text::sayparts(stderr, {"qxtool: ", reserve::nomemory});
    else
        batch::saynomemory(name);
}

const std::string& lastwhy() {
    return lastreason;
}

size_t memorygone(const std::vector<batch::tentry>& entries, size_t done) noexcept {
    if (reserve::take())
        return 0;
    for (size_t i = done; i < entries.size(); ++i)
        batch::saynomemory(entries[i].path);
    // The min keeps the unsigned subtraction from wrapping: 5 done of 3 entries gives 0, 2 of 3
    // gives 1.
    return entries.size() - std::min(done, entries.size());
}

bool fromlog(const std::string& log, bool outputs, std::vector<batch::tentry>& entries,
             std::vector<convert::runlog::tfile>& lines,
             const std::function<void(const std::string&, const std::string&)>& problem) {
    const catalog::expected<convert::runlog::tlog> r = convert::runlog::read(log);
    if (!r) {
        problem(log, r.error().why);
        return false;
    }
    for (const convert::runlog::tfile& f : r->files) {
        const bool other =
            outputs && (f.what == convert::fate::converted || f.what == convert::fate::unflushed) &&
            !f.output.empty() && f.before && f.after;
        if (!convert::runlog::inplace(f) && !other)
            continue;
        // Each line kept adds one item to both vectors, so if they start equally long, entries[i]
        // and lines[i] are the same file.
        entries.push_back({convert::runlog::resolved(r->head, f.path), true, nullptr});
        lines.push_back(f);
        if (other)
            lines.back().output = convert::runlog::resolved(r->head, f.output);
    }
    return true;
}

void addprogress(CLI::App& command, std::string& to) {
    command
        .add_option("--progress", to,
                    _("the progress as JSON lines on stderr (files, nodes and bytes done, the "
                      "file in hand, seconds), instead of the terminal's progress line"))
        ->check(CLI::IsMember({"json"}).description(""))
        ->type_name("json");
}

void addjobs(CLI::App& command, unsigned& to, const std::string& help) {
    command.add_option("-j,--jobs", to, help)
        ->check(CLI::Range(1u, 1024u).description(""))
        ->type_name("N");
}

batch::tinorder::progress progressof(const tsaying& how) {
    if (how.progress == "json")
        return batch::tinorder::progress::json;
    return !how.json && !how.quiet && terminal::stderristerminal()
               ? batch::tinorder::progress::line
               : batch::tinorder::progress::none;
}

void tspoken::sayall() const {
    text::put(stdout, out.str());
    // Flushed before stderr is written, so the two keep this order where they share a terminal.
    text::flush(stdout);
    text::put(stderr, err.str());
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

tjsonfiles::tjsonfiles(bool wanted) : on(wanted) {
    if (on)
        text::put(stdout, "{\"files\":[");
}

void tjsonfiles::add(const json& file) {
    // files++ yields 0 for the first file only, which thus gets no comma.
    if (on)
        text::put(stdout, (files++ > 0 ? "," : "") + dumpjson(file));
}

void tjsonfiles::end(json summary, size_t done, size_t total, double seconds, size_t begun) {
    if (!on)
        return;
    summary["seconds"] = seconds;
    // Stopped by a signal, with files left as they were.
    summary["interrupted"] = batch::interrupted() != 0 && done < total;
    // With 10 files, 4 done and 6 begun, 4 were not started; neither count may exceed total, or
    // the unsigned result wraps.
    summary["not_started"] = total - std::max(done, begun);
    text::put(stdout, "],\"summary\":" + dumpjson(summary) + "}\n");
}

} // namespace commands
