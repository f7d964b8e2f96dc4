/*
 * Writes the record of a run as text, one JSON object to a line, and reads it back. A record is a
 * head, then a line for each file, then an end line with the totals. A twriter is made with its
 * head already written, takes file lines under a lock while it tallies their fates, and writes the
 * tally with the end line. Reading checks each line by its place and fills a tlog, and a record
 * without its end line is still accepted. The last functions make a head for the present process
 * and interpret recorded paths and files.
 */
#include "convert/runlog.h"
#include "platform/text/i18n.h"

#include "platform/files.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace convert::runlog {

namespace {

using json = nlohmann::ordered_json;

// The position in this table is the index into twriter::counts, and the order of the counts in the
// end line. Reading knows only the words of the fates listed here.
constexpr fate allfates[] = {fate::converted, fate::restored, fate::unflushed,  fate::skipped,
                             fate::declined,  fate::stopped,  fate::notstarted, fate::refused,
                             fate::damaged,   fate::failed};
constexpr size_t nfates = sizeof allfates / sizeof allfates[0];

// A fate that is not in the table is counted under the last entry, so the result is always a valid
// index into counts.
size_t indexof(fate f) {
    for (size_t i = 0; i < nfates; ++i)
        if (allfates[i] == f)
            return i;
    return nfates - 1;
}

// The inverse of fateword(), found by trying every fate in the table; out is left alone when no
// word matches.
bool fatefromword(const std::string& w, fate& out) {
    for (fate f : allfates)
        if (w == fateword(f)) {
            out = f;
            return true;
        }
    return false;
}

// Whether s is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            // 0xc0 and 0xc1 are left out because they could only begin overlong forms, so a
            // two-byte sequence needs no range check further down.
            n = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The sequence would run past the end of the string; without this the loop below would
        // read beyond it.
        if (i + n > s.size())
            return false;
        for (size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80)
                return false;
            // Each continuation byte adds six bits: e2 82 ac starts as 0x02, becomes 0x82 and ends
            // as 0x20ac.
            cp = cp << 6 | (d & 0x3f);
        }
        // These can be told only from the finished value: e0 80 80 gives 0 (overlong), ed a0 80
        // gives 0xd800 (a surrogate) and f4 90 80 80 gives 0x110000 (too high).
        if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
            (n == 4 && (cp < 0x10000 || cp > 0x10ffff)))
            return false;
        i += n;
    }
    return true;
}

std::string hex(std::string_view s) {
    static const char digits[] = "0123456789abcdef";
    std::string o;
    o.reserve(2 * s.size());
    // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for bytes from 0x80 up,
    // where a signed char could give a negative index.
    for (unsigned char c : s) {
        o += digits[c >> 4];
        o += digits[c & 15];
    }
    return o;
}

// Takes digits of either case. On a bad digit out holds what was decoded so far, so it is of use
// only after true. h must not be the same string as out, which is emptied before h is read.
bool unhex(const std::string& h, std::string& out) {
    if (h.size() % 2)
        return false;
    out.clear();
    for (size_t i = 0; i < h.size(); i += 2) {
        unsigned v = 0;
        for (size_t k = 0; k < 2; ++k) {
            const char c = h[i + k];
            // The first digit ends up in the high half: "4a" gives 4, then 0x40 | 0x0a, which is
            // 0x4a.
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= unsigned(c - 'A' + 10);
            else
                return false;
        }
        out += char(v);
    }
    return true;
}

// Bytes as `key`, and where they are not UTF-8, exactly as `key`_hex.
void putbytes(json& j, const std::string& key, const std::string& s) {
    j[key] = s;
    if (!utf8(s))
        j[key + "_hex"] = hex(s);
}

// The same, null when there are none.
void orempty(json& j, const std::string& key, const std::string& s) {
    if (s.empty())
        j[key] = nullptr;
    else
        putbytes(j, key, s);
}

