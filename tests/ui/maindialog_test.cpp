#include "ui/tmaindialog.h"
#include "ui/tmyapp.h"

#include "convert/runlog.h"

#include "platform/files.h"
#include "platform/text/i18n.h"
#include "resources/resources.h"
#include "support/catwriter.h"
#include "support/locale.h"
#include "support/locale_win32.h"
#include "support/runtool.h"
#include "support/tempdir.h"

// The Windows build runs the tests that see the dialog through the
// framework and tests/support/probe.h; the others look at Qt's widgets, or
// need what Windows does not have (FIFOs, sockets, links, modes, other
// users).
#ifdef _WIN32
#include "support/probe.h"
#else
#include <QAccessible>
#include <QApplication>
#include <QDropEvent>
#include <QFontMetricsF>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <QUrl>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#endif
#include <thread>

using namespace testcat;
using owl::TListBox;

#ifdef _WIN32
// The keys and modifiers the tests press, by the names the Qt build gives
// them: here Win32's virtual keys and the probe's modifiers.
namespace Qt {
enum tkey : int {
    Key_Backspace = 0x08,
    Key_Tab = 0x09,
    Key_Return = 0x0D,
    Key_Enter = 0x0D, // the keypad's is the same virtual key
    Key_Escape = 0x1B,
    Key_End = 0x23,
    Key_Home = 0x24,
    Key_Up = 0x26,
    Key_Down = 0x28,
    Key_F5 = 0x74,
    Key_1 = '1',
    Key_A = 'A',
    Key_D = 'D',
    Key_F = 'F',
    Key_V = 'V',
};
enum tmodifier : int {
    NoModifier = 0,
    ShiftModifier = probe::shift,
    ControlModifier = probe::ctrl,
    AltModifier = probe::alt,
};
} // namespace Qt
#endif

namespace {

// Holds the conversion just before the nth file operation of a kind (on
// whichever thread makes it) until released, or for ten seconds at most.
struct thold {
    std::atomic<bool> reached{false}, released{false};
    void at(files::op kind, int n) {
        files::beforenext(kind, [this, kind, n] {
            if (n > 1)
                return at(kind, n - 1);
            reached = true;
            for (int i = 0; i < 2000 && !released; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    }
    ~thold() { released = true; }
};

// A catalog large enough for a conversion of some forty pieces of the new
// file: made once.
const bytes& bigcatalog() {
    static const bytes b = write10(randomtree(17, 400000), {});
    return b;
}

#ifndef _WIN32
QWidget* win(owl::TWindowsObject* w) {
    return static_cast<QWidget*>(w->HWindow);
}

// Counts how often the progress note is shown and painted.
struct tnotewatch : QObject {
    int shown = 0, painted = 0;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (o->objectName() == "CONVERTINGDIALOG") {
            if (e->type() == QEvent::Show)
                ++shown;
            if (e->type() == QEvent::Paint)
                ++painted;
        }
        return false;
    }
};

QString accname(QWidget* w) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    return a ? a->text(QAccessible::Name) : QString();
}
#endif

struct maindialog : ::testing::Test {
    ttempdir t;
    std::unique_ptr<tcwd> in;
    std::unique_ptr<tmyapp> app;
    tmaindialog* m = nullptr;
    std::vector<std::string> dialogs; // modal dialogs shown, in order
    std::deque<int> answers;          // buttons to press in them (default: 2)
    std::vector<std::string> errors;
    std::vector<std::string> infos;
    std::vector<std::string> texts;   // of the modal dialogs' labels
    std::vector<std::string> offered; // the actions the boxes offered
    bool offer = false;               // the answer: taken
#ifndef _WIN32
    tnotewatch note;
#endif
    ttree tree = randomtree(41, 200);
    bytes old = write10(tree, {});

    void SetUp() override {
        in = std::make_unique<tcwd>(t.dir);
        owl::setexechook([this](owl::TDialog& d) {
            dialogs.push_back(d.Name);
#ifdef _WIN32
            for (const std::string& x : probe::texts(d))
                texts.push_back(x);
#else
            for (QLabel* l : win(&d)->findChildren<QLabel*>())
                texts.push_back(l->text().toStdString());
#endif
            int a = answers.empty() ? 2 : answers.front();
            if (!answers.empty())
                answers.pop_front();
            return a;
        });
        owl::seterrorhook(
            [this](const std::string&, const std::string& text) { errors.push_back(text); });
        owl::setinfohook(
            [this](const std::string&, const std::string& text) { infos.push_back(text); });
        // A batch's summary offers its report: said like any other box,
        // and taken as `offer` says.
        owl::setofferhook([this](const std::string& text, const std::string& action) {
            infos.push_back(text);
            offered.push_back(action);
            return offer;
        });
#ifndef _WIN32
        qApp->installEventFilter(&note);
#endif
    }
    void TearDown() override {
#ifndef _WIN32
        qApp->removeEventFilter(&note);
#endif
        app.reset(); // frees the main dialog too
        owl::setexechook(nullptr);
        owl::seterrorhook(nullptr);
        owl::setinfohook(nullptr);
        owl::setofferhook(nullptr);
        owl::setsavehook(nullptr);
        in.reset();
#ifndef _WIN32
        for (const std::string& d : shut)
            ::chmod(d.c_str(), 0700);
#endif
    }
    void open(const std::string& cmdline = "") {
        app = std::make_unique<tmyapp>(appname, nullptr, nullptr, cmdline.c_str(),
                                       owl::SW_SHOWNORMAL);
        app->InitMainWindow();
        app->MainWindow = app->MakeWindow(app->MainWindow);
        m = static_cast<tmaindialog*>(app->MainWindow);
        ASSERT_NE(m, nullptr);
        m->Show(owl::SW_SHOW);
#ifdef _WIN32
        ASSERT_TRUE(probe::waitfor([&] { return probe::visible(m); }, 5000));
#else
        ASSERT_TRUE(QTest::qWaitForWindowExposed(win(m)));
#endif
    }
    static std::vector<std::string> entries(TListBox* l) {
        std::vector<std::string> v;
        for (int i = 0; i < l->GetCount(); ++i)
            v.push_back(l->GetString(i));
        return v;
    }
#ifdef _WIN32
    int indexof(TListBox* l, const std::string& name) {
        for (int i = 0; i < l->GetCount(); ++i)
            if (l->GetString(i) == name)
                return i;
        ADD_FAILURE() << "no entry " << name;
        return -1;
    }
    void click(TListBox* l, const std::string& name) {
        probe::clickentry(m, l->id(), indexof(l, name));
    }
    void dblclick(TListBox* l, const std::string& name) {
        probe::dblclick(m, l->id(), indexof(l, name));
        settle();
    }
    void press(int id) {
        probe::click(m, id);
        settle();
    }
    void settle() {
        EXPECT_TRUE(probe::waitfor([&] { return !app->MainWindow || !m->running(); }, 60000));
    }
    std::string label() {
        return probe::text(m->curdir);
    }
    void activate() {
        probe::activate(m);
    }
    // The control with the keyboard's focus, by the name the Qt build
    // gives it.
    std::string focused() {
        const int id = probe::focused(m);
        return id < 0 ? std::string() : "id" + std::to_string(id);
    }
    void key(int k, int mods = Qt::NoModifier) {
        probe::key(k, mods);
    }
    std::string status() {
        return probe::text(m->status);
    }
    std::string controltext(int id) {
        return probe::controltext(m, id);
    }
    bool waitfor(const std::function<bool()>& done, int ms) {
        return probe::waitfor(done, ms);
    }
    // The button `id` pressed, the conversion it starts left running.
    void start(int id) {
        probe::click(m, id);
    }
    // The main window's close button pressed.
    void closemain() {
        probe::closebox(m);
    }
    // The progress window of the conversion running, once it shows: its
    // caption, its texts, its Cancel.
    owl::TDialog* progressdialog() {
        owl::TDialog* d = nullptr;
        EXPECT_TRUE(probe::waitfor(
            [&] { return m->running() && (d = m->running()->progress()) && probe::visible(d); },
            20000));
        return d;
    }
    std::string title(owl::TDialog* d) {
        return probe::caption(d);
    }
    std::vector<std::string> textsof(owl::TDialog* d) {
        return probe::texts(*d);
    }
    void cancel(owl::TDialog* d) {
        probe::click(d, 2);
    }
    // The files and folders `names` of the test folder dropped on the
    // window from Explorer.
    void dropped(const std::vector<std::string>& names) {
        std::vector<std::string> paths;
        for (const std::string& n : names)
            paths.push_back(t.path(n));
        probe::drop(m, paths);
        settle();
    }
#else
    QListWidget* widget(TListBox* l) {
        return static_cast<QListWidget*>(l->HWindow);
    }
    QWidget* control(const char* name) {
        return win(m)->findChild<QWidget*>(name);
    }
    // The window active, so that keys go to its focus.
    void activate() {
        win(m)->activateWindow();
        QApplication::setActiveWindow(win(m));
        ASSERT_TRUE(QTest::qWaitForWindowActive(win(m)));
    }
    QString focused() {
        QWidget* f = QApplication::focusWidget();
        return f ? f->objectName() : QString();
    }
    void key(int k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        // To the main window where no window is active (a progress window
        // that closed was).
        QWidget* f = QApplication::focusWidget();
        QTest::keyClick(f ? f : win(m), Qt::Key(k), mods);
        // What the key set going handled until nothing more is posted: a
        // list rebuilt is laid out.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    }
    // The progress window of the conversion running, once it shows.
    QWidget* progress() {
        QWidget* w = nullptr;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return m->running() && m->running()->progress() &&
                       (w = win(m->running()->progress()));
            },
            20000));
        return w;
    }
    QPoint at(TListBox* l, const std::string& name) {
        QApplication::processEvents(); // lay the lists out after a rebuild
        for (int i = 0; i < l->GetCount(); ++i)
            if (l->GetString(i) == name)
                return widget(l)->visualItemRect(widget(l)->item(i)).center();
        ADD_FAILURE() << "no entry " << name;
        return {};
    }
    void click(TListBox* l, const std::string& name) {
        QTest::mouseClick(widget(l)->viewport(), Qt::LeftButton, {}, at(l, name));
    }
    void dblclick(TListBox* l, const std::string& name) {
        QPoint p = at(l, name);
        QTest::mouseClick(widget(l)->viewport(), Qt::LeftButton, {}, p);
        QTest::mouseDClick(widget(l)->viewport(), Qt::LeftButton, {}, p);
        settle();
    }
    void press(int id) {
        win(m)->findChild<QPushButton*>(QStringLiteral("id%1").arg(id))->click();
        settle();
    }
    // Until the conversion started, if any, is over (the dialog answers
    // meanwhile).
    void settle() {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !app->MainWindow || !m->running(); }, 60000));
    }
    std::string label() {
        return win(m)->findChild<QLabel*>("label")->toolTip().toStdString();
    }
    std::string status() {
        return static_cast<QLabel*>(m->status->HWindow)->text().toStdString();
    }
    bool waitfor(const std::function<bool()>& done, int ms) {
        return QTest::qWaitFor(done, ms);
    }
    void start(int id) {
        win(m)->findChild<QPushButton*>(QStringLiteral("id%1").arg(id))->click();
    }
    void closemain() {
        win(m)->close();
    }
    owl::TDialog* progressdialog() {
        return progress() ? m->running()->progress() : nullptr;
    }
    std::string title(owl::TDialog* d) {
        return win(d)->windowTitle().toStdString();
    }
    std::vector<std::string> textsof(owl::TDialog* d) {
        std::vector<std::string> v;
        for (QLabel* l : win(d)->findChildren<QLabel*>())
            v.push_back(l->text().toStdString());
        return v;
    }
    void cancel(owl::TDialog* d) {
        win(d)->findChild<QPushButton*>("id2")->click();
    }
    std::string controltext(int id) {
        return static_cast<QPushButton*>(control(("id" + std::to_string(id)).c_str()))
            ->text()
            .toStdString();
    }
    // The files and folders `names` of the test folder dropped on the
    // window from a file manager.
    void dropped(const std::vector<std::string>& names) {
        QMimeData md;
        QList<QUrl> urls;
        for (const std::string& n : names)
            urls.push_back(QUrl::fromLocalFile(QString::fromStdString(t.path(n))));
        md.setUrls(urls);
        QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &md, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(win(m), &enter);
        QDropEvent e(QPointF(20, 20), Qt::CopyAction, &md, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(win(m), &e);
    }
#endif
#ifdef _WIN32
    // As t.path() writes it: the test folder, then '/' between names.
    std::string cwd() {
        std::string c = std::filesystem::current_path().string();
        if (c.rfind(t.dir, 0) == 0)
            std::replace(c.begin() + std::ptrdiff_t(t.dir.size()), c.end(), '\\', '/');
        return c;
    }
#else
    std::string cwd() {
        return std::filesystem::current_path().string();
    }
#endif
    std::string labelof(const std::string& dir) {
        return std::filesystem::canonical(dir).string();
    }
#ifndef _WIN32
    // Root may enter any folder, so a test of one that cannot be entered
    // runs itself again, alone, as an ordinary user and takes that run's
    // outcome; the caller returns after it.
    void asuser() {
        const ::testing::TestInfo* ti = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const tcommandresult r =
            runin("/", "env -u GTEST_OUTPUT -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX setpriv "
                       "--reuid=4321 --regid=4321 --clear-groups '" +
                           self + "' --gtest_filter=" + ti->test_suite_name() + "." + ti->name());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        if (r.out.find("[  SKIPPED ]") != std::string::npos)
            GTEST_SKIP() << r.out;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out << r.err;
    }
    // Takes every permission from a folder that this user is not to enter
    // (given back at the end of the test).
    std::vector<std::string> shut;
    void lock(const std::string& dir) {
        shut.push_back(dir);
        EXPECT_EQ(::chmod(dir.c_str(), 0), 0);
    }
    // Whether this user may enter a folder without permissions all the same.
    static bool entersany() {
        ttempdir p;
        ::chmod(p.dir.c_str(), 0);
        return ::access(p.dir.c_str(), X_OK) == 0;
    }
#endif
};

} // namespace

