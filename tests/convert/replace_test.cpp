// The protocol that puts a file under a name: what arrives and what leaves
// are both checked, and every outcome leaves the names as it says.
#include "convert/replace.h"

#include "platform/files.h"
#include "support/fsfeatures.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

using namespace testcat;
using convert::swap;

namespace {

struct swapfixture {
    ttempdir t;
    files::handle dir;
    files::fileid was, arrives;
    swapfixture() {
        save(t.path("name"), bytes{'W'});
        save(t.path("from"), bytes{'A'});
        dir.h = int(files::opendir(t.dir).value);
        EXPECT_TRUE(files::identify(dir.h, "name", was).ok());
        EXPECT_TRUE(files::identify(dir.h, "from", arrives).ok());
    }
    // What each name holds now: "" when it is gone.
    std::string at(const char* name) const {
        const auto s = snapshot(t.dir);
        const auto i = s.find(name);
        return i == s.end() ? "" : std::string(i->second.begin(), i->second.end());
    }
};

} // namespace

TEST(SwapIn, EveryOutcomeLeavesTheNamesAsItSays) {
    struct row {
        const char* what;
        std::function<void(swapfixture&)> before; // what another program does first
        bool noexchange, mayreplace;
        int failsecond; // the second exchange (the swap back) fails with this
        swap want;
        const char* name; // what the two names hold afterwards
        const char* from;
    };
    // Another program saves a file under a name, as editors do: written
    // beside it, then renamed over it.
    auto saveas = [](swapfixture& f, const char* name, uint8_t byte) {
        save(f.t.path(name) + ".new", bytes{byte});
        std::error_code ec;
        std::filesystem::rename(f.t.path(name) + ".new", f.t.path(name), ec);
        ASSERT_FALSE(ec) << ec.message();
    };
    auto plantname = [&](swapfixture& f) { saveas(f, "name", 'X'); };
    auto plantfrom = [&](swapfixture& f) { saveas(f, "from", 'Y'); };
    const row rows[] = {
        {"exchanged", nullptr, false, true, 0, swap::done, "A", "W"},
        {"a save under the name meanwhile wins", plantname, false, true, 0, swap::changed, "X",
         "A"},
        {"another file at the temporary name never arrives", plantfrom, false, true, 0,
         swap::changed, "W", "Y"},
        {"the swap back fails: stuck, and said", plantname, false, true, EIO, swap::stuck, "A",
         "X"},
        {"without exchange: renamed over", nullptr, true, true, 0, swap::replaced, "A", ""},
        {"without exchange, a save meanwhile wins", plantname, true, true, 0, swap::changed, "X",
         "A"},
        {"without exchange, another file at the temporary name never arrives", plantfrom, true,
         true, 0, swap::changed, "W", "Y"},
        {"without exchange and not to be replaced", nullptr, true, false, 0, swap::failed, "W",
         "A"},
    };
    for (const row& r : rows) {
#ifdef _WIN32
        if (!r.noexchange)
            continue; // no exchange of names on Windows: the other rows are all there is
#endif
        if (!r.noexchange && !fsfeatures().exchange.has) {
            leftout(r.what, fsfeatures().exchange);
            continue;
        }
        swapfixture f;
        if (r.before)
            r.before(f);
        if (r.noexchange)
            files::failall(files::op::exchange, EINVAL);
        if (r.failsecond)
            files::failat(2, r.failsecond); // the exchange, then the one back
        files::result res;
        const swap s =
            convert::swapin(f.dir.h, "from", "name", f.was, f.arrives, res, r.mayreplace);
        files::failall(files::op::other, 0);
        files::failat(0);
        EXPECT_EQ(int(s), int(r.want)) << r.what;
        EXPECT_EQ(f.at("name"), r.name) << r.what;
        EXPECT_EQ(f.at("from"), r.from) << r.what;
        if (s == swap::stuck) {
            EXPECT_EQ(res.err, r.failsecond) << r.what;
            EXPECT_NE(convert::stuckwhy("from", res.err).find("the newer catalog was left as from"),
                      std::string::npos);
        }
    }
}

TEST(Replace, ABackupIsTheCatalogsOwnOnlyWithItsOwnerGroupModeAndOneName) {
    files::fileid cat;
    cat.regular = true;
    cat.uid = 1000;
    cat.gid = 100;
    cat.mode = 0640;
    cat.nlink = 1;
    struct row {
        const char* what;
        std::function<void(files::fileid&)> change;
        bool own;
    };
    const row rows[] = {
        {"the same", [](files::fileid&) {}, true},
        {"a narrower mode", [](files::fileid& b) { b.mode = 0600; }, true},
        {"a wider mode", [](files::fileid& b) { b.mode = 0644; }, false},
        {"another owner", [](files::fileid& b) { b.uid = 1001; }, false},
        {"another group", [](files::fileid& b) { b.gid = 101; }, false},
        {"a second name", [](files::fileid& b) { b.nlink = 2; }, false},
        {"not a regular file", [](files::fileid& b) { b.regular = false; }, false},
    };
    for (const row& r : rows) {
        files::fileid b = cat;
        r.change(b);
        EXPECT_EQ(convert::ownfile(b, cat), r.own) << r.what;
    }
}