json digestjson(const std::optional<tdigest>& d) {
    return d ? json(hexof(*d)) : json(nullptr);
}

// No indent keeps an object on one line, and line breaks inside strings are escaped, so a line's
// end always ends a record line. The replace handler puts U+FFFD for bytes that are not UTF-8,
// where the default handler would throw.
std::string dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The bytes of `key` (from `key`_hex where it is there), or false.
bool getbytes(const json& j, const std::string& key, std::string& out) {
    // The hex form has to win: the text beside it has had its bad bytes replaced and no longer
    // names the same file.
    const auto h = j.find(key + "_hex");
    if (h != j.end())
        return h->is_string() && unhex(h->get<std::string>(), out);
    const auto t = j.find(key);
    // Missing and null both count as success with an empty string, which is how orempty() writes
    // one. A caller that needs a value must test for emptiness itself.
    if (t == j.end() || t->is_null()) {
        out.clear();
        return true;
    }
    if (!t->is_string())
        return false;
    out = t->get<std::string>();
    return true;
}

// Missing or null means that there is no digest and is no error; false is kept for a value that is
// there but is not a digest.
bool getdigest(const json& j, const char* key, std::optional<tdigest>& out) {
    const auto t = j.find(key);
    if (t == j.end() || t->is_null()) {
        out.reset();
        return true;
    }
    tdigest d;
    if (!t->is_string() || !parsedigest(t->get<std::string>(), d))
        return false;
    out = d;
    return true;
}

// Lenient, unlike getbytes(): a missing, negative, fractional or non-number value reads as 0 and
// does not spoil the line.
uint64_t getnumber(const json& j, const char* key) {
    const auto t = j.find(key);
    return t != j.end() && t->is_number_unsigned() ? t->get<uint64_t>() : 0;
}

std::string getstring(const json& j, const char* key) {
    const auto t = j.find(key);
    return t != j.end() && t->is_string() ? t->get<std::string>() : std::string();
}

// The kind is refused and not io, since the file could be read and it is its content that does not
// fit.
catalog::terror unreadable(const std::string& why) {
    return {catalog::errkind::refused, why};
}

} // namespace

std::string headline(const thead& h) {
    json j;
    j["qxlog"] = h.version;
    j["program"] = h.program;
    j["version"] = h.programversion;
    json cmd = json::array(), cmdhex = json::array();
    // One argument that is not UTF-8 brings in the hex of all of them, so that command_hex is a
    // complete list by itself and read() never has to merge two arrays.
    bool bytes = false;
    for (const std::string& a : h.command) {
        cmd.push_back(a);
        cmdhex.push_back(hex(a));
        bytes = bytes || !utf8(a);
    }
    j["command"] = std::move(cmd);
    if (bytes)
        j["command_hex"] = std::move(cmdhex);
    putbytes(j, "user", h.user);
    j["uid"] = h.uid;
    putbytes(j, "folder", h.folder);
    j["started"] = h.started;
    return dump(j);
}

std::string fileline(const tfile& f) {
    json j;
    putbytes(j, "file", f.path);
    j["fate"] = fateword(f.what);
    // The reason is for people to read, so it has no hex twin; bytes in it that are not UTF-8 are
    // replaced in dump().
    j["why"] = f.why.empty() ? json(nullptr) : json(f.why);
    j["size"] = f.size;
    j["nodes"] = f.nodes;
    j["sha256_10"] = digestjson(f.before);
    j["sha256_12"] = digestjson(f.after);
    orempty(j, "backup", f.backup);
    orempty(j, "output", f.output);
    return dump(j);
}