TEST_F(maindialog, StartUpListsTheStartDirectory) {
    save(t.path("A.QX"), old);
    save(t.path("b.qx"), old);
    std::filesystem::create_directory(t.path("sub"));
    open();
    EXPECT_EQ(entries(m->files), (std::vector<std::string>{"A.QX", "b.qx"}));
    EXPECT_EQ(entries(m->directories), (std::vector<std::string>{".", "..", "sub"}));
    EXPECT_EQ(label(), std::filesystem::canonical(t.dir).string());
    // What looks selected is what Convert takes: the first catalog.
    EXPECT_EQ(m->files->GetSelStrings(), (std::vector<std::string>{"A.QX"}));
    EXPECT_EQ(m->directories->GetSelIndex(), -1);
}

#ifndef _WIN32
TEST_F(maindialog, OnlyRealOldCatalogsAreOffered) {
    save(t.path("OLD.QX"), old);
    save(t.path("new.qx"), expect12(tree, 0));
    save(t.path("other.qx"), bytes(100, 'x'));
    save(t.path("short.qx"), bytes{'Q', 'U'});
    save(t.path(".hidden.qx"), old);
    save(t.path("ro.qx"), old);
    ::chmod(t.path("ro.qx").c_str(), 0444);
    const std::string odd = "caf\xe9.qx";
    save(t.path(odd), old);
    ASSERT_EQ(::mkfifo(t.path("fifo.qx").c_str(), 0644), 0);
    std::filesystem::create_directory(t.path("dir.qx"));
    std::filesystem::create_directory(t.path(".hiddendir"));
    std::filesystem::create_symlink("OLD.QX", t.path("link.qx"));
    std::filesystem::create_symlink("loop.qx", t.path("loop.qx"));
    save(t.path("plain.bak"), old);
    const std::string longname = std::string(252, 'L') + ".qx";
    save(t.path(longname), old);
    save(t.path("with space.qx"), old);
    save(t.path("-dash.qx"), old);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", t.path("sock.qx").c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    open();
    ::close(s);
    EXPECT_EQ(entries(m->files), (std::vector<std::string>{"-dash.qx", odd, longname, "OLD.QX",
                                                           "ro.qx", "with space.qx"}));
    EXPECT_EQ(entries(m->directories), (std::vector<std::string>{".", "..", "dir.qx"}));
}
#endif

TEST_F(maindialog, SingleClickOnlySelects) {
    save(t.path("a.qx"), old);
    std::filesystem::create_directory(t.path("sub"));
    open();
    click(m->files, "a.qx");
    click(m->directories, "sub");
    EXPECT_EQ(m->files->GetSelIndex(), 0);
    EXPECT_EQ(load(t.path("a.qx")), old);
    EXPECT_EQ(cwd(), t.dir);
    EXPECT_TRUE(dialogs.empty());
}

// The time a job runs before its progress window shows, for one test.
struct tshowafter {
    const int was = tconversion::showafterms;
    explicit tshowafter(int ms) { tconversion::showafterms = ms; }
    ~tshowafter() { tconversion::showafterms = was; }
};

#ifndef _WIN32
TEST_F(maindialog, DoubleClickConvertsLikeSelectAndConvert) {
    const tshowafter late(3600 * 1000);
    save(t.path("a.qx"), old);
    save(t.path("b.qx"), old);
    open();
    dblclick(m->files, "a.qx");
    EXPECT_EQ(load(t.path("a.qx")), expect12(tree, 0));
    EXPECT_EQ(load(t.path("a.bak")), old);
    click(m->files, "b.qx");
    press(105);
    EXPECT_EQ(load(t.path("b.qx")), expect12(tree, 0));
    EXPECT_EQ(load(t.path("b.bak")), old);
    EXPECT_TRUE(entries(m->files).empty()) << "converted files and backups are not listed";
    EXPECT_TRUE(dialogs.empty());
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(note.shown, 0) << "conversions over before its time show no progress window";
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->objectName() == "CONVERTINGDIALOG" && w->isVisible());
    // Nothing is selected after the rebuild.
    press(105);
    EXPECT_EQ(dialogs, (std::vector<std::string>{"NOFILESELECTEDDIALOG"}));
}
#endif

#ifndef _WIN32
TEST_F(maindialog, NoSelectionShowsOnlyNoFileSelected) {
    save(t.path("a.qx"), old);
    auto before = snapshot(t.dir);
    open();
    m->files->SetSelIndex(-1); // the selection taken away
    press(105);
    EXPECT_EQ(dialogs, (std::vector<std::string>{"NOFILESELECTEDDIALOG"}));
    EXPECT_EQ(snapshot(t.dir), before);
    EXPECT_EQ(note.shown, 0);
}
#endif

TEST_F(maindialog, DirectoriesByDoubleClickAndUpAgain) {
    std::filesystem::create_directory(t.path("sub"));
    save(t.path("sub/inner.qx"), old);
    save(t.path("top.qx"), old);
    open();
    dblclick(m->directories, "sub");
    EXPECT_EQ(cwd(), t.path("sub"));
    EXPECT_EQ(entries(m->files), (std::vector<std::string>{"inner.qx"}));
    EXPECT_EQ(entries(m->directories), (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(label(), std::filesystem::canonical(t.path("sub")).string());
    dblclick(m->directories, ".");
    EXPECT_EQ(cwd(), t.path("sub"));
    dblclick(m->directories, "..");
    EXPECT_EQ(cwd(), t.dir);
    EXPECT_EQ(entries(m->files), (std::vector<std::string>{"top.qx"}));
}

TEST_F(maindialog, SelectedDirectoryIsEnteredAfterAConversion) {
    std::filesystem::create_directory(t.path("next"));
    save(t.path("next/n.qx"), old);
    save(t.path("a.qx"), old);
    open();
    click(m->directories, "next");
    click(m->files, "a.qx");
    press(105);
    EXPECT_EQ(load(t.path("a.qx")), expect12(tree, 0));
    EXPECT_EQ(cwd(), t.path("next"));
    EXPECT_EQ(entries(m->files), (std::vector<std::string>{"n.qx"}));
}

TEST_F(maindialog, BackupExistsDeleteOrCancel) {
    save(t.path("a.qx"), old);
    save(t.path("a.bak"), bytes{'x'});
    std::filesystem::create_directory(t.path("sub"));
    open();
    // Cancel: files and lists as they were, no rebuild (the directory
    // selection stays and is not entered).
    click(m->directories, "sub");
    click(m->files, "a.qx");
    auto before = snapshot(t.dir);
    answers = {2};
    press(105);
    EXPECT_EQ(dialogs, (std::vector<std::string>{"BAKEXISTSDIALOG"}));
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Delete deletes the old a.bak."), texts.end())
        << "the question names the backup and says what Delete does";
    EXPECT_EQ(snapshot(t.dir), before);
    EXPECT_EQ(cwd(), t.dir);
    EXPECT_EQ(m->files->GetSelIndex(), 0);
    // Delete: the old backup goes, the catalog converts.
    m->directories->SetSelIndex(-1);
    answers = {1};
    press(105);
    EXPECT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(load(t.path("a.bak")), old);
    EXPECT_EQ(load(t.path("a.qx")), expect12(tree, 0));
    EXPECT_TRUE(errors.empty());
}

TEST_F(maindialog, FailedConversionIsReportedAndLosesNothing) {
    save(t.path("full.qx"), old);
    auto before = snapshot(t.dir);
    open();
    click(m->files, "full.qx");
    files::failall(files::op::writeat, ENOSPC); // a full disk
    press(105);
    files::failall(files::op::writeat, 0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("full.qx"), std::string::npos);
    EXPECT_NE(errors[0].find("No space left on device"), std::string::npos) << errors[0];
    EXPECT_TRUE(dialogs.empty()) << "no salvage offered for what is not damage";
    EXPECT_EQ(snapshot(t.dir), before);
}

// Damage is said in a question: convert what can still be read? Cancel
// leaves the folder as it was; Salvage converts what the links reach and
// says what came of it.
TEST_F(maindialog, DamagedCatalogOffersSalvage) {
    const ttree small = {with(leaf("a"), {leaf("b"), leaf("c")}), leaf("d")};
    options o;
    const bytes good = write10(small, o);
    bytes bad = good;
    const std::vector<uint32_t> at = offsets10(small, o); // a b c d
    put32(bad, at[1] + 8, 1u << 30);                      // b's sister, far past the end
    save(t.path("bad.qx"), bad);
    const auto before = snapshot(t.dir);
    open();
    click(m->files, "bad.qx");
    press(105); // answered with Cancel
    EXPECT_EQ(dialogs, (std::vector<std::string>{"SALVAGEDIALOG"}));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(snapshot(t.dir), before);
    bool said = false;
    for (const std::string& x : texts)
        said = said || (x.find("bad.qx") != std::string::npos &&
                        x.find("past the end of the file") != std::string::npos);
    EXPECT_TRUE(said) << "the reason is in the question";

    answers = {1}; // Salvage
    click(m->files, "bad.qx");
    press(105);
    EXPECT_EQ(dialogs, (std::vector<std::string>{"SALVAGEDIALOG", "SALVAGEDIALOG"}));
    const ttree kept = {with(leaf("a"), {leaf("b")}), leaf("d")};
    EXPECT_EQ(load(t.path("bad.qx")), expect12(kept, 0));
    EXPECT_EQ(load(t.path("bad.bak")), bad);
    EXPECT_TRUE(errors.empty()) << "a salvage that kept what it could is no error";
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].rfind("Salvaged bad.qx: 3 entries kept, 1 link or name cut\nat offset " +
                                 std::to_string(at[1]) + ": its sister link was cut",
                             0),
              0u)
        << infos[0];
    EXPECT_TRUE(entries(m->files).empty()); // 1.2 now
}

#ifndef _WIN32 // a Qt widget's texts and the test run as a German user
// A German user reads the dialog in German: the templates' texts and
// captions (Qt's translations) and what the core and the dialog say
// (gettext's), numbers and names in their places; the names still show
// whole and the window grows as in English. Run as a German user in a
// process of its own, with those two tests.
TEST_F(maindialog, SpeaksGermanToAGermanUser) {
    if (!german()) {
        const std::string locales = germanlocales();
        ASSERT_FALSE(locales.empty()) << "localedef cannot make de_DE.UTF-8 (package locales)";
        const tcommandresult r =
            ingerman(locales, "maindialog.SpeaksGermanToAGermanUser:maindialog."
                              "ShortNamesShowWholeAtTheDefaultFont:maindialog.AWindowThatGrows");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 3 tests."), std::string::npos) << r.out << r.err;
        return;
    }
    const ttree small = {with(leaf("a"), {leaf("b"), leaf("c")}), leaf("d")};
    bytes bad = write10(small);
    const std::vector<uint32_t> at = offsets10(small); // a b c d
    put32(bad, at[1] + 8, 1u << 30);                   // b's sister, far past the end
    save(t.path("bad.qx"), bad);
    open();
    EXPECT_EQ(win(m)->windowTitle(), "Quorvantelix-Umwandler von 1.0 nach 1.2");
    EXPECT_EQ(qobject_cast<QPushButton*>(control("id105"))->text(), "&Umwandeln");
    EXPECT_EQ(widget(m->directories)->accessibleName(), "Ordner wählen");
    click(m->files, "bad.qx");
    answers = {1}; // Retten
    press(105);
    ASSERT_EQ(dialogs, (std::vector<std::string>{"SALVAGEDIALOG"}));
    for (const char* said : {"Der Katalog ist beschädigt:", "Umwandeln, was sich noch lesen lässt?",
                             "bad.qx: ein Verweis zeigt hinter das Ende der Datei (Offset "
                             "1073741824)"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), said), texts.end()) << said;
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].rfind("bad.qx gerettet: 3 Einträge erhalten, 1 Verweis oder Name "
                             "abgeschnitten\nbei Offset " +
                                 std::to_string(at[1]) +
                                 ": sein Schwester-Verweis wurde abgeschnitten: ",
                             0),
              0u)
        << infos[0];
    EXPECT_EQ(static_cast<QLabel*>(m->status->HWindow)->text().toStdString(),
              "bad.qx gerettet: 3 Einträge erhalten, 1 Verweis oder Name abgeschnitten; die "
              "1.0-Datei bleibt als bad.bak erhalten");
}

#else
// A German user reads the dialog in German on Windows too: the templates'
// texts and captions (from the same translations as Qt's) and what the
// core and the dialog say (the same catalogs as gettext's), and the window
// grows as in English. Run as a German user in a process of its own, with
// that test.
TEST_F(maindialog, SpeaksGermanToAGermanUser) {
    if (!german()) {
        const tcommandresult r =
            ingerman("maindialog.SpeaksGermanToAGermanUser:maindialog.AWindowThatGrows");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 2 tests."), std::string::npos) << r.out << r.err;
        return;
    }
    save(t.path("a.qx"), old);
    open();
    EXPECT_EQ(probe::caption(m), "Quorvantelix-Umwandler von 1.0 nach 1.2");
    struct row {
        int id;
        const char* text;
    } rows[] = {{105, "&Umwandeln"},
                {106, "&Abbrechen"},
                {108, "Ü&ber"},
                {109, "&Rückgängig"},
                {111, "1.&2-Kataloge"}};
    for (const row& r : rows)
        EXPECT_EQ(controltext(r.id), r.text) << r.id;
    const std::vector<std::string> titles = probe::texts(*m);
    for (const char* title : {"&Datei wählen", "&Ordner wählen"})
        EXPECT_NE(std::find(titles.begin(), titles.end(), title), titles.end()) << title;
    EXPECT_EQ(probe::accname(m, 105), "Umwandeln");
    if (probe::annotations()) { // a list is named by its title
        EXPECT_EQ(probe::accname(m, 101), "Datei wählen");
    }
    click(m->files, "a.qx");
    press(105);
    EXPECT_EQ(status(), "a.qx umgewandelt: 200 Einträge; die 1.0-Datei bleibt als a.bak erhalten");
    press(108);
    EXPECT_EQ(dialogs, (std::vector<std::string>{"ABOUTDIALOG"}));
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Vom qx10to12-Team"), texts.end());
    EXPECT_TRUE(errors.empty());
}
#endif

#ifndef _WIN32 // Windows names are UTF-16: none holds bytes that are not UTF-8
TEST_F(maindialog, NameThatIsNotUtf8IsListedAndConverts) {
    const std::string odd = "\xff\xfe-data.QX";
    save(t.path(odd), old);
    open();
    ASSERT_EQ(entries(m->files), (std::vector<std::string>{odd}));
    dblclick(m->files, odd);
    EXPECT_EQ(load(t.path(odd)), expect12(tree, 0));
    EXPECT_EQ(load(t.path("\xff\xfe-data.BAK")), old);
}
#endif

TEST_F(maindialog, LongDirectoryNamesAreEnteredWhole) {
    const std::string longname(200, 'd');
    std::filesystem::create_directory(t.path(longname));
    std::filesystem::create_directory(t.path(longname.substr(0, 12)));
    open();
    dblclick(m->directories, longname);
    EXPECT_EQ(cwd(), t.path(longname));
}

TEST_F(maindialog, AboutBoxLeavesTheMainDialogOpen) {
    open();
    press(108);
    EXPECT_EQ(dialogs, (std::vector<std::string>{"ABOUTDIALOG"}));
    EXPECT_NE(app->MainWindow, nullptr);
}

#ifndef _WIN32
TEST_F(maindialog, CancelAndCloseEndTheProgramWithStatusZero) {
    for (int how = 0; how < 3; ++how) {
        app = std::make_unique<tmyapp>(appname, nullptr, nullptr, "", owl::SW_SHOWNORMAL);
        QTimer::singleShot(0, [&] {
            QWidget* w = win(app->MainWindow);
            if (how == 0)
                w->findChild<QPushButton*>("id106")->click();
            else if (how == 1)
                w->close();
            else
                QTest::keyClick(w, Qt::Key_Escape);
        });
        app->Run();
        EXPECT_EQ(app->Status, 0) << how;
        EXPECT_EQ(app->MainWindow, nullptr) << how;
        app.reset();
    }
}
#endif

TEST_F(maindialog, CatalogChangedBetweenListingAndConverting) {
    save(t.path("gone.qx"), old);
    save(t.path("turned.qx"), old);
    open();
    std::filesystem::remove(t.path("gone.qx"));
    save(t.path("turned.qx"), expect12(tree, 0));
    auto before = snapshot(t.dir);
    click(m->files, "gone.qx");
    press(105);
    click(m->files, "turned.qx");
    press(105);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("gone.qx: cannot open"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("turned.qx: is already a 1.2 catalog"), std::string::npos)
        << errors[1];
    EXPECT_EQ(snapshot(t.dir), before);
    EXPECT_TRUE(dialogs.empty());
}

#ifndef _WIN32
TEST_F(maindialog, WhatCouldNotBeKeptIsSaidAfterTheConversion) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs a catalog of another user";
    save(t.path("a.qx"), old);
    ASSERT_EQ(::chown(t.path("a.qx").c_str(), 1234, 1234), 0);
    open();
    click(m->files, "a.qx");
    files::failall(files::op::chown, EPERM); // as a user who may not give files away
    press(105);
    files::failall(files::op::other, 0);
    EXPECT_EQ(load(t.path("a.qx")), expect12(tree, 0));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Converted a.qx, but:\nthe file's owner could not be kept");
    EXPECT_TRUE(entries(m->files).empty()); // the lists were rebuilt
}
#endif

#ifndef _WIN32
// At the default font every 8.3 name in capitals and digits shows whole in
// the catalog list, and every folder name of twelve characters in the other.
TEST_F(maindialog, ShortNamesShowWholeAtTheDefaultFont) {
    const std::vector<std::string> names = {"PHOTOS.QX",   "BACKUP98.QX", "DSCN0042.QX",
                                            "WWWWWWWW.QX", "MMMMMMMM.QX", "00000000.QX"};
    for (const std::string& n : names)
        save(t.path(n), old);
    for (const char* d : {"Holiday 2019", "WWWWWWWWWWWW", "mmmmmmmmmmmm"})
        std::filesystem::create_directory(t.path(d));
    open();
    auto whole = [](QListWidget* l, const QString& text) {
        const QStyle* st = l->style();
        const int margins = 2 * (st->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, l) + 1);
        return l->fontMetrics().horizontalAdvance(text) <= l->viewport()->width() - margins;
    };
    for (const std::string& n : names)
        EXPECT_TRUE(whole(widget(m->files), QString::fromStdString(n))) << n;
    for (const char* d : {"Holiday 2019", "WWWWWWWWWWWW", "mmmmmmmmmmmm"})
        EXPECT_TRUE(whole(widget(m->directories), d)) << d;
    // A longer one is cut in the middle, whole in its tooltip.
    EXPECT_FALSE(whole(widget(m->files), "Backup of drive C 1998-03-14.QX"));
    EXPECT_EQ(widget(m->files)->textElideMode(), Qt::ElideMiddle);
    EXPECT_EQ(widget(m->files)->item(0)->toolTip(), widget(m->files)->item(0)->text());
}
#endif

#ifndef _WIN32
// The window grows from its template size: the lists take the room, the
// buttons stay beside them, the path widens at the foot.
TEST_F(maindialog, AWindowThatGrows) {
    open();
    QWidget* w = win(m);
    const QSize base = w->size();
    EXPECT_EQ(w->minimumSize(), base);
    auto geo = [&](const char* name) { return w->findChild<QWidget*>(name)->geometry(); };
    const QRect files0 = geo("id101"), dirs0 = geo("id102"), convert0 = geo("id105"),
                about0 = geo("id108"), frame0 = geo("id107"), label0 = geo("label");
    // What the program places itself keeps clear of the template's
    // controls: the path in its frame, the status line under it.
    auto* statusline = static_cast<QWidget*>(m->status->HWindow);
    auto clear = [&] {
        EXPECT_TRUE(geo("id107").contains(geo("label")));
        EXPECT_GE(statusline->geometry().top(), geo("id107").bottom());
        EXPECT_TRUE(w->rect().contains(statusline->geometry()));
        for (const char* id : {"id101", "id102", "id105", "id106", "id108", "id109", "id111"}) {
            EXPECT_FALSE(geo(id).intersects(geo("label"))) << id;
            EXPECT_FALSE(geo(id).intersects(statusline->geometry())) << id;
        }
    };
    clear();
    w->resize(base + QSize(200, 120));
    QApplication::processEvents();
    const QRect files1 = geo("id101"), dirs1 = geo("id102"), convert1 = geo("id105"),
                about1 = geo("id108"), frame1 = geo("id107"), label1 = geo("label");
    EXPECT_EQ(files1.size(), files0.size() + QSize(100, 120));
    EXPECT_EQ(dirs1.size(), dirs0.size() + QSize(100, 120));
    EXPECT_EQ(dirs1.x() - files1.right(), dirs0.x() - files0.right());
    EXPECT_EQ(convert1.x() - files1.right(), convert0.x() - files0.right()); // beside the list
    EXPECT_EQ(convert1.y(), convert0.y());
    EXPECT_EQ(about1.topLeft(), about0.topLeft() + QPoint(0, 120)); // below the list
    EXPECT_EQ(frame1.width(), frame0.width() + 200);
    EXPECT_EQ(label1.width(), label0.width() + 200);
    EXPECT_EQ(label1.y(), label0.y() + 120);
    clear();
    // The other dialogs keep their size.
    int fixed = 0;
    owl::setexechook([&](owl::TDialog& d) {
        fixed += win(&d)->minimumSize() == win(&d)->maximumSize();
        return 2;
    });
    press(108);
    EXPECT_EQ(fixed, 1);
}
#else
// The window grows from its template size: the lists take the room, the
// buttons stay beside them, the path widens at the foot; the other dialogs
// keep their size.
TEST_F(maindialog, AWindowThatGrows) {
    open();
    int basex = 0, basey = 0, minx = 0, miny = 0;
    probe::windowsize(m, basex, basey);
    probe::smallest(m, minx, miny);
    EXPECT_EQ(minx, basex);
    EXPECT_EQ(miny, basey);
    EXPECT_TRUE(probe::sizable(m));
    struct trect {
        int x, y, w, h;
    };
    auto geo = [&] {
        int cw = 0, ch = 0;
        std::map<int, trect> g;
        for (const probe::tplaced& p : probe::placed(*m, cw, ch))
            g[p.window == m->curdir->HWindow ? -1
              : p.window == m->status->HWindow ? -2
                                               : p.id] = {p.x, p.y, p.w, p.h};
        return g;
    };
    const int label = -1, statusline = -2; // made by the program, with no id of their own
    std::map<int, trect> g0 = geo();
    probe::resize(m, 200, 120);
    std::map<int, trect> g1 = geo();
    auto right = [](const trect& r) { return r.x + r.w; };
    EXPECT_EQ(g1[101].w, g0[101].w + 100);
    EXPECT_EQ(g1[101].h, g0[101].h + 120);
    EXPECT_EQ(g1[102].w, g0[102].w + 100);
    EXPECT_EQ(g1[102].h, g0[102].h + 120);
    EXPECT_EQ(g1[102].x - right(g1[101]), g0[102].x - right(g0[101]));
    EXPECT_EQ(g1[105].x - right(g1[101]), g0[105].x - right(g0[101])); // beside the list
    EXPECT_EQ(g1[105].y, g0[105].y);
    EXPECT_EQ(g1[108].x, g0[108].x); // below the list
    EXPECT_EQ(g1[108].y, g0[108].y + 120);
    EXPECT_EQ(g1[107].w, g0[107].w + 200);
    EXPECT_EQ(g1[label].w, g0[label].w + 200);
    EXPECT_EQ(g1[label].y, g0[label].y + 120);
    // What the program places itself keeps clear of the template's
    // controls: the path in its frame, the status line under it.
    ASSERT_TRUE(g1.count(label) && g1.count(statusline));
    const trect st = g1[statusline], fr = g1[107], lb = g1[label];
    EXPECT_TRUE(lb.x >= fr.x && right(lb) <= right(fr) && lb.y >= fr.y &&
                lb.y + lb.h <= fr.y + fr.h);
    EXPECT_GE(st.y, fr.y + fr.h);
    // The other dialogs keep their size.
    int fixed = 0;
    owl::setexechook([&](owl::TDialog& d) {
        fixed += !probe::sizable(&d);
        return 2;
    });
    press(108);
    EXPECT_EQ(fixed, 1);
}
#endif

TEST_F(maindialog, OpenedOnAFolderACatalogOrNeither) {
    std::filesystem::create_directories(t.path("sub/inner"));
    save(t.path("sub/B.QX"), old);
    save(t.path("sub/A.QX"), old);
    save(t.path("sub/notes.txt"), bytes(10, 'n'));
    open(t.path("sub"));
    EXPECT_EQ(cwd(), t.path("sub"));
    EXPECT_EQ(entries(m->files), (std::vector<std::string>{"A.QX", "B.QX"}));
    EXPECT_EQ(m->files->GetSelIndex(), 0);
    app.reset();
    std::filesystem::current_path(t.dir);

    open(t.path("sub/B.QX"));
    EXPECT_EQ(cwd(), t.path("sub"));
    std::string sel;
    ASSERT_GE(m->files->GetSelString(sel), 0);
    EXPECT_EQ(sel, "B.QX");
    press(105); // ready for Convert
    EXPECT_EQ(load(t.path("sub/B.QX")), expect12(tree, 0));
    app.reset();
    std::filesystem::current_path(t.dir);

    for (const std::string& bad : {t.path("sub/notes.txt"), t.path("nothere")}) {
        errors.clear();
        open(bad);
        EXPECT_EQ(cwd(), t.dir) << bad;
        ASSERT_EQ(errors.size(), 1u) << bad;
        EXPECT_EQ(errors[0], bad + " is neither a folder nor a 1.0 catalog");
        app.reset();
    }
}

#ifndef _WIN32
// A start folder that cannot be entered is said; the dialog stays in the
// folder it was started in, and its label says that folder.
TEST_F(maindialog, StartFolderThatCannotBeEnteredIsSaid) {
    if (::geteuid() == 0)
        return asuser();
    save(t.path("top.qx"), old);
    std::filesystem::create_directory(t.path("shut"));
    save(t.path("shut/in.qx"), old);
    if (entersany())
        GTEST_SKIP() << "this user may enter any folder";
    lock(t.path("shut"));
    open(t.path("shut"));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Cannot open the folder " + t.path("shut") + ": Permission denied");
    EXPECT_EQ(cwd(), t.dir);
    EXPECT_EQ(label(), labelof(t.dir));
    EXPECT_EQ(entries(m->files), (std::vector<std::string>{"top.qx"}));
    EXPECT_EQ(entries(m->directories), (std::vector<std::string>{".", "..", "shut"}));
}
#endif