catalog::expected<std::unique_ptr<twriter>> twriter::create(const std::string& path,
                                                            const thead& head) {
    const files::result r = files::createnew(path, 0644);
    if (!r.ok())
        return catalog::terror{
            r.err == EEXIST ? catalog::errkind::refused : catalog::errkind::io,
            r.err == EEXIST
                ? std::string(_("exists; a run's record is never written over: give a new name"))
                : i18n::fmt(_("cannot create the run's record: %1"), files::errtext(r.err))};
    // From here the writer owns the handle, so a head that cannot be written still gets the file
    // closed, though the file stays on disk.
    std::unique_ptr<twriter> w(new twriter(int(r.value), path));
    // add() indexes counts without a check, so it must have its full size before the writer is
    // handed out.
    w->counts.assign(nfates, 0);
    if (catalog::expected<void> p = w->put(headline(head)); !p)
        return p.error();
    return w;
}

twriter::~twriter() {
    (void)files::close(fh);
}

// The caller holds the mutex, except in create(), where nobody else has the writer yet. The offset
// moves only after a successful write, so the line after a failed one starts at the same place.
catalog::expected<void> twriter::put(const std::string& line) {
    // The line's end goes out with the line, because read() takes a last line without one as torn.
    const std::string whole = line + "\n";
    const files::result r = files::writeat(fh, whole.data(), whole.size(), at);
    if (!r.ok())
        return catalog::terror{
            catalog::errkind::io,
            i18n::fmt(_("cannot write the run's record: %1"), files::errtext(r.err))};
    at += whole.size();
    return {};
}

catalog::expected<void> twriter::add(const tfile& f) {
    // The line is built before the lock is taken, so threads wait for each other only over the
    // tally and the write. Lines stand in the order in which the lock was won.
    const std::string line = fileline(f);
    std::lock_guard<std::mutex> l(m);
    ++counts[indexof(f.what)];
    return put(line);
}

// To be called once, after the last add(): read() refuses a record in which anything follows the
// end line.
catalog::expected<void> twriter::end(int status, double seconds, bool interrupted) {
    std::lock_guard<std::mutex> l(m);
    json j;
    j["end"] = true;
    json c = json::object();
    for (size_t i = 0; i < nfates; ++i)
        if (counts[i] > 0)
            c[fateword(allfates[i])] = counts[i];
    j["counts"] = std::move(c);
    j["status"] = status;
    j["seconds"] = seconds;
    j["interrupted"] = interrupted;
    j["ended"] = utcnow();
    if (catalog::expected<void> p = put(dump(j)); !p)
        return p;
    // The flush comes after the end line so that it covers the whole record, and its failure is
    // reported like a failed write.
    if (const files::result s = files::sync(fh); !s.ok())
        return catalog::terror{
            catalog::errkind::io,
            i18n::fmt(_("cannot write the run's record: %1"), files::errtext(s.err))};
    return {};
}

// The file is read whole and its lines taken in order; the head, the files
// and the end are told apart where they are met, so that a line out of
// place or cut short is said with its number (which is why this is one
// function and not one per kind of line).
catalog::expected<tlog> read(const std::string& path) {
    const files::result o = files::openread(path);
    if (!o.ok())
        return catalog::terror{
            catalog::errkind::io,
            i18n::fmt(_("cannot open the run's record: %1"), files::errtext(o.err))};
    const files::handle h(int(o.value));
    tlog log;
    size_t lineno = 0;
    const auto bad = [&](size_t n) {
        return unreadable(i18n::fmt(_("line %1 is not a line of a run's record"), n));
    };
    // One line of the record, without its end.
    const auto take = [&](const std::string& line) -> catalog::expected<void> {
        // With exceptions off, bad JSON gives a discarded value, which is not an object either, so
        // the one test below catches both.
        const json j = json::parse(line, nullptr, false);
        if (!j.is_object())
            return bad(lineno);
        if (lineno == 1) {
            const auto v = j.find("qxlog");
            if (v == j.end() || !v->is_number_integer())
                return unreadable(std::string(_("is not a run's record of qxtool")));
            log.head.version = v->get<int>();
            // The version is checked before the rest of the head is looked at, as a later format
            // may give the other keys another meaning.
            if (log.head.version < 1 || log.head.version > formatversion)
                return unreadable(i18n::fmt(_("is a run's record of format %1, which this "
                                              "version does not know"),
                                            log.head.version));
            log.head.program = getstring(j, "program");
            log.head.programversion = getstring(j, "version");
            const auto ch = j.find("command_hex"), c = j.find("command");
            const json* args = ch != j.end() ? &*ch : c != j.end() ? &*c : nullptr;
            if (args && args->is_array())
                for (const json& a : *args) {
                    // An argument that is not a string becomes an empty one, so that those after
                    // it keep their positions.
                    std::string s = a.is_string() ? a.get<std::string>() : std::string();
                    // unhex() empties its output first, so it is given a copy of s to read from.
                    if (ch != j.end() && !unhex(std::string(s), s))
                        return bad(lineno);
                    log.head.command.push_back(s);
                }
            if (!getbytes(j, "user", log.head.user) || !getbytes(j, "folder", log.head.folder))
                return bad(lineno);
            log.head.uid = unsigned(getnumber(j, "uid"));
            log.head.started = getstring(j, "started");
            return {};
        }
        if (log.end)
            return bad(lineno); // nothing follows the last line
        // The presence of the key alone marks the end line; its value is not looked at.
        if (j.contains("end")) {
            tend e;
            if (const auto c = j.find("counts"); c != j.end() && c->is_object())
                for (const auto& [k, v] : c->items()) {
                    fate f;
                    if (!fatefromword(k, f) || !v.is_number_unsigned())
                        return bad(lineno);
                    e.counts.emplace_back(f, v.get<size_t>());
                }
            // Status, seconds and interrupted are optional: one that is missing or of another type
            // leaves the field as tend sets it up, while a bad count above refuses the line.
            if (const auto s = j.find("status"); s != j.end() && s->is_number_integer())
                e.status = s->get<int>();
            if (const auto s = j.find("seconds"); s != j.end() && s->is_number())
                e.seconds = s->get<double>();
            if (const auto s = j.find("interrupted"); s != j.end() && s->is_boolean())
                e.interrupted = s->get<bool>();
            e.ended = getstring(j, "ended");
            log.end = std::move(e);
            return {};
        }
        tfile f;
        // A file line needs a path that is not empty and a known fate. Digests, backup and output
        // may be missing or null but must be well formed when present; why, size and nodes never
        // refuse a line.
        if (!j.contains("file") || !getbytes(j, "file", f.path) || f.path.empty() ||
            !fatefromword(getstring(j, "fate"), f.what) || !getdigest(j, "sha256_10", f.before) ||
            !getdigest(j, "sha256_12", f.after) || !getbytes(j, "backup", f.backup) ||
            !getbytes(j, "output", f.output))
            return bad(lineno);
        f.why = getstring(j, "why");
        f.size = getnumber(j, "size");
        f.nodes = getnumber(j, "nodes");
        log.files.push_back(std::move(f));
        return {};
    };
    // Read in pieces and taken a line at a time, so that what is held is
    // the lines read, never what the file's size claims (a sparse file of
    // any size has no line end in its holes and is refused at the first
    // line that outgrows `longest`).
    constexpr size_t longest = size_t(64) << 20; // a command line of a million long names
    std::string pending;
    size_t scanned = 0; // bytes of pending already looked through for a line's end
    char buf[65536];
    for (uint64_t off = 0;;) {
        const files::result r = files::readat(h.h, buf, sizeof buf, off);
        if (!r.ok())
            return catalog::terror{
                catalog::errkind::io,
                i18n::fmt(_("cannot read the run's record: %1"), files::errtext(r.err))};
        pending.append(buf, size_t(r.value));
        off += uint64_t(r.value);
        size_t from = 0;
        // The search skips what earlier rounds went through, so a long line is not scanned again
        // with each piece. With 10 bytes left over and a line's end at 14, the first search starts
        // at 10 and the next at 15.
        for (size_t nl; (nl = pending.find('\n', std::max(from, scanned))) != std::string::npos;
             from = nl + 1) {
            ++lineno;
            if (catalog::expected<void> t = take(pending.substr(from, nl - from)); !t)
                return t.error();
        }
        // Erased once for the piece and not for each line, which would move the rest of the buffer
        // every time.
        pending.erase(0, from);
        scanned = pending.size(); // no line's end in what is left
        // A piece that does not fill the buffer is taken as the end of the file.
        if (size_t(r.value) < sizeof buf)
            break;
        // Whole lines are gone from pending by now, so the limit applies to the one unfinished
        // line, whose number would be the next.
        if (pending.size() > longest)
            return bad(lineno + 1);
    }
    // What is left has no line's end; it is counted and flagged but not parsed, and the lines
    // before it stand.
    if (!pending.empty()) {
        ++lineno;
        log.torn = true; // killed while the line was being written
    }
    // An empty file, or one whose only line is torn, never had its head taken, so nothing shows
    // that it is a record.
    if (lineno == 0 || (lineno == 1 && log.torn))
        return unreadable(std::string(_("is not a run's record of qxtool")));
    return log;
}