#ifndef _WIN32
// A folder in the list that is gone, a file now or shut when it is entered:
// said, and the lists and the label are those of the folder the program is
// still in.
TEST_F(maindialog, FolderThatCannotBeEnteredFromTheListIsSaid) {
    if (::geteuid() == 0)
        return asuser();
    if (entersany())
        GTEST_SKIP() << "this user may enter any folder";
    save(t.path("top.qx"), old);
    for (const std::string d : {"gone", "file", "shut"}) {
        std::filesystem::create_directory(t.path(d));
        save(t.path(d + "/in.qx"), old);
    }
    open();
    struct row {
        const char* name;
        std::function<void()> change;
        const char* reason;
        std::vector<std::string> dirs; // the directory list after
    } rows[] = {
        {"gone",
         [&] { std::filesystem::remove_all(t.path("gone")); },
         "No such file or directory",
         {".", "..", "file", "shut"}},
        {"file",
         [&] {
             std::filesystem::remove_all(t.path("file"));
             save(t.path("file"), bytes(10, 'f'));
         },
         "Not a directory",
         {".", "..", "shut"}},
        {"shut", [&] { lock(t.path("shut")); }, "Permission denied", {".", "..", "shut"}},
    };
    for (const row& r : rows) {
        errors.clear();
        r.change();
        dblclick(m->directories, r.name);
        ASSERT_EQ(errors.size(), 1u) << r.name;
        EXPECT_EQ(errors[0], std::string("Cannot open the folder ") + r.name + ": " + r.reason);
        EXPECT_EQ(cwd(), t.dir) << r.name;
        EXPECT_EQ(label(), labelof(t.dir)) << r.name;
        EXPECT_EQ(entries(m->files), (std::vector<std::string>{"top.qx"})) << r.name;
        EXPECT_EQ(entries(m->directories), r.dirs) << r.name;
    }
}
#endif

#ifndef _WIN32 // Windows removes no folder a process is in
// The folder the program is in removed under it, with the one above: the
// dialog goes to the nearest folder above that is still there, lists it
// whole and says so; F5 does the same where nothing told it, and so does
// the dialog started in such a folder. No dead end: the way up works.
TEST_F(maindialog, AFolderRemovedUnderTheProgramLeadsToTheNearestFolderAbove) {
    std::filesystem::create_directories(t.path("one/two"));
    save(t.path("top.qx"), old);
    open(t.path("one/two"));
    EXPECT_EQ(label(), labelof(t.path("one/two")));
    const std::string top = labelof(t.dir);
    std::filesystem::remove_all(t.path("one"));
    // Seen by the folder's watch.
    EXPECT_TRUE(waitfor([&] { return label() == top; }, 20000)) << label();
    EXPECT_EQ(cwd(), t.dir);
    EXPECT_EQ(entries(m->files), (std::vector<std::string>{"top.qx"}));
    EXPECT_EQ(entries(m->directories), (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(status(), labelof(t.dir) + "/one/two is gone; showing " + top +
                            ", the nearest folder above it");
    EXPECT_TRUE(errors.empty());

    // Removed again, with F5 pressed at once: the same.
    std::filesystem::create_directory(t.path("three"));
    EXPECT_TRUE(waitfor([&] { return m->directories->GetCount() == 3; }, 20000));
    dblclick(m->directories, "three");
    EXPECT_EQ(cwd(), t.path("three"));
    std::filesystem::remove(t.path("three"));
    activate();
    key(Qt::Key_F5);
    EXPECT_TRUE(waitfor([&] { return label() == top; }, 20000)) << label();
    key(Qt::Key_Backspace); // and up from there, as anywhere
    EXPECT_EQ(cwd(), std::filesystem::path(t.dir).parent_path().string());
    app.reset();

    // Started in a folder that is gone: from where the shell was.
    std::filesystem::create_directory(t.path("four"));
    std::filesystem::current_path(t.path("four"));
    std::filesystem::remove(t.path("four"));
    ::setenv("PWD", t.path("four").c_str(), 1);
    open();
    ::unsetenv("PWD");
    EXPECT_EQ(label(), top);
    EXPECT_EQ(entries(m->files), (std::vector<std::string>{"top.qx"}));
    EXPECT_NE(status().find("four is gone"), std::string::npos) << status();
    EXPECT_TRUE(errors.empty());
}
#endif

// The keyboard reaches every control: Tab goes down the catalog list's column
// and then the buttons' one, the titles' access keys move to their lists,
// Enter opens the folder or converts the catalog it is on, Backspace and
// Alt+Up go up; the first focus is the catalog list, or Convert when it is
// empty.
TEST_F(maindialog, TheKeyboardReachesBothListsAndEnterOpens) {
    save(t.path("a.qx"), old);
    std::filesystem::create_directory(t.path("sub"));
    save(t.path("sub/inner.qx"), old);
    open();
    activate();
    EXPECT_EQ(focused(), "id101");
    std::vector<decltype(focused())> round;
    for (int i = 0; i < 6; ++i) {
        key(Qt::Key_Tab);
        round.push_back(focused());
    }
    EXPECT_EQ(round, (decltype(round){"id105", "id106", "id102", "id108", "id111", "id101"}));
    key(Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(focused(), "id111");

    key(Qt::Key_D, Qt::AltModifier);
    EXPECT_EQ(focused(), "id102");
    key(Qt::Key_End); // "sub"
    key(Qt::Key_Return);
    EXPECT_EQ(cwd(), t.path("sub"));
    EXPECT_EQ(entries(m->files), (std::vector<std::string>{"inner.qx"}));
    key(Qt::Key_Backspace);
    EXPECT_EQ(cwd(), t.dir);
    key(Qt::Key_End);
    key(Qt::Key_Enter); // the keypad's
    EXPECT_EQ(cwd(), t.path("sub"));
    key(Qt::Key_Up, Qt::AltModifier);
    EXPECT_EQ(cwd(), t.dir);
    EXPECT_TRUE(dialogs.empty()) << "Enter in the directory list is no Convert";

    key(Qt::Key_F, Qt::AltModifier);
    EXPECT_EQ(focused(), "id101");
    key(Qt::Key_Home);
    key(Qt::Key_Return);
    settle();
    EXPECT_EQ(load(t.path("a.qx")), expect12(tree, 0));
    EXPECT_TRUE(dialogs.empty());
    EXPECT_TRUE(errors.empty());
#ifdef _WIN32
    EXPECT_EQ(focused(), "id101") << "the focus comes back where it was";
#else
    ASSERT_NE(win(m)->focusWidget(), nullptr);
    EXPECT_EQ(win(m)->focusWidget()->objectName(), "id101") << "the focus comes back where it was";
#endif
    app.reset();

    // Nothing to convert here: Convert first.
    std::filesystem::current_path(t.path("sub"));
    std::filesystem::remove(t.path("sub/inner.qx"));
    open();
    activate();
    EXPECT_EQ(focused(), "id105");
}

#ifndef _WIN32
// A screen reader calls each control by name: the lists by their titles,
// the path "Current folder: /the/path" ("/" at the root), the buttons by
// their texts; the status line is one, named by what it says.
TEST_F(maindialog, EveryControlHasANameForAScreenReader) {
    save(t.path("a.qx"), old);
    open();
    EXPECT_EQ(accname(control("id101")), "Select file");
    EXPECT_EQ(accname(control("id102")), "Select directory");
    EXPECT_EQ(accname(control("id105")), "Convert");
    EXPECT_EQ(accname(control("id106")), "Cancel");
    EXPECT_EQ(accname(control("id108")), "About");
    QWidget* path = control("label");
    EXPECT_EQ(accname(path).toStdString(), "Current folder: " + labelof(t.dir));
    auto* statusline = static_cast<QWidget*>(m->status->HWindow);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(statusline);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::StatusBar);

    EXPECT_EQ(a->text(QAccessible::Name), "Status line"); // named before it says anything
    click(m->files, "a.qx");
    press(105);
    EXPECT_EQ(a->text(QAccessible::Name),
              "Converted a.qx: 200 entries; the 1.0 file is kept as a.bak");
    app.reset();

    std::filesystem::current_path("/");
    open();
    EXPECT_EQ(label(), "/");
    EXPECT_EQ(accname(control("label")), "Current folder: /");
}
#else
// The same names through Microsoft Active Accessibility (what a screen
// reader asks a window for): the buttons' from their texts, the lists' and
// the path's as IAccPropServices was told them; the status line says what
// it says in its text.
TEST_F(maindialog, EveryControlHasANameForAScreenReader) {
    save(t.path("a.qx"), old);
    open();
    EXPECT_EQ(probe::accname(m, 105), "Convert");
    EXPECT_EQ(probe::accname(m, 106), "Cancel");
    EXPECT_EQ(probe::accname(m, 108), "About");
    EXPECT_EQ(status(), "");
    click(m->files, "a.qx");
    press(105);
    EXPECT_EQ(status(), "Converted a.qx: 200 entries; the 1.0 file is kept as a.bak");
    if (!probe::annotations())
        GTEST_SKIP() << "the names given by IAccPropServices are not read back here (Wine keeps "
                        "none): the lists' and the path's are for a real Windows to confirm";
    EXPECT_EQ(probe::accname(m, 101), "Select file");
    EXPECT_EQ(probe::accname(m, 102), "Select directory");
    EXPECT_EQ(probe::accname(m, m->curdir->id()), "Current folder: " + labelof(t.dir));
}
#endif

#ifndef _WIN32
// While a conversion runs the dialog answers: its timers fire, the progress
// window paints, with the catalog's name and its bar named; the main
// dialog's controls are out of use until the conversion is over.
TEST_F(maindialog, TheWindowStaysAliveWhileItConverts) {
    save(t.path("big.qx"), bigcatalog());
    open();
    click(m->files, "big.qx");
    thold hold;
    hold.at(files::op::writeat, 3);
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ticks += hold.reached; });
    timer.start(5);
    win(m)->findChild<QPushButton*>("id105")->click();
    QWidget* p = progress();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ticks >= 5 && note.painted > 0; }, 20000))
        << ticks << " ticks, " << note.painted << " paints while it converts";
    EXPECT_TRUE(p->isVisible());
    EXPECT_EQ(p->windowTitle(), "Converting big.qx");
    auto* bar = p->findChild<QProgressBar*>("id102");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(accname(bar), "Converting big.qx");
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar->value() > 0; }, 5000)) << "the bar moves";
    bool said = false;
    for (QLabel* l : p->findChildren<QLabel*>())
        said = said || l->text() == "big.qx";
    EXPECT_TRUE(said) << "the catalog's name is shown";
    for (const char* id : {"id101", "id102", "id105", "id106", "id108"})
        EXPECT_FALSE(control(id)->isEnabled()) << id;
    hold.released = true;
    settle();
    EXPECT_EQ(load(t.path("big.bak")), bigcatalog());
    EXPECT_EQ(get32(load(t.path("big.qx")), 0), get32(expect12({}, 0), 0)); // 1.2 now
    for (const char* id : {"id101", "id102", "id105", "id106", "id108"})
        EXPECT_TRUE(control(id)->isEnabled()) << id;
    EXPECT_TRUE(errors.empty());
}
#endif

// Cancel, at any point of the conversion, leaves the folder byte for byte
// as it was: the old catalog under its name, no backup made by it, no
// temporary file. Closing the window meanwhile asks first, then stops the
// conversion the same way and closes.
TEST_F(maindialog, CancelAtAnyPointLeavesTheFolderAsItWas) {
    struct row {
        const char* title;
        files::op at;
        int nth;
        bool close; // by closing the main window, not the progress window's Cancel
    } rows[] = {
        {"as the backup is made", files::op::link, 1, true},
        // The first write is the header's, before the walk.
        {"at the first piece of the new file", files::op::writeat, 2, false},
        {"half way", files::op::writeat, 12, false},
        {"half way, closing the window", files::op::writeat, 12, true},
    };
    save(t.path("big.qx"), bigcatalog());
    save(t.path("other.qx"), old);
    const auto before = snapshot(t.dir);
    for (const row& r : rows) {
        SCOPED_TRACE(r.title);
        dialogs.clear();
        open();
        click(m->files, "big.qx");
        thold hold;
        hold.at(r.at, r.nth);
        start(idconvert);
        ASSERT_TRUE(waitfor([&] { return hold.reached.load(); }, 20000));
        if (r.close) {
            answers = {1}; // Stop
            closemain();
            EXPECT_EQ(dialogs, (std::vector<std::string>{"STOPDIALOG"}));
            EXPECT_NE(app->MainWindow, nullptr) << "closes once the conversion has stopped";
        } else {
            owl::TDialog* p = progressdialog();
            ASSERT_NE(p, nullptr);
            cancel(p);
        }
        hold.released = true;
        settle();
        EXPECT_EQ(snapshot(t.dir), before);
        EXPECT_TRUE(errors.empty()) << errors.front();
        if (r.close) {
            EXPECT_EQ(app->MainWindow, nullptr);
        } else {
            EXPECT_EQ(m->status->HWindow ? status() : "",
                      "Stopped converting big.qx: it is as it was");
            EXPECT_EQ(entries(m->files), (std::vector<std::string>{"big.qx", "other.qx"}));
        }
        app.reset();
    }
    // Closing and then going on: nothing stops.
    open();
    click(m->files, "other.qx");
    thold hold;
    hold.at(files::op::writeat, 1);
    dialogs.clear();
    start(idconvert);
    ASSERT_TRUE(waitfor([&] { return hold.reached.load(); }, 20000));
    answers = {2}; // Go on
    closemain();
    hold.released = true;
    settle();
    EXPECT_EQ(dialogs, (std::vector<std::string>{"STOPDIALOG"}));
    EXPECT_NE(app->MainWindow, nullptr);
    EXPECT_EQ(load(t.path("other.qx")), expect12(tree, 0));
}