// Recorded paths may be relative to the folder the run was started in. With the folder "/data",
// "a.qx" becomes "/data/a.qx"; it stays as it is when that is the current folder, or when the
// record has no folder.
std::string resolved(const thead& h, const std::string& path) {
#ifdef _WIN32
    const bool absolute = (path.size() > 1 && path[1] == ':') ||
                          (!path.empty() && (path[0] == '\\' || path[0] == '/'));
    const char sep = '\\';
#else
    const bool absolute = !path.empty() && path[0] == '/';
    const char sep = '/';
#endif
    std::string here;
    if (absolute || h.folder.empty())
        return path;
    if (files::getcurdir(here).ok()) {
#ifndef _WIN32
        here = "/" + here;
#endif
        if (here == h.folder)
            return path;
    }
    // The separator is not doubled when the folder ends in one, as the root does: "/" and "a.qx"
    // give "/a.qx".
    return h.folder.back() == sep ? h.folder + path : h.folder + sep + path;
}

// True for a conversion that took the catalog's own name and left a backup, with both digests
// recorded. An output path means the result went elsewhere, and a digest may be null in the
// record.
bool inplace(const tfile& f) {
    return (f.what == fate::converted || f.what == fate::unflushed) && f.output.empty() &&
           !f.backup.empty() && f.before && f.after;
}

std::string utcnow() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    // The two platforms take these arguments in opposite order. Both forms fill the caller's tm
    // and not a shared one, so threads do not disturb each other.
    gmtime_r(&t, &tm);
#endif
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return b;
}

thead headnow(const std::string& program, const std::string& version,
              const std::vector<std::string>& command) {
    thead h;
    h.program = program;
    h.programversion = version;
    h.command = command;
    h.uid = files::userid();
#ifdef _WIN32
    if (const char* u = std::getenv("USERNAME"))
        h.user = u;
#else
    // The strings of pw point into buf, so the name has to be copied into h.user while buf is
    // still in scope.
    char buf[4096];
    struct passwd pw {
    }, *found = nullptr;
    // getpwuid_r() also returns 0 when the user has no entry and then leaves found null, so both
    // are tested before falling back to the environment.
    if (getpwuid_r(uid_t(h.uid), &pw, buf, sizeof buf, &found) == 0 && found)
        h.user = found->pw_name;
    else if (const char* u = std::getenv("USER"))
        h.user = u;
#endif
    if (files::getcurdir(h.folder).ok()) {
#ifndef _WIN32
        h.folder = "/" + h.folder; // the layer gives it without the root's slash
#endif
    } else {
        // An empty folder makes resolved() give recorded paths back unchanged.
        h.folder.clear();
    }
    h.started = utcnow();
    return h;
}

} // namespace convert::runlog