// Several catalogs at once: the mouse with Ctrl and Shift, Shift and the
// arrows, and Ctrl+A select; the selection is what Convert takes.
TEST_F(maindialog, SeveralAreSelectedByMouseAndKeys) {
    for (const char* n : {"a.qx", "b.qx", "c.qx", "d.qx", "e.qx"})
        save(t.path(n), old);
    open();
    activate();
    click(m->files, "a.qx");
#ifdef _WIN32
    probe::clickentry(m, m->files->id(), indexof(m->files, "c.qx"), probe::shift);
    probe::clickentry(m, m->files->id(), indexof(m->files, "e.qx"), probe::ctrl);
#else
    QTest::mouseClick(widget(m->files)->viewport(), Qt::LeftButton, Qt::ShiftModifier,
                      at(m->files, "c.qx"));
    QTest::mouseClick(widget(m->files)->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      at(m->files, "e.qx"));
#endif
    EXPECT_EQ(m->files->GetSelStrings(),
              (std::vector<std::string>{"a.qx", "b.qx", "c.qx", "e.qx"}));
    click(m->files, "b.qx");
    key(Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(m->files->GetSelStrings(), (std::vector<std::string>{"b.qx", "c.qx"}));
    key(Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(m->files->GetSelStrings().size(), 5u);
}

// Five selected, two with a backup in the way, one damaged: each answer to
// the backup question, then one summary in the order of the names, and a
// salvage offered for the damaged one. What is converted is the exact 1.2
// catalog with the 1.0 file as its backup; the rest of the folder is as it
// was.
TEST_F(maindialog, ABatchOfFiveWithBackupsInTheWayAndADamagedOne) {
    bytes bad = old;
    put32(bad, offsets10(tree)[1] + 8, 1u << 30); // a sister far past the end
    const bytes junk{'x'};
    const bytes now = expect12(tree, 0);
    struct row {
        const char* title;
        std::deque<int> answers;
        int asked;          // backup questions
        bool b, c;          // converted, replacing their backups
        bool rest;          // a.qx and e.qx converted, the damaged one reached
        const char* status; // the status line after
    } rows[] = {
        {"Delete, Delete", {1, 1}, 2, true, true, true, "Converted 4 of 5 catalogs, 1 failed"},
        {"Delete all", {iddeleteall}, 1, true, true, true, "Converted 4 of 5 catalogs, 1 failed"},
        {"Skip, Delete",
         {idskip, 1},
         2,
         false,
         true,
         true,
         "Converted 3 of 5 catalogs, 1 skipped, 1 failed"},
        {"Cancel",
         {2},
         1,
         false,
         false,
         false,
         "Converted 1 of 5 catalogs, 4 stopped as they were"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.title);
        ttempdir d;
        std::filesystem::current_path(d.dir);
        for (const char* n : {"a.qx", "b.qx", "c.qx", "e.qx"})
            save(d.path(n), old);
        save(d.path("d.qx"), bad);
        save(d.path("b.bak"), junk);
        save(d.path("c.bak"), junk);
        save(d.path("notes.txt"), junk);
        auto want = snapshot(d.dir);
        dialogs.clear();
        infos.clear();
        texts.clear();
        answers = r.answers;
        answers.push_back(2); // no salvage
        open();
        activate();
        click(m->files, "a.qx");
        key(Qt::Key_A, Qt::ControlModifier);
        press(idconvert);
        std::vector<std::string> asked(size_t(r.asked), "BAKEXISTSMANYDIALOG");
        if (r.rest)
            asked.push_back("SALVAGEDIALOG");
        EXPECT_EQ(dialogs, asked);
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Delete deletes the old b.bak."),
                  texts.end());
        for (const char* n : {"a.qx", "b.qx", "c.qx", "e.qx"}) {
            const std::string s = n;
            const bool conv = s == "a.qx" || (s == "b.qx" && r.b) || (s == "c.qx" && r.c) ||
                              (s == "e.qx" && r.rest);
            if (conv) {
                want[s] = now;
                want[s.substr(0, 1) + ".bak"] = old;
            }
        }
        EXPECT_EQ(snapshot(d.dir), want);
        ASSERT_EQ(infos.size(), 1u) << "one summary";
        const std::string& sum = infos[0];
        EXPECT_EQ(sum.rfind(std::string(r.status) + ":\nConverted a.qx: 200 entries", 0), 0u)
            << sum;
        size_t pos = 0;
        for (const char* n : {"a.qx", "b.qx", "c.qx", "d.qx", "e.qx"}) {
            const size_t p = sum.find(std::string("\n") + n, pos);
            const size_t q = sum.find(std::string(" ") + n, pos);
            if (std::min(p, q) == std::string::npos &&
                sum.find("not converted: stopped before") != std::string::npos)
                continue; // not come to: counted in one line
            ASSERT_NE(std::min(p, q), std::string::npos) << n << " in " << sum;
            EXPECT_GE(std::min(p, q), pos) << "in the order of the names";
            pos = std::min(p, q) + 1;
        }
        if (r.rest) {
            EXPECT_NE(sum.find("d.qx was not converted: "), std::string::npos) << sum;
        }
        EXPECT_EQ(status(), r.status);
        EXPECT_TRUE(errors.empty());
        app.reset();
        std::filesystem::current_path(t.dir);
    }
}

#ifndef _WIN32
// The summary of a long batch fits on a screen: it says every catalog that
// did not simply convert, with its reason, and counts the others.
TEST_F(maindialog, TheSummaryOfALongBatchListsWhatWentWrongAndCountsTheRest) {
    bytes bad = old;
    put32(bad, offsets10(tree)[1] + 8, 1u << 30);
    for (int i = 1; i <= 40; ++i) {
        char n[16];
        std::snprintf(n, sizeof n, "c%02d.qx", i);
        save(t.path(n), i == 5 ? bad : old);
    }
    save(t.path("c12.bak"), bytes{'x'});
    answers = {idskip, 2}; // skip c12, no salvage of c05
    open();
    activate();
    click(m->files, "c01.qx");
    key(Qt::Key_A, Qt::ControlModifier);
    press(idconvert);
    ASSERT_EQ(infos.size(), 1u);
    const std::string& sum = infos[0];
    EXPECT_EQ(sum,
              "Converted 38 of 40 catalogs, 1 skipped, 1 failed:\n"
              "c05.qx was not converted: damaged catalog: a link points past the end of the file "
              "(offset 1073741824)\n"
              "Skipped c12.qx: c12.bak already exists\n"
              "38 catalogs converted, each 1.0 file kept as NAME.BAK\n\n"
              "The damaged ones may still be salvaged.");
    EXPECT_EQ(dialogs, (std::vector<std::string>{"BAKEXISTSMANYDIALOG", "SALVAGEDIALOG"}));
}
#endif

// Cancel in the middle of a batch stops within the catalog in hand: every
// catalog is converted or as it was, nothing is left over, and the ones
// after it are not started. The one progress window says the catalog in
// hand and how many are done.
TEST_F(maindialog, CancelInTheMiddleOfABatch) {
    save(t.path("a.qx"), old);
    save(t.path("big.qx"), bigcatalog());
    save(t.path("c.qx"), old);
    auto want = snapshot(t.dir);
    open();
    activate();
    click(m->files, "a.qx");
    key(Qt::Key_A, Qt::ControlModifier);
    thold hold;
    hold.at(files::op::writeat, 12); // inside big.qx
    start(idconvert);
    ASSERT_TRUE(waitfor([&] { return hold.reached.load(); }, 20000));
    owl::TDialog* p = progressdialog();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Name, "CONVERTINGMANYDIALOG");
    waitfor([] { return false; }, 50);
    const std::vector<std::string> shown = textsof(p);
    EXPECT_NE(std::find(shown.begin(), shown.end(), "big.qx"), shown.end());
    EXPECT_NE(std::find(shown.begin(), shown.end(), "1 of 3 done"), shown.end());
    EXPECT_EQ(title(p), "Converting big.qx");
    cancel(p);
    hold.released = true;
    settle();
    want["a.qx"] = expect12(tree, 0);
    want["a.bak"] = old;
    EXPECT_EQ(snapshot(t.dir), want);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_NE(infos[0].find("Stopped converting big.qx: it is as it was\n1 catalog was not "
                            "converted: stopped before it"),
              std::string::npos)
        << infos[0];
    EXPECT_TRUE(errors.empty());
    app.reset();

    // Closing the window meanwhile stops it the same way and closes, with
    // no summary in the way.
    infos.clear();
    dialogs.clear();
    save(t.path("c.bak"), bytes{'x'}); // asked about only if it went on
    want = snapshot(t.dir);
    open();
    activate();
    click(m->files, "big.qx");
    key(Qt::Key_A, Qt::ControlModifier);
    thold again;
    again.at(files::op::writeat, 12);
    start(idconvert);
    ASSERT_TRUE(waitfor([&] { return again.reached.load(); }, 20000));
    answers = {1}; // Stop
    closemain();
    again.released = true;
    settle();
    EXPECT_EQ(app->MainWindow, nullptr);
    EXPECT_EQ(dialogs, (std::vector<std::string>{"STOPDIALOG"}));
    EXPECT_TRUE(infos.empty());
    EXPECT_EQ(snapshot(t.dir), want);
}

// Undo after a conversion restores the catalog as qxtool restore does, and
// says so; a 1.2 file changed since or a backup that is no 1.0 catalog is
// refused, and both files stay as they were.
TEST_F(maindialog, UndoRestoresOrRefusesLeavingBothFiles) {
    struct row {
        const char* title;
        std::function<void()> change;
        const char* status;
    } rows[] = {
        {"as converted", [] {}, "Restored a.qx from a.bak"},
        {"the 1.2 file changed since",
         [&] { save(t.path("a.qx"), expect12(randomtree(7, 20), 0)); }, "a.qx was not restored: "},
        {"a backup that is no 1.0 catalog", [&] { save(t.path("a.bak"), bytes(300, 'j')); },
         "a.qx was not restored: "},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.title);
        std::filesystem::remove(t.path("a.bak"));
        save(t.path("a.qx"), old);
        open();
        EXPECT_FALSE(m->IsControlShown(idundo));
        dblclick(m->files, "a.qx");
        ASSERT_EQ(load(t.path("a.qx")), expect12(tree, 0));
        EXPECT_TRUE(m->IsControlShown(idundo));
        r.change();
        const auto before = snapshot(t.dir);
        press(idundo);
        const std::string said = status();
        EXPECT_EQ(said.rfind(r.status, 0), 0u) << said;
        if (std::string(r.status).rfind("Restored", 0) == 0) {
            EXPECT_EQ(snapshot(t.dir), (std::map<std::string, bytes>{{"a.qx", old}}));
            EXPECT_EQ(entries(m->files), (std::vector<std::string>{"a.qx"}));
        } else {
            EXPECT_EQ(snapshot(t.dir), before);
            EXPECT_GT(said.size(), std::string(r.status).size()) << "with the reason";
        }
        EXPECT_FALSE(m->IsControlShown(idundo));
        app.reset();
    }
}

// Catalogs dropped open their folder with them selected (in the 1.0 list,
// whichever was shown), a folder dropped opens, anything else is refused
// with a word in the status line.
TEST_F(maindialog, DropsOfCatalogsAFolderAndJunk) {
    std::filesystem::create_directories(t.path("sub"));
    std::filesystem::create_directories(t.path("other"));
    for (const char* n : {"sub/A.QX", "sub/B.QX", "sub/C.QX"})
        save(t.path(n), old);
    save(t.path("notes.txt"), bytes(10, 'n'));
    open();
    dropped({"sub/A.QX", "sub/C.QX"});
    EXPECT_EQ(cwd(), t.path("sub"));
    EXPECT_EQ(m->files->GetSelStrings(), (std::vector<std::string>{"A.QX", "C.QX"}));
    dropped({"other"});
    EXPECT_EQ(cwd(), t.path("other"));
    EXPECT_EQ(label(), labelof(t.path("other")));
    const auto before = snapshot(t.dir);
    dropped({"notes.txt"});
    EXPECT_EQ(cwd(), t.path("other"));
    EXPECT_EQ(status(), "Refused notes.txt: neither a 1.0 catalog nor a folder");
    EXPECT_EQ(snapshot(t.dir), before);
    // Catalogs dropped while the converted ones are shown: the 1.0 list,
    // with them selected; a folder dropped keeps the list shown.
    press(idconverted);
    dropped({"sub"});
    EXPECT_TRUE(m->showingconverted());
    EXPECT_EQ(m->files->GetCount(), 0);
    dropped({"sub/B.QX"});
    EXPECT_FALSE(m->showingconverted());
    EXPECT_EQ(controltext(105), "&Convert");
    EXPECT_EQ(m->files->GetSelStrings(), (std::vector<std::string>{"B.QX"}));
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(dialogs.empty());
}

// The list follows the folder: a catalog copied in appears once it has
// settled, one removed goes, the selection stays where its name remains;
// F5 lists again at once; an empty list says so.
TEST_F(maindialog, TheListFollowsTheFolder) {
    save(t.path("a.qx"), old);
    save(t.path("b.qx"), old);
    open();
    activate();
#ifndef _WIN32 // a Win32 list paints its words for when it is empty itself: no window to read
    QLabel* empty = widget(m->files)->findChild<QLabel*>("emptytext");
    ASSERT_NE(empty, nullptr) << "the list has words for when it is empty";
    EXPECT_FALSE(empty->isVisible());
#endif
    click(m->files, "b.qx");
    save(t.path("c.qx"), old);
    std::filesystem::remove(t.path("a.qx"));
    EXPECT_TRUE(waitfor(
        [&] {
            return entries(m->files) == std::vector<std::string>{"b.qx", "c.qx"};
        },
        5000))
        << entries(m->files).size();
    EXPECT_EQ(m->files->GetSelStrings(), (std::vector<std::string>{"b.qx"}));
    save(t.path("d.qx"), old);
    key(Qt::Key_F5);
    EXPECT_EQ(entries(m->files), (std::vector<std::string>{"b.qx", "c.qx", "d.qx"}));
    EXPECT_EQ(m->files->GetSelStrings(), (std::vector<std::string>{"b.qx"}));
    for (const char* n : {"b.qx", "c.qx", "d.qx"})
        std::filesystem::remove(t.path(n));
    EXPECT_TRUE(waitfor([&] { return m->files->GetCount() == 0; }, 5000));
#ifndef _WIN32
    EXPECT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->text(), "No 1.0 catalogs here");
#endif
    EXPECT_TRUE(dialogs.empty());
}

namespace {

// A catalog as a conversion leaves it: NAME.QX the 1.2 catalog of `tree`,
// NAME.BAK its 1.0 file.
void converted(const std::string& qx, const std::string& bak, const ttree& tree) {
    save(qx, expect12(tree, 0));
    save(bak, write10(tree, {}));
}

std::string textof(owl::TStatic* s) {
#ifdef _WIN32
    return probe::text(s);
#else
    return static_cast<QLabel*>(s->HWindow)->text().toStdString();
#endif
}

} // namespace

#ifndef _WIN32 // symbolic links, and Qt's buttons and fonts

// "Converted" switches the catalog list to the 1.2 catalogs that have a
// 1.0 catalog as their backup, by their names and headers, and Convert to
// Restore; the status line says which list is shown, the controls are
// named for it, and it switches back, by the mouse or its access key. The
// list follows the folder and F5 as the 1.0 one does, and says when it is
// empty. Nothing in the folder is touched.
TEST_F(maindialog, TheConvertedListHasTheCatalogsWithTheirBackup) {
    const ttree small = randomtree(5, 30);
    converted(t.path("a.qx"), t.path("a.bak"), tree);
    converted(t.path("B.QX"), t.path("B.BAK"), small);
    converted(t.path("Mixed.Qx"), t.path("Mixed.Bak"), small);
    save(t.path("nobak.qx"), expect12(small, 0));
    save(t.path("d.qx"), old); // a 1.0 catalog with an older backup beside it
    save(t.path("d.bak"), old);
    save(t.path("junkbak.qx"), expect12(small, 0));
    save(t.path("junkbak.bak"), bytes(300, 'j'));
    save(t.path("newbak.qx"), expect12(small, 0));
    save(t.path("newbak.bak"), expect12(small, 0));
    save(t.path("dirbak.qx"), expect12(small, 0));
    std::filesystem::create_directory(t.path("dirbak.bak"));
    save(t.path("linkbak.qx"), expect12(small, 0));
    std::filesystem::create_symlink("a.bak", t.path("linkbak.bak"));
    std::filesystem::create_symlink("a.qx", t.path("link.qx"));
    std::filesystem::create_symlink("a.bak", t.path("link.bak"));
    save(t.path("other.qx"), expect12(small, 0)); // not its backup's name
    save(t.path("other.BAK"), write10(small, {}));
    const auto before = snapshot(t.dir);
    open();
    activate();
    EXPECT_EQ(entries(m->files), (std::vector<std::string>{"d.qx"}));
    auto* restore = static_cast<QPushButton*>(control("id105"));
    auto* toggle = static_cast<QPushButton*>(control("id111"));
    EXPECT_EQ(accname(toggle), "Converted");
    click(m->files, "d.qx");
    press(idconverted);
    EXPECT_TRUE(m->showingconverted());
    EXPECT_EQ(entries(m->files), (std::vector<std::string>{"a.qx", "B.QX", "Mixed.Qx"}));
    EXPECT_EQ(m->files->GetSelStrings(), (std::vector<std::string>{"a.qx"}));
    // The list's title says which list it is.
    EXPECT_EQ(static_cast<QLabel*>(control("id112"))->text(), "Con&verted catalogs");
    EXPECT_EQ(restore->text(), "&Restore");
    EXPECT_EQ(accname(restore), "Restore");
    EXPECT_EQ(accname(toggle), "1.0 catalogs");
    EXPECT_EQ(accname(control("id101")), "Converted catalogs");
    EXPECT_EQ(textof(m->status), "Showing the converted catalogs that still have their 1.0 "
                                 "backup: Restore puts it back");
    for (QPushButton* b : {restore, toggle}) {
        const int margin = b->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, b);
        EXPECT_LE(QFontMetricsF(b->font()).horizontalAdvance(QString(b->text()).remove(u'&')) +
                      margin,
                  b->width())
            << b->text().toStdString() << " fits its button";
    }
    // Follows the folder, and F5.
    click(m->files, "B.QX");
    converted(t.path("new.qx"), t.path("new.bak"), small);
    std::filesystem::remove(t.path("a.bak"));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return entries(m->files) == std::vector<std::string>{"B.QX", "Mixed.Qx", "new.qx"};
        },
        5000))
        << entries(m->files).size();
    EXPECT_EQ(m->files->GetSelStrings(), (std::vector<std::string>{"B.QX"}));
    save(t.path("a.bak"), old);
    key(Qt::Key_F5);
    EXPECT_EQ(entries(m->files), (std::vector<std::string>{"a.qx", "B.QX", "Mixed.Qx", "new.qx"}));
    EXPECT_EQ(m->files->GetSelStrings(), (std::vector<std::string>{"B.QX"}));
    std::filesystem::remove(t.path("new.qx"));
    std::filesystem::remove(t.path("new.bak"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return m->files->GetCount() == 3; }, 5000));
    EXPECT_EQ(snapshot(t.dir), before);
    // Back by its access key.
    key(Qt::Key_1, Qt::AltModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !m->showingconverted(); }, 2000));
    EXPECT_EQ(entries(m->files), (std::vector<std::string>{"d.qx"}));
    EXPECT_EQ(restore->text(), "&Convert");
    EXPECT_EQ(accname(toggle), "Converted");
    EXPECT_EQ(accname(control("id101")), "Select file");
    EXPECT_EQ(textof(m->status), "Showing the 1.0 catalogs: Convert makes them 1.2 catalogs");
    key(Qt::Key_V, Qt::AltModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return m->showingconverted(); }, 2000));

    // A folder without any says so; Restore without a selection too.
    std::filesystem::create_directory(t.path("empty"));
    save(t.path("empty/x.qx"), old);
    std::filesystem::current_path(t.path("empty"));
    key(Qt::Key_F5);
    EXPECT_EQ(m->files->GetCount(), 0);
    QLabel* empty = widget(m->files)->findChild<QLabel*>("emptytext");
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->text(), "No converted catalogs with their 1.0 backup here");
    press(idconvert);
    EXPECT_EQ(textof(m->status), "No catalog selected to restore");
    EXPECT_TRUE(dialogs.empty());
    EXPECT_TRUE(errors.empty());
}
#endif

// Restore takes the selection, as Convert does, on the worker, with one
// summary: each catalog restored as qxtool restore does (the backup itself
// is NAME.QX again, with no backup left), or refused with its reason and
// both files left as they were: a 1.2 file changed since its conversion, a
// backup that is no longer a 1.0 catalog, a backup that is another
// catalog's. A single one (a double-click) says what it did in the status
// line, and Undo has nothing more to do for it.
TEST_F(maindialog, RestoreOfSeveralRestoresOrRefusesEach) {
    const ttree small = randomtree(5, 30);
    converted(t.path("a.qx"), t.path("a.bak"), tree);
    converted(t.path("b.qx"), t.path("b.bak"), small);
    converted(t.path("c.qx"), t.path("c.bak"), small);
    save(t.path("c.qx"), expect12(randomtree(7, 30), 0)); // changed since
    converted(t.path("d.qx"), t.path("d.bak"), small);
    converted(t.path("e.qx"), t.path("e.bak"), small);
    save(t.path("e.bak"), write10(randomtree(8, 30), {})); // another catalog's
    save(t.path("notes.txt"), bytes(10, 'n'));
#ifndef _WIN32
    files::fileid abak, bbak;
    ASSERT_TRUE(files::identify(t.path("a.bak"), abak).ok());
    ASSERT_TRUE(files::identify(t.path("b.bak"), bbak).ok());
#endif
    open();
    activate();
    press(idconverted);
    EXPECT_EQ(entries(m->files),
              (std::vector<std::string>{"a.qx", "b.qx", "c.qx", "d.qx", "e.qx"}));
    click(m->files, "a.qx");
    key(Qt::Key_A, Qt::ControlModifier);
    // Between the listing and the restore the backup becomes something
    // else: the restore sees it.
    save(t.path("d.bak"), expect12(small, 0));
    auto want = snapshot(t.dir);
    press(idconvert);
    want["a.qx"] = old;
    want["b.qx"] = write10(small, {});
    want.erase("a.bak");
    want.erase("b.bak");
    EXPECT_EQ(snapshot(t.dir), want);
#ifndef _WIN32 // Windows restores by a copy of the backup's bytes, checked
    files::fileid aqx, bqx;
    ASSERT_TRUE(files::identify(t.path("a.qx"), aqx).ok());
    ASSERT_TRUE(files::identify(t.path("b.qx"), bqx).ok());
    EXPECT_TRUE(aqx == abak && bqx == bbak) << "the backups themselves are back";
#endif
    ASSERT_EQ(infos.size(), 1u) << "one summary";
    const std::string& sum = infos[0];
    const std::string head = "Restored 2 of 5 catalogs, 3 refused:\nRestored a.qx from a.bak\n"
                             "Restored b.qx from b.bak\nc.qx was not restored: ";
    EXPECT_EQ(sum.rfind(head, 0), 0u) << sum;
    EXPECT_NE(sum.find("c.qx was not restored: is no longer the conversion of its backup"),
              std::string::npos)
        << sum;
    EXPECT_NE(sum.find("\nd.qx was not restored: the backup "), std::string::npos) << sum;
    EXPECT_NE(sum.find("d.bak is not a 1.0 catalog\n"), std::string::npos) << sum;
    EXPECT_NE(sum.find("\ne.qx was not restored: is no longer the conversion of its backup"),
              std::string::npos)
        << sum;
    EXPECT_EQ(sum.find("--force"), std::string::npos) << "no option of qxtool: " << sum;
    EXPECT_EQ(textof(m->status), "Restored 2 of 5 catalogs, 3 refused");
    EXPECT_EQ(entries(m->files), (std::vector<std::string>{"c.qx", "e.qx"}));
    // The changed ones may be restored anyway, each asked first (answered
    // no here).
    EXPECT_EQ(dialogs, (std::vector<std::string>{"RESTOREANYWAYDIALOG", "RESTOREANYWAYDIALOG"}));
    EXPECT_TRUE(errors.empty());
    for (int id : {101, 102, 105, 111})
        EXPECT_TRUE(m->IsControlEnabled(id)) << id;

    // One converted here, and restored from the list by a double-click.
    press(idconverted);
    dblclick(m->files, "a.qx");
    EXPECT_TRUE(m->IsControlShown(idundo));
    press(idconverted);
    EXPECT_EQ(entries(m->files), (std::vector<std::string>{"a.qx", "c.qx", "e.qx"}));
    infos.clear();
    dblclick(m->files, "a.qx");
    EXPECT_EQ(load(t.path("a.qx")), old);
    EXPECT_FALSE(std::filesystem::exists(t.path("a.bak")));
    EXPECT_EQ(textof(m->status), "Restored a.qx from a.bak");
    EXPECT_TRUE(infos.empty()) << "the status line says it";
    EXPECT_FALSE(m->IsControlShown(idundo)) << "nothing left to undo";
    EXPECT_EQ(entries(m->files), (std::vector<std::string>{"c.qx", "e.qx"}));
    dblclick(m->files, "c.qx");
    EXPECT_EQ(textof(m->status).rfind("c.qx was not restored: is no longer the conversion", 0), 0u);
    EXPECT_EQ(load(t.path("c.qx")), expect12(randomtree(7, 30), 0));
    EXPECT_TRUE(errors.empty());
}

// Cancel in the middle of a restore of several: the one in hand stops as
// it was (it had not come to the exchange of names), the ones after it are
// not started; every catalog is restored or as it was, and nothing is left
// over. The progress window says the catalog in hand and how many are
// done.
TEST_F(maindialog, CancelInTheMiddleOfARestoreOfSeveral) {
    static const ttree bigtree = randomtree(17, 400000);
    converted(t.path("a.qx"), t.path("a.bak"), tree);
    save(t.path("big.qx"), expect12(bigtree, 0));
    save(t.path("big.bak"), bigcatalog());
    converted(t.path("c.qx"), t.path("c.bak"), tree);
    auto want = snapshot(t.dir);
    open();
    activate();
    press(idconverted);
    click(m->files, "a.qx");
    key(Qt::Key_A, Qt::ControlModifier);
    thold hold;
    // big.qx's backup, once a.qx is restored (each restore looks at its
    // catalog first, then opens the backup and the catalog).
    hold.at(files::op::openread, 5);
    start(idconvert);
    ASSERT_TRUE(waitfor([&] { return hold.reached.load(); }, 20000));
    owl::TDialog* p = progressdialog();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Name, "RESTORINGMANYDIALOG");
    waitfor([] { return false; }, 50);
    const std::vector<std::string> shown = textsof(p);
    EXPECT_NE(std::find(shown.begin(), shown.end(), "big.qx"), shown.end());
    EXPECT_NE(std::find(shown.begin(), shown.end(), "1 of 3 done"), shown.end());
    EXPECT_EQ(title(p), "Restoring big.qx");
    for (int id : {101, 105, 111})
        EXPECT_FALSE(m->IsControlEnabled(id)) << id;
    cancel(p);
    hold.released = true;
    settle();
    want["a.qx"] = old;
    want.erase("a.bak");
    EXPECT_EQ(snapshot(t.dir), want);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0], "Restored 1 of 3 catalogs, 2 stopped as they were:\nRestored a.qx from "
                        "a.bak\nStopped restoring big.qx: it is as it was\n1 catalog was not "
                        "restored: stopped before it");
    EXPECT_EQ(entries(m->files), (std::vector<std::string>{"big.qx", "c.qx"}));
    EXPECT_TRUE(errors.empty());
    app.reset();

    // Closing the window meanwhile asks, and once the restore in hand has
    // stopped (as it was) closes, with no summary in the way.
    infos.clear();
    converted(t.path("a.qx"), t.path("a.bak"), tree);
    save(t.path("big.qx"), expect12(bigtree, 0));
    save(t.path("big.bak"), bigcatalog());
    open();
    activate();
    press(idconverted);
    click(m->files, "a.qx");
    key(Qt::Key_A, Qt::ControlModifier);
    thold again;
    again.at(files::op::openread, 5);
    start(idconvert);
    ASSERT_TRUE(waitfor([&] { return again.reached.load(); }, 20000));
    answers = {1}; // Stop
    closemain();
    EXPECT_NE(app->MainWindow, nullptr) << "closes once the restore in hand has stopped";
    again.released = true;
    settle();
    EXPECT_EQ(app->MainWindow, nullptr);
    EXPECT_EQ(dialogs, (std::vector<std::string>{"STOPRESTORINGDIALOG"}));
    EXPECT_TRUE(infos.empty());
    EXPECT_EQ(snapshot(t.dir), want);
}

#ifndef _WIN32
// Started as a file manager's menu starts it (--convert or --restore with
// the catalogs chosen): the folder of the first opens and the catalogs are
// converted, or restored, with the summary Convert (Restore) gives for the
// same selection; catalogs of two folders are refused in a box, nothing
// converted.
TEST_F(maindialog, StartedToConvertOrRestoreTheCatalogsGiven) {
    std::filesystem::create_directories(t.path("by-hand"));
    std::filesystem::create_directories(t.path("menu"));
    std::filesystem::create_directories(t.path("other"));
    for (const char* d : {"by-hand", "menu"})
        for (const char* n : {"a.qx", "b.qx", "c.qx"})
            save(t.path(std::string(d) + "/" + n), old);
    save(t.path("other/d.qx"), old);
    struct trun {
        std::vector<std::string> infos, errors;
        std::string status;
    };
    auto run = [&](const std::function<void()>& how) {
        infos.clear();
        errors.clear();
        how();
        settle();
        trun r{infos, errors, status()};
        app.reset();
        owl::cmdargs() = {};
        return r;
    };
    auto menu = [&](const char* flag, std::vector<std::string> names) {
        return [&, flag, names] {
            owl::cmdargs() = {flag, {}};
            for (const std::string& n : names)
                owl::cmdargs().args.push_back(t.path(n));
            open();
        };
    };
    const trun hand = run([&] {
        open(t.path("by-hand"));
        click(m->files, "a.qx");
        QTest::mouseClick(widget(m->files)->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          at(m->files, "c.qx"));
        press(105);
    });
    const trun given = run(menu("convert", {"menu/a.qx", "menu/c.qx"}));
    EXPECT_EQ(cwd(), std::filesystem::canonical(t.path("menu")).string());
    for (const char* n : {"a", "c"}) {
        EXPECT_EQ(load(t.path(std::string("menu/") + n + ".qx")), expect12(tree, 0)) << n;
        EXPECT_EQ(load(t.path(std::string("menu/") + n + ".bak")), old) << n;
    }
    EXPECT_EQ(load(t.path("menu/b.qx")), old) << "not chosen";
    ASSERT_EQ(hand.infos.size(), 1u);
    EXPECT_EQ(given.infos, hand.infos);
    EXPECT_EQ(given.status, hand.status);
    EXPECT_TRUE(given.errors.empty()) << given.errors[0];

    // Undone from the menu: as Restore of the selection in the converted list.
    const trun handback = run([&] {
        open(t.path("by-hand"));
        press(idconverted);
        click(m->files, "a.qx");
        key(Qt::Key_A, Qt::ControlModifier);
        press(105);
    });
    const trun back = run(menu("restore", {"menu/a.qx", "menu/c.qx"}));
    EXPECT_EQ(load(t.path("menu/a.qx")), old);
    EXPECT_EQ(load(t.path("menu/c.qx")), old);
    EXPECT_FALSE(std::filesystem::exists(t.path("menu/a.bak")));
    EXPECT_EQ(back.infos, handback.infos);
    EXPECT_EQ(back.status, handback.status);
    EXPECT_TRUE(back.errors.empty());

    // Two folders, or a catalog that is not in the list: refused, said,
    // nothing converted.
    for (const std::vector<std::string>& names :
         {std::vector<std::string>{"menu/a.qx", "other/d.qx"},
          std::vector<std::string>{"menu/b.qx", "menu/notes.txt"}}) {
        save(t.path("menu/notes.txt"), bytes(10, 'n'));
        auto before = snapshot(t.path("menu"));
        const trun refused = run(menu("convert", names));
        ASSERT_EQ(refused.errors.size(), 1u) << names[1];
        EXPECT_EQ(refused.errors[0].rfind("Nothing converted: ", 0), 0u) << refused.errors[0];
        EXPECT_NE(refused.errors[0].find(files::baseof(names[1])), std::string::npos)
            << refused.errors[0];
        EXPECT_EQ(snapshot(t.path("menu")), before);
        EXPECT_EQ(load(t.path("other/d.qx")), old);
        EXPECT_TRUE(refused.infos.empty());
    }
}
#endif

// After any change of the list the selection stays on the same names, or
// where they all left, on the entry that took the place of the first: the
// next one, or at the end the one before. The folder's watch reading the
// list again later leaves it there.
TEST_F(maindialog, TheSelectionStaysWhereThePersonLeftIt) {
    for (int i = 0; i < 40; ++i)
        save(t.path("c" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".qx"), old);
    open();
    activate();
    click(m->files, "c20.qx");
    key(Qt::Key_Return);
    settle();
    ASSERT_EQ(load(t.path("c20.qx")), expect12(tree, 0));
    EXPECT_EQ(m->files->GetSelStrings(), (std::vector<std::string>{"c21.qx"}));
    // The watch reads the folder again once a file comes: still there.
    save(t.path("c99.qx"), old);
    EXPECT_TRUE(waitfor([&] { return m->files->GetCount() == 40; }, 20000));
    EXPECT_EQ(m->files->GetSelStrings(), (std::vector<std::string>{"c21.qx"}));

    // Several: the one after the first of them.
    m->files->SetSelStrings({"c21.qx", "c22.qx", "c23.qx"});
    press(idconvert);
    EXPECT_EQ(m->files->GetSelStrings(), (std::vector<std::string>{"c24.qx"}));
    // The last: the one before it.
    m->files->SetSelStrings({"c99.qx"});
    press(idconvert);
    EXPECT_EQ(m->files->GetSelStrings(), (std::vector<std::string>{"c39.qx"}));
    // Names that stay stay selected through F5.
    m->files->SetSelStrings({"c01.qx", "c05.qx"});
    key(Qt::Key_F5);
    EXPECT_EQ(m->files->GetSelStrings(), (std::vector<std::string>{"c01.qx", "c05.qx"}));
    EXPECT_TRUE(dialogs.empty());
}

// Going up, the folder come from is the one selected, as a file manager
// shows it; a conversion then does not enter it, as it would a folder the
// person selected.
TEST_F(maindialog, GoingUpSelectsTheFolderComeFrom) {
    std::filesystem::create_directories(t.path("b/inner"));
    std::filesystem::create_directory(t.path("a"));
    std::filesystem::create_directory(t.path("c"));
    save(t.path("top.qx"), old);
    open(t.path("b/inner"));
    activate();
    key(Qt::Key_D, Qt::AltModifier);
    key(Qt::Key_Backspace);
    EXPECT_EQ(cwd(), t.path("b"));
    EXPECT_EQ(m->directories->GetSelStrings(), (std::vector<std::string>{"inner"}));
    key(Qt::Key_Up, Qt::AltModifier);
    EXPECT_EQ(cwd(), t.dir);
    EXPECT_EQ(m->directories->GetSelStrings(), (std::vector<std::string>{"b"}));
    press(idconvert); // top.qx, selected as the first catalog
    EXPECT_EQ(load(t.path("top.qx")), expect12(tree, 0));
    EXPECT_EQ(cwd(), t.dir);
    activate();
    key(Qt::Key_D, Qt::AltModifier);
    key(Qt::Key_Return); // but Enter goes in
    EXPECT_EQ(cwd(), t.path("b"));
}

// What the status line said, and Undo, belong to the folder they were said
// in: gone in another folder, back with theirs.
TEST_F(maindialog, TheStatusLineAndUndoStayWithTheirFolder) {
    std::filesystem::create_directory(t.path("sub"));
    save(t.path("a.qx"), old);
    open();
    press(idconvert);
    const std::string said = status();
    EXPECT_EQ(said.rfind("Converted a.qx", 0), 0u) << said;
    EXPECT_TRUE(m->IsControlShown(idundo));
    dblclick(m->directories, "sub");
    EXPECT_EQ(status(), "");
    EXPECT_FALSE(m->IsControlShown(idundo));
    dblclick(m->directories, "..");
    EXPECT_EQ(status(), said);
    EXPECT_TRUE(m->IsControlShown(idundo));
    press(idundo);
    EXPECT_EQ(load(t.path("a.qx")), old);
    EXPECT_EQ(status(), "Restored a.qx from a.bak");
}

// A salvaged catalog is not the conversion of its backup: Undo and Restore
// say what would be lost and offer to restore anyway, asking first; no
// word of them names an option of the command-line tool.
TEST_F(maindialog, ASalvagedCatalogIsRestoredAnywayWhenThePersonAgrees) {
    const ttree small = {with(leaf("a"), {leaf("b"), leaf("c")}), leaf("d")};
    bytes bad = write10(small);
    put32(bad, offsets10(small)[1] + 8, 1u << 30);
    save(t.path("bad.qx"), bad);
    open();
    answers = {1}; // Salvage
    press(idconvert);
    ASSERT_EQ(dialogs, (std::vector<std::string>{"SALVAGEDIALOG"}));
    const bytes salvaged = load(t.path("bad.qx"));
    ASSERT_NE(salvaged, bad);
    // Undo: asked, and kept.
    texts.clear();
    answers = {2};
    press(idundo);
    EXPECT_EQ(dialogs.back(), "RESTOREANYWAYDIALOG");
    EXPECT_EQ(load(t.path("bad.qx")), salvaged);
    EXPECT_EQ(status().rfind("bad.qx was not restored: cannot check it against its backup", 0), 0u)
        << status();
    std::string all = status();
    for (const std::string& x : texts)
        all += "\n" + x;
    EXPECT_NE(all.find("Restoring it from bad.bak anyway loses what is in bad.qx now"),
              std::string::npos)
        << all;
    EXPECT_EQ(all.find("--"), std::string::npos) << all;
    // A save while the question is up is never lost: the restore agreed to
    // is refused and the file kept.
    const bytes saved = expect12(randomtree(9, 30), 0);
    press(idconverted);
    owl::setexechook([&](owl::TDialog& d) {
        dialogs.push_back(d.Name);
        if (d.Name == "RESTOREANYWAYDIALOG")
            save(t.path("bad.qx"), saved);
        return 1;
    });
    press(idconvert);
    settle();
    EXPECT_EQ(dialogs.back(), "RESTOREANYWAYDIALOG");
    EXPECT_EQ(load(t.path("bad.qx")), saved);
    EXPECT_NE(status().find("was changed after it was asked about"), std::string::npos) << status();
    save(t.path("bad.qx"), salvaged);
    owl::setexechook([&](owl::TDialog& d) {
        dialogs.push_back(d.Name);
        int a = answers.empty() ? 2 : answers.front();
        if (!answers.empty())
            answers.pop_front();
        return a;
    });
    press(idconverted); // to the 1.0 list and back: read again
    // From the converted list: asked, and restored.
    press(idconverted);
    EXPECT_EQ(entries(m->files), (std::vector<std::string>{"bad.qx"}));
    answers = {1};
    press(idconvert);
    settle();
    EXPECT_EQ(dialogs.back(), "RESTOREANYWAYDIALOG");
    EXPECT_EQ(load(t.path("bad.qx")), bad);
    EXPECT_FALSE(std::filesystem::exists(t.path("bad.bak")));
    EXPECT_TRUE(errors.empty());
}

// Escape just after a conversion may have been meant for its progress
// window: it asks before closing. The close button, or Escape once
// anything else was done, closes at once.
TEST_F(maindialog, EscapeRightAfterAConversionAsksFirst) {
    save(t.path("a.qx"), old);
    save(t.path("b.qx"), old);
    open();
    activate();
    key(Qt::Key_Return);
    settle();
    ASSERT_EQ(load(t.path("a.qx")), expect12(tree, 0));
    // The folder's watch reading the list again is nothing the person did.
    save(t.path("c.qx"), old);
    EXPECT_TRUE(waitfor([&] { return m->files->GetCount() == 2; }, 20000));
    answers = {2}; // Keep open
    key(Qt::Key_Escape);
    EXPECT_EQ(dialogs, (std::vector<std::string>{"CLOSEDIALOG"}));
    ASSERT_NE(app->MainWindow, nullptr);
    key(Qt::Key_Escape); // asked once: now it closes
    EXPECT_TRUE(waitfor([&] { return app->MainWindow == nullptr; }, 20000));
    EXPECT_EQ(dialogs.size(), 1u);
    app.reset();

    open();
    activate();
    key(Qt::Key_Return); // b.qx
    settle();
    ASSERT_EQ(load(t.path("b.qx")), expect12(tree, 0));
    closemain();
    EXPECT_TRUE(waitfor([&] { return app->MainWindow == nullptr; }, 20000));
    EXPECT_EQ(dialogs.size(), 1u) << "the close button is not asked about";
    app.reset();

    // A job whose end a box said (a batch's summary, answered): Escape
    // after it is meant for the dialog.
    save(t.path("a.qx"), old);
    save(t.path("b.qx"), old);
    std::filesystem::remove(t.path("a.bak"));
    std::filesystem::remove(t.path("b.bak"));
    open();
    activate();
    m->files->SetSelStrings({"a.qx", "b.qx"});
    press(idconvert);
    ASSERT_EQ(infos.size(), 1u);
    activate();
    key(Qt::Key_Escape);
    EXPECT_TRUE(waitfor([&] { return app->MainWindow == nullptr; }, 20000));
    EXPECT_EQ(dialogs.size(), 1u) << "not asked";
}

// The question whether to stop and close goes away when the work it would
// stop ends behind it: the window stays, with what the work did said.
TEST_F(maindialog, TheStopQuestionGoesWhenTheWorkEnds) {
    save(t.path("a.qx"), old);
    open();
    thold hold;
    hold.at(files::op::sync, 1);
    start(idconvert);
    ASSERT_TRUE(waitfor([&] { return hold.reached.load(); }, 20000));
    bool gone = false;
    owl::setexechook([&](owl::TDialog& d) {
        dialogs.push_back(d.Name);
        hold.released = true; // the conversion ends while it is asked
        gone = waitfor([&] { return !m->running(); }, 20000);
        return -1; // left for the dialog to end
    });
    closemain();
    settle();
    EXPECT_TRUE(gone);
    EXPECT_EQ(dialogs, (std::vector<std::string>{"STOPDIALOG"}));
    ASSERT_NE(app->MainWindow, nullptr) << "Stop was never pressed: the window stays";
    EXPECT_EQ(load(t.path("a.qx")), expect12(tree, 0));
    EXPECT_EQ(status().rfind("Converted a.qx", 0), 0u) << status();
}

// A job that runs its time shows its progress window while it runs: with a
// caption that says what it does, centred over the main window. (One over
// sooner shows none: DoubleClickConvertsLikeSelectAndConvert.)
TEST_F(maindialog, TheProgressWindowOfAJobThatRunsHasACaptionOverTheMainWindow) {
    const tshowafter now(0);
    save(t.path("big.qx"), bigcatalog());
    open();
    click(m->files, "big.qx");
    thold hold;
    hold.at(files::op::writeat, 3);
    start(idconvert);
    owl::TDialog* p = progressdialog();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(title(p), "Converting big.qx");
#ifdef _WIN32
    const probe::trect w = probe::frame(p), o = probe::frame(m);
    const int dx = w.cx() - o.cx(), dy = w.cy() - o.cy();
#else
    const QPoint off = win(p)->frameGeometry().center() - win(m)->frameGeometry().center();
    const int dx = off.x(), dy = off.y();
    EXPECT_TRUE(win(p)->windowFlags() & Qt::WindowTitleHint) << "it has a title bar";
#endif
    EXPECT_LE(std::abs(dx), 4) << dx << "," << dy;
    EXPECT_LE(std::abs(dy), 4) << dx << "," << dy;
    hold.released = true;
    settle();
    EXPECT_EQ(load(t.path("big.bak")), bigcatalog());
    EXPECT_TRUE(errors.empty());
}

// A salvage that cut many links says how many and the first few; the whole
// list is there on request (the box's details).
TEST_F(maindialog, ASalvageSaysTheFirstCutsAndKeepsTheRestForTheAsking) {
    ttree groups;
    for (int i = 0; i < 5; ++i)
        groups.push_back(with(leaf("a" + std::to_string(i)), {leaf("b"), leaf("c")}));
    bytes bad = write10(groups);
    const std::vector<uint32_t> at = offsets10(groups);
    for (int i = 0; i < 5; ++i)
        put32(bad, at[size_t(3 * i + 1)] + 8, 1u << 30); // each b's sister, past the end
    save(t.path("bad.qx"), bad);
    open();
    answers = {1}; // Salvage
    press(idconvert);
    ASSERT_EQ(infos.size(), 1u);
    const std::string& box = infos[0];
    const size_t split = box.find("\n\n");
    ASSERT_NE(split, std::string::npos) << box;
    const std::string shown = box.substr(0, split), details = box.substr(split + 2);
    EXPECT_EQ(shown.rfind("Salvaged bad.qx: 10 entries kept, 5 links or names cut\n", 0), 0u)
        << shown;
    const auto lines = [](const std::string& s, const std::string& w) {
        size_t n = 0;
        for (size_t p = s.find(w); p != std::string::npos; p = s.find(w, p + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(lines(shown, "at offset "), 3u) << shown;
    EXPECT_NE(shown.find("\n... and 2 more"), std::string::npos) << shown;
    EXPECT_EQ(lines(details, "at offset "), 5u) << details;
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(details.find("at offset " + std::to_string(at[size_t(3 * i + 1)])),
                  std::string::npos)
            << details;
}

#ifndef _WIN32 // symbolic links
// A folder reached through a symbolic link (~/catalogs ->
// /srv/share/catalogs) is listed with the folders, and Enter on it goes
// there and lists its catalogs, which convert there. A link to a file or to
// nothing is no folder, and a link to a catalog is not offered: its
// conversion would refuse it (the file converted in place is the one that
// has the name).
struct linkedfolders : maindialog {};

TEST_F(linkedfolders, EnterOnALinkToAFolderGoesThereAndListsItsCatalogs) {
    namespace fs = std::filesystem;
    fs::create_directories(t.path("srv/share/catalogs"));
    save(t.path("srv/share/catalogs/shared.qx"), old);
    fs::create_directory(t.path("home"));
    save(t.path("home/own.qx"), old);
    fs::create_directory_symlink(t.path("srv/share/catalogs"), t.path("home/catalogs"));
    fs::create_symlink("nowhere", t.path("home/broken"));
    fs::create_symlink("own.qx", t.path("home/tofile"));
    fs::create_symlink("catalogs/shared.qx", t.path("home/linked.qx"));
    tcwd home(t.path("home"));
    open();
    EXPECT_EQ(entries(m->files), (std::vector<std::string>{"own.qx"}));
    EXPECT_EQ(entries(m->directories), (std::vector<std::string>{".", "..", "catalogs"}));

    activate();
    key(Qt::Key_D, Qt::AltModifier);
    key(Qt::Key_End); // "catalogs"
    key(Qt::Key_Return);
    EXPECT_EQ(cwd(), fs::canonical(t.path("srv/share/catalogs")).string());
    EXPECT_EQ(label(), labelof(t.path("home")) + "/catalogs") << "the way the person came";
    EXPECT_EQ(entries(m->files), (std::vector<std::string>{"shared.qx"}));

    key(Qt::Key_F, Qt::AltModifier);
    key(Qt::Key_Home);
    key(Qt::Key_Return);
    settle();
    EXPECT_EQ(load(t.path("srv/share/catalogs/shared.qx")), expect12(tree, 0));
    EXPECT_EQ(load(t.path("srv/share/catalogs/shared.bak")), old);
    EXPECT_EQ(load(t.path("home/own.qx")), old);
    EXPECT_TRUE(dialogs.empty());
    EXPECT_TRUE(errors.empty());
}
#endif

// The counts the dialog shows are grouped as the user's locale groups
// numbers: 1.500 entries for a German user, 1,500 for an English one. Each
// in a process of its own, run with its locale (QX_NUMBERS says which);
// under Wine, whose user's locale is that of the environment it starts in,
// those are tests of their own (tests/CMakeLists.txt), and this one, run
// as it is, shows what the user's locale gives.
TEST_F(maindialog, CountsAreGroupedAsTheUsersLocaleGroupsThem) {
    const char* mode = std::getenv("QX_NUMBERS");
#ifndef _WIN32
    if (!mode) {
        const char* self = "maindialog.CountsAreGroupedAsTheUsersLocaleGroupsThem";
        const std::string locales = madelocales("de_DE"), english = madelocales("en_US");
        ASSERT_FALSE(locales.empty() || english.empty())
            << "localedef cannot make de_DE.UTF-8 and en_US.UTF-8 (package locales)";
        const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::pair<const char*, std::string> rows[] = {
            {"de", germanvars(locales)},
            {"en", "LANGUAGE=en LC_ALL=en_US.UTF-8 LOCPATH='" + locales + "' "}};
        for (const auto& [who, vars] : rows) {
            const tcommandresult r =
                runin("/", std::string("env -u GTEST_OUTPUT -u GTEST_TOTAL_SHARDS -u "
                                       "GTEST_SHARD_INDEX QX_NUMBERS=") +
                               who + " " + vars + "'" + exe + "' --gtest_filter=" + self);
            EXPECT_EQ(r.status, 0) << who << ": " << r.out << r.err;
            EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos)
                << who << ": " << r.out << r.err;
        }
        return;
    }
#endif
    save(t.path("a.qx"), write10(randomtree(5, 1500)));
    open();
    click(m->files, "a.qx");
    press(105);
    const std::string want =
        !mode ? "Converted a.qx: " + i18n::grouped(1500) + " entries; the 1.0 file is kept as a.bak"
        : std::string(mode) == "de"
            ? "a.qx umgewandelt: 1.500 Einträge; die 1.0-Datei bleibt als a.bak erhalten"
            : "Converted a.qx: 1,500 entries; the 1.0 file is kept as a.bak";
    EXPECT_EQ(status(), want);
}

#ifndef _WIN32 // links
// A folder reached through a link shows the path the person took, and up
// from there goes back to where the link is, as in a file manager; the
// list follows the folder all the same.
TEST_F(maindialog, UpFromAFolderReachedThroughALinkGoesBackTheWayItCame) {
    std::filesystem::create_directories(t.path("srv/share/catalogs"));
    std::filesystem::create_directory(t.path("home"));
    std::filesystem::create_directory_symlink("../srv/share/catalogs", t.path("home/catalogs"));
    save(t.path("srv/share/catalogs/a.qx"), old);
    open(t.path("home"));
    dblclick(m->directories, "catalogs");
    const std::string way = labelof(t.path("home")) + "/catalogs";
    EXPECT_EQ(label(), way);
    EXPECT_EQ(entries(m->files), (std::vector<std::string>{"a.qx"}));
    save(t.path("srv/share/catalogs/b.qx"), old);
    EXPECT_TRUE(waitfor([&] { return m->files->GetCount() == 2; }, 20000));
    EXPECT_EQ(label(), way) << "the list read again keeps the way";
    dblclick(m->directories, "..");
    EXPECT_EQ(cwd(), t.path("home"));
    EXPECT_EQ(m->directories->GetSelStrings(), (std::vector<std::string>{"catalogs"}));
    EXPECT_TRUE(errors.empty());
}
#endif

// The summary of a batch offers its report, written where the person
// chooses: every catalog once, with the SHA-256s of the files as they are.
// Undo restores a catalog only while its backup is still the file the
// conversion read: a backup changed since is refused, though the 1.2
// catalog is still its conversion.
TEST_F(maindialog, ABatchIsSavedAsAReportAndUndoneAsItRecordsIt) {
    for (const char* n : {"a.qx", "b.qx", "c.qx"})
        save(t.path(n), old);
    save(t.path("c.bak"), bytes{'x'});
    answers = {idskip};
    offer = true;
    std::string title, suggested;
    const std::string report = t.path("run.jsonl");
    save(report, bytes{'o', 'l', 'd'}); // chosen in the box, which asked to replace it
    // A file of the person's own by the name the report could be written
    // under first: left as it is.
    save(report + ".new", bytes{'m', 'i', 'n', 'e'});
    owl::setsavehook([&](const std::string& heading, const std::string& s) {
        title = heading;
        suggested = s;
        return report;
    });
    open();
    activate();
    click(m->files, "a.qx");
    key(Qt::Key_A, Qt::ControlModifier);
    press(idconvert);
    ASSERT_EQ(offered, std::vector<std::string>{"Save &report..."});
    EXPECT_EQ(title, "Save report");
    EXPECT_EQ(suggested.rfind(t.path("qx10to12-"), 0), 0u) << suggested;
    EXPECT_EQ(suggested.substr(suggested.size() - 6), ".jsonl") << suggested;
    EXPECT_NE(status().find("run.jsonl"), std::string::npos) << status();

    const auto log = convert::runlog::read(report);
    ASSERT_TRUE(log) << log.error().text();
    EXPECT_EQ(load(report + ".new"), (bytes{'m', 'i', 'n', 'e'}));
    EXPECT_FALSE(std::filesystem::exists(report + ".new.2"));
    EXPECT_EQ(log->head.program, "qx10to12");
    ASSERT_TRUE(log->end);
    EXPECT_EQ(log->end->status, 1) << "one skipped";
    ASSERT_EQ(log->files.size(), 3u);
    const convert::tdigest was = convert::sha256(std::string(old.begin(), old.end()));
    for (const convert::runlog::tfile& f : log->files) {
        SCOPED_TRACE(f.path);
        if (f.path == t.path("c.qx")) {
            EXPECT_EQ(f.what, convert::fate::skipped);
            EXPECT_FALSE(f.after);
            continue;
        }
        EXPECT_EQ(f.what, convert::fate::converted);
        const bytes now = load(f.path);
        ASSERT_TRUE(f.before && f.after);
        EXPECT_EQ(*f.before, was);
        EXPECT_EQ(*f.after, convert::sha256(std::string(now.begin(), now.end())));
        EXPECT_EQ(f.backup, convert::bakname(f.path));
        EXPECT_EQ(f.size, old.size());
    }

#ifdef QXTOOL
    // qxtool reads the dialog's record as its own.
    const tcommandresult v =
        runin(t.dir, std::string(QXTOOL) + " verify --log " + quoted(report) + " -q");
    EXPECT_EQ(v.status, 0) << v.out << v.err;
#endif

    // b's backup with a byte more at its end: its conversion is still
    // b.qx, but it is not the file the conversion read.
    bytes longer = old;
    longer.push_back(0);
    save(t.path("b.bak"), longer);
    press(idundo);
    EXPECT_EQ(load(t.path("a.qx")), old);
    EXPECT_FALSE(std::filesystem::exists(t.path("a.bak")));
    EXPECT_EQ(load(t.path("b.qx")), expect12(tree, 0));
    EXPECT_EQ(load(t.path("b.bak")), longer);
    EXPECT_NE(status().find("b.qx was not restored: "), std::string::npos) << status();
}
