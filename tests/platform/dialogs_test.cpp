#include "platform/dialogs/dialogs.h"
#include "platform/dialogs/template.h"
#include "resources/resources.h"
#include "support/locale.h"
#include "support/locale_win32.h"
#include "support/probe.h"
#ifdef _WIN32
#include "translations/table.h"
#endif

// Most of these tests look at the Qt widgets themselves (their texts, focus
// chain, geometry and fonts); the Windows build runs those that see the
// framework through its own interface and the probe alone.
#ifndef _WIN32
#include <QAccessible>
#include <QApplication>
#include <QFontMetricsF>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QTest>
#include <QTimer>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

using namespace owl;
using testcat::german;
using testcat::ingerman;
using testcat::tcommandresult;
#ifndef _WIN32
using testcat::germanlocales;
#endif

namespace {

#ifndef _WIN32
// Holds only for this Qt build, where HWindow carries a QWidget pointer. The window must have been
// created first, as the cast checks nothing.
QWidget* win(TWindowsObject* w) {
    return static_cast<QWidget*>(w->HWindow);
}
// Finds a control by its object name, so id 105 is looked up as "id105". The result is null when
// no child has that name or when the child is not a T; callers that can meet either case assert on
// it.
template <class T = QWidget> T* ctl(TWindowsObject* d, int id) {
    return win(d)->findChild<T*>(QStringLiteral("id%1").arg(id));
}
#endif

// Test fixture: gtest makes a new one for each test, so neither the application object nor the
// list of errors carries over from one test to the next.
struct framework : ::testing::Test {
    TApplication app{"Test application", nullptr, nullptr, "", SW_SHOWNORMAL, programresources()};
    std::vector<std::string> errors;
    void SetUp() override {
        // The hook holds a pointer to this fixture, so TearDown has to take it away before the
        // fixture is destroyed. Caption and text are joined with a bar, which lets a test split
        // them again at the first one.
        seterrorhook([this](const std::string& caption, const std::string& text) {
            errors.push_back(caption + "|" + text);
        });
    }
    void TearDown() override {
        // Exec hooks set by the tests capture their locals by reference, and those are gone by
        // now; a hook left in place would be called with dangling references by a later dialog.
        setexechook(nullptr);
        seterrorhook(nullptr);
    }
};

// A dialog that records what reaches its handlers and when it is freed.
struct trecdialog : TDialog {
    // Message number and a copy of the whole message, in order of arrival. The copy matters
    // because the handler only gets a reference to the message.
    std::vector<std::pair<uint16_t, TMessage>> got;
    // Optional, set by the test after construction. The flag pointed to must outlive the dialog,
    // since the destructor writes through it.
    bool* freed = nullptr;
    TListBox* list;
    trecdialog(TWindowsObject* parent, const char* name) : TDialog(parent, name) {
        // Ties the object to control 101 of the template, the catalog list in MAINDIALOG.
        list = new TListBox(this, 101);
        // Responses are keyed by ID_FIRST plus the control id, and the message arrives under that
        // same number: the tests below expect 0x8065 for control 101 and 0x8069 for control 105.
        // Other controls get no handler on purpose, so their clicks must leave the record empty.
        respond(ID_FIRST + 101, &trecdialog::onlist);
        respond(ID_FIRST + 105, &trecdialog::onbutton);
    }
    // The only way for a test to learn that ExecDialog has deleted the dialog, as the pointer
    // itself may not be touched afterwards.
    ~trecdialog() override {
        if (freed)
            *freed = true;
    }
    void onlist(TMessage& m) { got.push_back({m.Message, m}); }
    void onbutton(TMessage& m) { got.push_back({m.Message, m}); }
};

} // namespace

#ifndef _WIN32
// Makes each named template into a window and compares title, window buttons and controls with the
// template's own data.
TEST_F(framework, EveryTemplateRendersWithItsControls) {
    // Kept in alphabetical order, because the loop expects the resource ids to count up from 1 in
    // this order. A new name has to go in at its sorted place.
    const char* names[] = {"ABOUTDIALOG", "BAKEXISTSDIALOG",      "CONVERTINGDIALOG",
                           "MAINDIALOG",  "NOFILESELECTEDDIALOG", "SALVAGEDIALOG",
                           "STOPDIALOG"};
    int resid = 1;
    for (const char* name : names) {
        const dlgtemplate* t = programresources().findtemplate(name);
        ASSERT_NE(t, nullptr) << name;
        EXPECT_EQ(t->resid, resid++) << "ids follow the alphabetical order of the names";
        TWindowsObject* d = app.MakeWindow(new TDialog(nullptr, name));
        ASSERT_NE(d, nullptr) << name;
        QWidget* w = win(d);
        EXPECT_EQ(w->objectName(), QString::fromLatin1(name));
        // WS_CAPTION is made of two bits, the border and the dialog frame. Both must be set, so
        // the masked value is compared with the whole constant; a plain test for nonzero would
        // take a dialog with only a border for one with a title.
        if ((t->style & WS_CAPTION) == WS_CAPTION) {
            EXPECT_EQ(w->windowTitle(), QString::fromUtf8(t->caption));
            EXPECT_TRUE(w->windowFlags() & Qt::WindowCloseButtonHint);
            EXPECT_FALSE(w->windowFlags() & Qt::WindowMinimizeButtonHint);
            EXPECT_FALSE(w->windowFlags() & Qt::WindowMaximizeButtonHint);
        } else {
            EXPECT_TRUE(w->windowFlags() & Qt::FramelessWindowHint) << name;
            EXPECT_TRUE(w->isVisible()) << "visible at creation";
        }
        // Controls with id -1 cannot be told apart by id, so they are named static0, static1 and
        // so on in template order. The counter moves on only for those.
        int statics = 0;
        for (int i = 0; i < t->ncontrols; ++i) {
            const dlgcontrol& c = t->controls[i];
            QWidget* cw = c.id == -1
                              ? w->findChild<QWidget*>(QStringLiteral("static%1").arg(statics++))
                              : ctl(d, c.id);
            ASSERT_NE(cw, nullptr) << name << " control " << c.id;
            // The widget's class decides which properties are compared. A control that is none of
            // these three, such as a frame, is only required to exist.
            if (auto* b = qobject_cast<QPushButton*>(cw)) {
                EXPECT_EQ(b->text(), QString::fromUtf8(c.text));
                // The low four bits of the style hold the kind of button, the bits above them
                // unrelated flags, so the flags are masked off before comparing.
                EXPECT_EQ(b->isDefault(), (c.style & 0xF) == BS_DEFPUSHBUTTON) << c.text;
            } else if (auto* l = qobject_cast<QLabel*>(cw)) {
                EXPECT_EQ(l->text(), QString::fromUtf8(c.text));
            } else if (auto* lb = qobject_cast<QListWidget*>(cw)) {
                EXPECT_TRUE(lb->isSortingEnabled());
                EXPECT_EQ(lb->focusPolicy(), Qt::StrongFocus) << "list boxes are tab stops";
            }
        }
        delete d;
    }
    EXPECT_TRUE(errors.empty());
}

// Walks the focus chain once round, measures each control against the template, and then makes the
// dialog again in a larger font.
TEST_F(framework, MainDialogTabOrderAndProportions) {
    TWindowsObject* d = app.MakeWindow(new TDialog(nullptr, "MAINDIALOG"));
    ASSERT_NE(d, nullptr);
    QWidget* w = win(d);
    // Tab stops in the template's tab order, down the catalog list's column
    // and then the buttons', and nothing else in the chain.
    std::vector<QString> chain;
    // The walk begins at the list, the first tab stop, and takes six steps.
    QWidget* f = ctl(d, 101);
    for (int i = 0; i < 6; ++i) {
        chain.push_back(f->objectName());
        // Qt's focus chain also holds widgets that Tab passes over, such as labels and frames.
        // They are skipped by their focus policy, so only real tab stops are recorded.
        do
            f = f->nextInFocusChain();
        while (f->focusPolicy() != Qt::StrongFocus && f->focusPolicy() != Qt::TabFocus);
    }
    EXPECT_EQ(chain, (std::vector<QString>{"id101", "id105", "id106", "id102", "id108", "id111"}));
    // After six steps the walk is back where it began, which proves that the chain has exactly
    // these six stops and no seventh.
    EXPECT_EQ(f->objectName(), "id101");
    // Geometry keeps the template's proportions, control by control.
    const dlgtemplate* t = programresources().findtemplate("MAINDIALOG");
    // Pixels per template unit, taken across and down separately because dialog units are not
    // square. The double conversion keeps the division from being cut to a whole number.
    const double sx = double(w->width()) / t->w, sy = double(w->height()) / t->h;
    for (int i = 0; i < t->ncontrols; ++i) {
        const dlgcontrol& c = t->controls[i];
        if (c.id == -1)
            continue;
        const QRect r = ctl(d, c.id)->geometry();
        // Dividing by the scale brings pixels back to template units. One unit of slack covers
        // rounding: at 2 pixels a unit, a control at unit 10 should sit at pixel 20, and anything
        // from 18 to 22 passes.
        EXPECT_NEAR(r.x() / sx, c.x, 1) << c.id;
        EXPECT_NEAR(r.y() / sy, c.y, 1) << c.id;
        EXPECT_NEAR(r.width() / sx, c.w, 1) << c.id;
        EXPECT_NEAR(r.height() / sy, c.h, 1) << c.id;
    }
    // Read before the dialog is deleted, to compare with the larger one below.
    const int width = w->width();
    delete d;
    // At twice the font size the dialog grows with it.
    QFont big = QApplication::font();
    // The font belongs to the whole application and outlives this test, so the old one is kept and
    // put back at the end.
    QFont saved = big;
    big.setPointSizeF(big.pointSizeF() * 2);
    QApplication::setFont(big);
    d = app.MakeWindow(new TDialog(nullptr, "MAINDIALOG"));
    // Text widths do not grow exactly in step with the point size, so any ratio from 1.75 to 2.25
    // is accepted.
    EXPECT_NEAR(double(win(d)->width()) / width, 2.0, 0.25);
    delete d;
    QApplication::setFont(saved);
}

#endif

// Each row runs a dialog modally, presses one button through the hook and expects that button's id
// as the result.
TEST_F(framework, ExecDialogEndsWithTheButtonPressed) {
    struct row {
        const char* name;
        int press;
        int result;
    } rows[] = {{"NOFILESELECTEDDIALOG", 1, 1},
                {"BAKEXISTSDIALOG", 1, 1},
                {"BAKEXISTSDIALOG", 2, 2},
                {"ABOUTDIALOG", 1, 1},
                {"ABOUTDIALOG", 2, 2} /* Escape */};
    for (const row& r : rows) {
        bool freed = false;
        std::string seen;
        // Called while the dialog runs; the id it returns is the button pressed for the user. It
        // refers to this pass's locals, and the next pass puts a new hook in its place before
        // running anything.
        setexechook([&](TDialog& d) {
            seen = d.Name;
            EXPECT_TRUE(probe::visible(&d));
            return r.press;
        });
        // ExecDialog takes the dialog over and deletes it, so d is not used again after the call
        // and there is no delete here.
        auto* d = new trecdialog(nullptr, r.name);
        d->freed = &freed;
        EXPECT_EQ(app.ExecDialog(d), r.result) << r.name << " " << r.press;
        EXPECT_EQ(seen, r.name);
        EXPECT_TRUE(freed);
    }
}

// Three ways for a modal dialog to end without a button: its close box, a Status set beforehand,
// and a template that does not exist. In each the dialog must still be freed.
TEST_F(framework, ExecDialogCloseButtonRefusalAndMissingTemplate) {
    bool freed = false;
    setexechook([](TDialog& d) {
        probe::closebox(&d);
        // With -1 the hook presses no button, so the result comes from the close box alone. It is
        // 2, the same as Cancel or Escape gives.
        return -1;
    });
    auto* d = new trecdialog(nullptr, "ABOUTDIALOG");
    d->freed = &freed;
    EXPECT_EQ(app.ExecDialog(d), 2);
    EXPECT_TRUE(freed);

    freed = false;
    d = new trecdialog(nullptr, "ABOUTDIALOG");
    d->freed = &freed;
    // Marks the dialog as refused before it is run; the caller then gets 2, as for a cancelled
    // one.
    d->Status = -1;
    EXPECT_EQ(app.ExecDialog(d), 2);
    EXPECT_TRUE(freed);

    freed = false;
    d = new trecdialog(nullptr, "NOSUCHDIALOG");
    d->freed = &freed;
    // Failure is told apart from any button by its sign: button ids are positive, a missing
    // template gives a negative result.
    EXPECT_LT(app.ExecDialog(d), 0);
    EXPECT_TRUE(freed);
    // Exactly one report for one failure. Its caption is the application's name, and its text
    // names the template that was not found.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].substr(0, errors[0].find('|')), "Test application");
    EXPECT_NE(errors[0].find("NOSUCHDIALOG"), std::string::npos);
    // The modeless way reports the same failure through the same hook but returns null, which
    // brings the count of errors to two.
    EXPECT_EQ(app.MakeWindow(new TDialog(nullptr, "NOSUCHDIALOG")), nullptr);
    EXPECT_EQ(errors.size(), 2u);
}

// Clicks and selections must arrive as messages that carry the control's id in WParam and the
// notification code in the high half of LParam.
TEST_F(framework, NotificationsReachTheRegisteredHandlers) {
    auto* d = static_cast<trecdialog*>(app.MakeWindow(new trecdialog(nullptr, "MAINDIALOG")));
    ASSERT_NE(d, nullptr);
    d->Show(SW_SHOW);
    d->list->AddString("one");
    d->list->AddString("two");
    probe::click(d, 105);
    probe::click(d, 106); // no response registered: nothing happens
    // A double click first selects the entry and then reports itself, so at least two more
    // messages follow the button's one. Index 1 is "two", which sorts after "one".
    probe::dblclick(d, 101, 1);
    ASSERT_GE(d->got.size(), 3u);
    EXPECT_EQ(d->got[0].first, 0x8069);
    EXPECT_EQ(d->got[0].second.WParam, 105);
    EXPECT_EQ(d->got[0].second.LPHi(), BN_CLICKED);
    EXPECT_EQ(d->got[1].first, 0x8065);
    EXPECT_EQ(d->got[1].second.WParam, 101);
    EXPECT_EQ(d->got[1].second.LPHi(), LBN_SELCHANGE);
    // Looks at the last message and not at the third, since further list notifications may come
    // between the selection and the double click.
    EXPECT_EQ(d->got.back().second.LPHi(), LBN_DBLCLK);
    EXPECT_EQ(d->list->GetSelIndex(), 1);
    delete d;
}

#ifndef _WIN32
// Keys that press buttons: Enter the default one, Alt and a letter the one
// with that access key.
TEST_F(framework, KeyboardPressesDefaultAndAccessKeyButtons) {
    auto* d = static_cast<trecdialog*>(app.MakeWindow(new trecdialog(nullptr, "MAINDIALOG")));
    d->Show(SW_SHOW);
    QWidget* w = win(d);
    QApplication::setActiveWindow(w);
    // Key events go to the active window, and activation is asynchronous, so the test waits for it
    // before typing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    ctl(d, 105)->setFocus();
    QTest::keyClick(w, Qt::Key_Return);
    ASSERT_EQ(d->got.size(), 1u);
    EXPECT_EQ(d->got[0].first, 0x8069);
    // Moves the focus off button 105, so that the second message can only come from its access key
    // and not from the focus.
    ctl(d, 108)->setFocus();
    QTest::keyClick(w, Qt::Key_C, Qt::AltModifier);
    // An access key presses its button visibly: the click follows shortly.
    for (int i = 0; i < 100 && d->got.size() < 2; ++i)
        QTest::qWait(10);
    // Exactly two: the wait above ends early once the second click is there, and a press counted
    // twice would show here.
    ASSERT_EQ(d->got.size(), 2u);
    EXPECT_EQ(d->got[1].first, 0x8069);
    delete d;
}

// A button given a new text shows it, is called by it, and takes its new
// access key, no longer the old one; a control without a text, or none, is
// left alone.
TEST_F(framework, AControlGivenANewText) {
    auto* d = static_cast<trecdialog*>(app.MakeWindow(new trecdialog(nullptr, "MAINDIALOG")));
    ASSERT_NE(d, nullptr);
    d->Show(SW_SHOW);
    QWidget* w = win(d);
    QApplication::setActiveWindow(w);
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    auto* b = ctl<QPushButton>(d, 105);
    d->SetControlText(105, "&Restore");
    EXPECT_EQ(b->text(), "&Restore");
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(b);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Name), "Restore");
    ctl(d, 108)->setFocus();
    // An access key presses its button down at once, as the key goes in
    // (the click follows when it comes up): no waiting shows that a key
    // pressed nothing.
    QTest::keyClick(w, Qt::Key_C, Qt::AltModifier);
    EXPECT_FALSE(b->isDown()) << "the old access key is gone";
    EXPECT_TRUE(d->got.empty()) << "the old access key is gone";
    QTest::keyClick(w, Qt::Key_R, Qt::AltModifier);
    EXPECT_TRUE(b->isDown()) << "the new access key presses it";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d->got.empty(); }, 5000));
    ASSERT_EQ(d->got.size(), 1u);
    EXPECT_EQ(d->got[0].first, 0x8069);
    d->SetControlText(103, "ignored: a frame has no text");
    d->SetControlText(999, "no such control");
    delete d;
    EXPECT_TRUE(errors.empty());
}
#else
// The same over Win32, the keys taken by the dialog's own keyboard.
TEST_F(framework, KeyboardPressesDefaultAndAccessKeyButtons) {
    auto* d = static_cast<trecdialog*>(app.MakeWindow(new trecdialog(nullptr, "MAINDIALOG")));
    d->Show(SW_SHOW);
    probe::activate(d);
    d->FocusControl(105);
    probe::key(0x0D); // Enter
    ASSERT_EQ(d->got.size(), 1u);
    EXPECT_EQ(d->got[0].first, 0x8069);
    d->FocusControl(108);
    probe::key('C', probe::alt);
    probe::waitfor([&] { return d->got.size() >= 2; }, 1000);
    ASSERT_EQ(d->got.size(), 2u);
    EXPECT_EQ(d->got[1].first, 0x8069);
    delete d;
}

TEST_F(framework, AControlGivenANewText) {
    auto* d = static_cast<trecdialog*>(app.MakeWindow(new trecdialog(nullptr, "MAINDIALOG")));
    ASSERT_NE(d, nullptr);
    d->Show(SW_SHOW);
    probe::activate(d);
    d->SetControlText(105, "&Restore");
    EXPECT_EQ(probe::controltext(d, 105), "&Restore");
    EXPECT_EQ(probe::accname(d, 105), "Restore");
    d->FocusControl(108);
    probe::key('C', probe::alt);
    probe::settle(); // every message the key made handled
    EXPECT_TRUE(d->got.empty()) << "the old access key is gone";
    probe::key('R', probe::alt);
    probe::waitfor([&] { return !d->got.empty(); }, 1000);
    ASSERT_EQ(d->got.size(), 1u);
    EXPECT_EQ(d->got[0].first, 0x8069);
    d->SetControlText(103, "ignored: a frame has no text");
    d->SetControlText(999, "no such control");
    delete d;
    EXPECT_TRUE(errors.empty());
}
#endif

TEST_F(framework, ListBoxEntriesAreBytesSortedWithoutRegardToCase) {
    auto* d = static_cast<trecdialog*>(app.MakeWindow(new trecdialog(nullptr, "MAINDIALOG")));
    TListBox* l = d->list;
    char buf[16] = "untouched";
    EXPECT_EQ(l->GetSelString(buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "untouched");
    const std::string odd = "bz\xff\xfe.QX";
    for (const char* s : {"delta.qx", "Charlie.QX", "alpha.qx", "Bravo.qx"})
        l->AddString(s);
    l->AddString(odd);
    std::vector<std::string> shown;
    for (int i = 0; i < l->GetCount(); ++i)
        shown.push_back(l->GetString(i));
    EXPECT_EQ(shown,
              (std::vector<std::string>{"alpha.qx", "Bravo.qx", odd, "Charlie.QX", "delta.qx"}));
    l->SetSelIndex(2);
    std::string got;
    EXPECT_EQ(l->GetSelString(got), int(odd.size()));
    EXPECT_EQ(got, odd);
    EXPECT_EQ(l->GetSelString(buf, 4), 3);
    EXPECT_EQ(std::string(buf), odd.substr(0, 3));
    l->ClearList();
    EXPECT_EQ(l->GetCount(), 0);
    EXPECT_EQ(l->GetSelString(got), -1);
    delete d;
}

#ifndef _WIN32
// Every static text of every template fits its place, its frame and its
// dialog, whole, and every button's text its button: at the default font,
// and (through the test's other runs) at 144 DPI and at scale factors 1.5
// and 2.
TEST_F(framework, EveryTextFitsItsFrameAndItsDialog) {
    const dlgresources& res = programresources();
    int checked = 0;
    for (int n = 0; n < res.ntemplates; ++n) {
        const dlgtemplate* t = &res.templates[n];
        TWindowsObject* d = app.MakeWindow(new TDialog(nullptr, t->name));
        ASSERT_NE(d, nullptr) << t->name;
        QWidget* w = win(d);
        auto inside = [](const QRect& r, const dlgcontrol& c) {
            return [&r, &c](const dlgcontrol& f) {
                return std::string(f.cls) == "BorShade" && f.x <= c.x && f.y <= c.y &&
                       f.x + f.w >= c.x + c.w && f.y + f.h >= c.y + c.h && r.isValid();
            };
        };
        int statics = 0;
        for (int i = 0; i < t->ncontrols; ++i) {
            const dlgcontrol& c = t->controls[i];
            const std::string cls = c.cls;
            // As the dialog shows it: in the user's language.
            const QString shown = QCoreApplication::translate(t->name, c.text);
            const QString text = QString(shown).remove(QRegularExpression("&(?!&)"));
            if (cls == "STATIC") {
                auto* l =
                    w->findChild<QLabel*>(c.id == -1 ? QStringLiteral("static%1").arg(statics++)
                                                     : QStringLiteral("id%1").arg(c.id));
                ASSERT_NE(l, nullptr);
                EXPECT_EQ(l->text(), shown);
                const QFontMetricsF fm(l->font());
                const QRect r = l->geometry();
                const double need = fm.horizontalAdvance(text);
                const QRect room = l->contentsRect();
                SCOPED_TRACE(std::string(t->name) + ": " + c.text);
                EXPECT_LE(need, room.width());
                EXPECT_LE(fm.height(), room.height());
                EXPECT_TRUE(w->rect().contains(r)) << "in the dialog";
                // The text as drawn: from the label's left, or centred.
                const bool centred = l->alignment() & Qt::AlignHCenter;
                const double left = r.x() + (centred ? (r.width() - need) / 2 : 0);
                for (int f = 0; f < t->ncontrols; ++f) {
                    const dlgcontrol& fc = t->controls[f];
                    if (!inside(r, c)(fc))
                        continue;
                    auto* frame = fc.id == -1
                                      ? nullptr
                                      : w->findChild<QFrame*>(QStringLiteral("id%1").arg(fc.id));
                    ASSERT_NE(frame, nullptr);
                    const QRect in =
                        frame->geometry().adjusted(frame->frameWidth(), frame->frameWidth(),
                                                   -frame->frameWidth(), -frame->frameWidth());
                    EXPECT_GE(left, in.left()) << "in its frame";
                    EXPECT_LE(left + need, in.right() + 1) << "in its frame";
                    EXPECT_GE(r.top(), in.top());
                    EXPECT_LE(r.bottom(), in.bottom());
                }
                ++checked;
            } else if (cls == "BUTTON") {
                auto* b = w->findChild<QPushButton*>(QStringLiteral("id%1").arg(c.id));
                ASSERT_NE(b, nullptr);
                EXPECT_EQ(b->text(), shown);
                const int margin = b->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, b);
                EXPECT_LE(QFontMetricsF(b->font()).horizontalAdvance(text) + margin, b->width())
                    << t->name << ": " << c.text;
                EXPECT_TRUE(w->rect().contains(b->geometry())) << t->name << ": " << c.text;
            }
        }
        delete d;
    }
    int total = 0;
    for (int n = 0; n < res.ntemplates; ++n)
        for (int i = 0; i < res.templates[n].ncontrols; ++i)
            total += std::string(res.templates[n].controls[i].cls) == "STATIC";
    EXPECT_EQ(checked, total);
    EXPECT_GE(total, 14);
    EXPECT_TRUE(errors.empty());
}

#else
// Every static text of every template fits its place, its frame and its
// dialog, whole, and every button's text its button, at the dialog's font
// as the Win32 backend scales the template's units: in the user's language
// (in German through the test below).
TEST_F(framework, EveryTextFitsItsFrameAndItsDialog) {
    const dlgresources& res = programresources();
    int checked = 0;
    for (int n = 0; n < res.ntemplates; ++n) {
        const dlgtemplate* t = &res.templates[n];
        auto* d = static_cast<TDialog*>(app.MakeWindow(new TDialog(nullptr, t->name)));
        ASSERT_NE(d, nullptr) << t->name;
        int dw = 0, dh = 0;
        const std::vector<probe::tplaced> made = probe::placed(*d, dw, dh);
        std::vector<const probe::tplaced*> statics;
        for (const probe::tplaced& p : made)
            if (_stricmp(p.cls.c_str(), "Static") == 0)
                statics.push_back(&p);
        auto within = [&](const probe::tplaced& p) {
            return p.x >= 0 && p.y >= 0 && p.x + p.w <= dw && p.y + p.h <= dh;
        };
        for (int i = 0; i < t->ncontrols; ++i) {
            const dlgcontrol& c = t->controls[i];
            const std::string cls = c.cls;
            const std::string shown = translated(t->name, c.text);
            SCOPED_TRACE(std::string(t->name) + ": " + shown);
            if (cls == "STATIC") {
                // By its text: a list's title goes just before its list, for
                // its access key.
                const probe::tplaced* found = nullptr;
                for (const probe::tplaced*& p : statics)
                    if (p && p->text == shown && !found) {
                        found = p;
                        p = nullptr;
                    }
                ASSERT_NE(found, nullptr) << "shown whole";
                const probe::tplaced& l = *found;
                EXPECT_LE(l.need, l.w);
                EXPECT_LE(l.tall, l.h);
                EXPECT_TRUE(within(l)) << "in the dialog";
                for (int f = 0; f < t->ncontrols; ++f) {
                    const dlgcontrol& fc = t->controls[f];
                    if (std::string(fc.cls) != "BorShade" || fc.x > c.x || fc.y > c.y ||
                        fc.x + fc.w < c.x + c.w || fc.y + fc.h < c.y + c.h)
                        continue;
                    const probe::tplaced* frame = nullptr;
                    for (const probe::tplaced& p : made)
                        if (p.cls == "BorShade" && p.id == (fc.id == -1 ? 0xFFFF : fc.id))
                            frame = frame ? frame : &p;
                    ASSERT_NE(frame, nullptr);
                    EXPECT_GE(l.x, frame->x) << "in its frame";
                    EXPECT_LE(l.x + l.w, frame->x + frame->w) << "in its frame";
                    EXPECT_GE(l.y, frame->y);
                    EXPECT_LE(l.y + l.h, frame->y + frame->h);
                }
                ++checked;
            } else if (cls == "BUTTON") {
                const probe::tplaced* b = nullptr;
                for (const probe::tplaced& p : made)
                    if (p.id == c.id && _stricmp(p.cls.c_str(), "Button") == 0)
                        b = &p;
                ASSERT_NE(b, nullptr);
                EXPECT_EQ(b->text, shown);
                EXPECT_LE(b->need + 2 * probe::buttonmargin(), b->w);
                EXPECT_TRUE(within(*b));
            }
        }
        delete d;
    }
    int total = 0;
    for (int n = 0; n < res.ntemplates; ++n)
        for (int i = 0; i < res.templates[n].ncontrols; ++i)
            total += std::string(res.templates[n].controls[i].cls) == "STATIC";
    EXPECT_EQ(checked, total);
    EXPECT_GE(total, 14);
    EXPECT_TRUE(errors.empty());
}

// The same in German, run as a German user in a process of its own: the
// templates' texts and captions and the framework's own from the same
// translations as Qt's (translations/*.ts), the longest as they are
// translated fitting as the English ones do.
TEST_F(framework, EveryTextFitsInGermanToo) {
    if (!german()) {
        const tcommandresult r = ingerman(
            "framework.EveryTextFitsInGermanToo:framework.EveryTextFitsItsFrameAndItsDialog");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 2 tests."), std::string::npos) << r.out << r.err;
        return;
    }
    // The dialog shows the translations (the test beside this one measures
    // them): a caption, a button's and a static text's, and the
    // framework's own message.
    std::vector<std::string> said;
    seterrorhook([&](const std::string&, const std::string& text) { said.push_back(text); });
    const char* name = "BAKEXISTSMANYDIALOG";
    const dlgtemplate* t = programresources().findtemplate(name);
    ASSERT_NE(t, nullptr);
    auto* d = static_cast<TDialog*>(app.MakeWindow(new TDialog(nullptr, name)));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(probe::caption(d), "Alte Sicherung im Weg");
    std::vector<std::string> buttons;
    for (int i = 0; i < t->ncontrols; ++i)
        if (std::string(t->controls[i].cls) == "BUTTON")
            buttons.push_back(probe::controltext(d, t->controls[i].id));
    EXPECT_EQ(buttons, (std::vector<std::string>{"&Löschen", "All&e löschen", "Ü&berspringen",
                                                 "&Abbrechen"}));
    EXPECT_EQ(probe::texts(*d),
              std::vector<std::string>{"Die Sicherungsdatei ist schon vorhanden"});
    delete d;
    EXPECT_EQ(app.MakeWindow(new TDialog(nullptr, "NOSUCHDIALOG")), nullptr);
    EXPECT_EQ(said,
              std::vector<std::string>{"Der Dialog »NOSUCHDIALOG« kann nicht erstellt werden"});
}
#endif

#ifndef _WIN32
// The same in German, run as a German user in a process of its own: the
// longest texts, as they are translated, fit as the English ones do.
TEST_F(framework, EveryTextFitsInGermanToo) {
    if (!german()) {
        const std::string locales = germanlocales();
        ASSERT_FALSE(locales.empty()) << "localedef cannot make de_DE.UTF-8 (package locales)";
        const tcommandresult r = ingerman(
            locales,
            "framework.EveryTextFitsInGermanToo:framework.EveryTextFitsItsFrameAndItsDialog");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 2 tests."), std::string::npos) << r.out << r.err;
        return;
    }
    // The translations are there (the test beside this one measures them).
    EXPECT_EQ(QCoreApplication::translate("BAKEXISTSMANYDIALOG", "Delete &all"), "All&e löschen");
    EXPECT_EQ(
        QCoreApplication::translate("CONVERTINGMANYDIALOG", "Please wait while converting files"),
        "Bitte warten, die Dateien werden umgewandelt");
}

// A dialog's title is its caption, whole: the desktop adds nothing to it.
// The framework's boxes appear centred on the main window and say what
// they are: an error, or information.
TEST_F(framework, TitlesAreTheCaptionsAndBoxesCentreOnTheMainWindow) {
    // Qt adds the application's display name to window titles on some desktops, which would make a
    // title more than its caption.
    EXPECT_NE(QGuiApplication::applicationDisplayName(), QString::fromUtf8(app.Name.c_str()))
        << "a display name set is added to every title";
    // With the hook in place errors would go to the list; without it the framework shows its real
    // message box, which is what is tested here.
    seterrorhook(nullptr);
    app.MainWindow = app.MakeWindow(new TDialog(nullptr, "MAINDIALOG"));
    ASSERT_NE(app.MainWindow, nullptr);
    app.MainWindow->Show(SW_SHOW);
    QWidget* main = win(app.MainWindow);
    // Moved to a place of its own, so that a box centred on the screen is not taken for one
    // centred on the main window.
    main->move(300, 200);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
    struct row {
        bool error;
        QMessageBox::Icon icon;
    } rows[] = {{true, QMessageBox::Critical}, {false, QMessageBox::Information}};
    for (const row& r : rows) {
        bool seen = false;
        // Error and Info block until their box is closed. The timer is set beforehand and fires
        // inside the box's own event loop, where the box can be examined and closed.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            seen = true;
            EXPECT_EQ(box->icon(), r.icon);
            EXPECT_EQ(box->windowTitle(), "Test application");
            EXPECT_EQ(box->accessibleDescription(), "Something to say");
            EXPECT_EQ(box->parentWidget(), main);
            const QPoint off = box->frameGeometry().center() - main->frameGeometry().center();
            // Allows for rounding and window frames: the distances across and down together may
            // come to 4 pixels at most.
            EXPECT_LE(off.manhattanLength(), 4) << off.x() << "," << off.y();
            EXPECT_EQ(box->button(QMessageBox::Ok)->text(), "OK");
            box->accept();
        });
        if (r.error)
            app.Error("Something to say");
        else
            app.Info("Something to say");
        // The checks sit in the timer's function, so a box that was not found or a timer that did
        // not fire would pass unnoticed without this flag.
        EXPECT_TRUE(seen);
    }
    delete app.MainWindow;
    // Cleared so that the application, which is destroyed later with the fixture, holds no pointer
    // to a deleted window.
    app.MainWindow = nullptr;
}
#endif

// ---- the status line, boxes' places, the focus after a box ----

namespace {

// The main dialog's status line: a live text two lines high at its foot,
// and handlers that record what reaches them.
struct tstatusdialog : trecdialog {
    TStatic* status;
    explicit tstatusdialog(TWindowsObject* parent) : trecdialog(parent, "MAINDIALOG") {
        status = new TStatic(this, -1, "", 8, 120, 82, 24, 0);
        status->Live = true;
        respond(ID_FIRST + 108, &tstatusdialog::onbutton);
    }
};

// Tab or Enter pressed as a user presses them where the focus is.
enum class tkey { tab, enter };
void press(tkey k) {
#ifdef _WIN32
    probe::key(k == tkey::tab ? 0x09 : 0x0D);
#else
    QWidget* to = QApplication::focusWidget();
    ASSERT_NE(to, nullptr) << "the keyboard's focus is somewhere";
    QTest::keyClick(to, k == tkey::tab ? Qt::Key_Tab : Qt::Key_Return);
#endif
}

// The framework's box (Info, Error) as it shows: where it is, whether its
// text shows whole; then OK is pressed.
struct tboxseen {
    bool seen = false, fits = false;
    probe::trect at;
};
std::unique_ptr<TTimer> watchbox(tboxseen& b) {
    return std::make_unique<TTimer>(10, [&b] {
        owl::HWND box = probe::activebox();
        if (!box || b.seen)
            return;
        b.seen = true;
        b.at = probe::frame(box);
        b.fits = probe::textfits(box);
        probe::endbox(box);
    });
}

} // namespace

// A status text of eight lines shows one line, cut with an ellipsis; its
// whole text is its tooltip and what a screen reader reads; Tab reaches the
// line while it is cut, and Enter opens the whole text in a box. A short
// text shows whole, and Tab passes it by.
TEST_F(framework, AStatusLineShowsOneLineAndItsWholeTextIsReachable) {
    std::vector<std::string> infos;
    setinfohook([&](const std::string&, const std::string& text) { infos.push_back(text); });
    auto* d = static_cast<tstatusdialog*>(app.MakeWindow(new tstatusdialog(nullptr)));
    ASSERT_NE(d, nullptr);
    d->Show(SW_SHOW);
#ifdef _WIN32
    probe::activate(d);
#else
    QApplication::setActiveWindow(win(d));
    ASSERT_TRUE(QTest::qWaitForWindowActive(win(d)));
#endif
    d->list->AddString("one.qx");
    std::string longtext = "Restored 8 catalogs from their backups:";
    for (int i = 1; i <= 8; ++i)
        longtext += "\nRestored CATALOG" + std::to_string(i) + ".QX from CATALOG" +
                    std::to_string(i) + ".BAK";
    struct row {
        const char* title;
        std::string text;
        bool cut;
    } rows[] = {{"eight lines", longtext, true},
                {"one line too long", std::string(200, 'x'), true},
                {"a short line", "Done", false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.title);
        infos.clear();
        d->status->SetText(r.text);
        int line = 0;
        const int ink = probe::inkrows(d->status, line);
        EXPECT_GT(ink, 0);
        EXPECT_LE(ink, line) << "one line shows";
        EXPECT_EQ(probe::text(d->status), r.text) << "a screen reader reads it whole";
        EXPECT_EQ(probe::tooltip(d->status), r.text);
        d->FocusControl(111); // the last tab stop before it
        press(tkey::tab);
        EXPECT_EQ(probe::hasfocus(d->status), r.cut);
        if (!r.cut)
            continue;
        press(tkey::enter);
        EXPECT_EQ(infos, std::vector<std::string>{r.text}) << "the whole text in a box";
        EXPECT_TRUE(d->got.empty()) << "Enter pressed no button";
    }
#ifndef _WIN32
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(win(d->status));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Name).toStdString(), "Done");
#endif
    delete d;
    setinfohook(nullptr);
}

// Every box and dialog opens centred over the window it belongs to, inside
// the screen, its text whole: the framework's boxes with a name of 209
// characters, and the templates' dialogs.
TEST_F(framework, BoxesOpenCentredOverTheirWindowWithTheirTextWhole) {
    seterrorhook(nullptr);
    auto* main = static_cast<TDialog*>(app.MakeWindow(new TDialog(nullptr, "MAINDIALOG")));
    ASSERT_NE(main, nullptr);
    app.MainWindow = main;
    main->Show(SW_SHOW);
    probe::moveto(main, 420, 150);
    ASSERT_TRUE(probe::waitfor([&] { return probe::visible(main); }, 5000));
    const probe::trect m = probe::frame(main), screen = probe::workarea();
    const std::string name = "/home/user/" + std::string(189, 'N') + "/PHOTO.QX";
    ASSERT_EQ(name.size(), 209u);
    auto over = [&](const probe::trect& b) {
        EXPECT_LE(std::abs(b.cx() - m.cx()), 4)
            << b.x << "," << b.y << " over " << m.x << "," << m.y;
        EXPECT_LE(std::abs(b.cy() - m.cy()), 4)
            << b.x << "," << b.y << " over " << m.x << "," << m.y;
        EXPECT_GE(b.x, screen.x);
        EXPECT_LE(b.x + b.w, screen.x + screen.w);
    };
    for (bool error : {false, true}) {
        SCOPED_TRACE(error ? "error" : "info");
        tboxseen b;
        const auto t = watchbox(b);
        if (error)
            app.Error("Cannot convert " + name + ": it is damaged");
        else
            app.Info("Converted " + name + ": 12 entries");
        ASSERT_TRUE(b.seen);
        over(b.at);
        EXPECT_TRUE(b.fits) << "the name shows whole";
    }
    for (const char* dialog : {"ABOUTDIALOG", "BAKEXISTSDIALOG", "NOFILESELECTEDDIALOG"}) {
        SCOPED_TRACE(dialog);
        probe::trect at;
        setexechook([&](TDialog& d) {
            at = probe::frame(&d);
            return 1;
        });
        app.ExecDialog(new TDialog(main, dialog));
        over(at);
    }
    app.MainWindow = nullptr;
    delete main;
}

// After a modal dialog or box the focus is where it was before it opened:
// on a list, or on a button, which Enter then presses (not the default
// one).
TEST_F(framework, TheFocusGoesBackWhereItWasAfterABox) {
    seterrorhook(nullptr);
    auto* d = static_cast<tstatusdialog*>(app.MakeWindow(new tstatusdialog(nullptr)));
    ASSERT_NE(d, nullptr);
    app.MainWindow = d;
    d->Show(SW_SHOW);
#ifdef _WIN32
    probe::activate(d);
#else
    QApplication::setActiveWindow(win(d));
    ASSERT_TRUE(QTest::qWaitForWindowActive(win(d)));
#endif
    d->list->AddString("one.qx");
    setexechook([](TDialog&) { return 1; });
    struct row {
        const char* title;
        int focus;
        bool box; // the framework's box, else the About dialog
    } rows[] = {{"the list, About", 101, false},
                {"the About button, About", 108, false},
                {"the list, a box", 101, true},
                {"the About button, a box", 108, true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.title);
        d->got.clear();
        d->FocusControl(r.focus);
        if (r.box) {
            tboxseen b;
            const auto t = watchbox(b);
            app.Info("Something to say");
            EXPECT_TRUE(b.seen);
        } else {
            app.ExecDialog(new TDialog(d, "ABOUTDIALOG"));
        }
#ifdef _WIN32
        EXPECT_EQ(probe::focused(d), r.focus);
#else
        // The window active again, the keys going to that control.
        EXPECT_TRUE(
            probe::waitfor([&] { return QApplication::focusWidget() == ctl(d, r.focus); }, 5000));
#endif
        if (r.focus == 108) {
            press(tkey::enter);
            ASSERT_EQ(d->got.size(), 1u);
            EXPECT_EQ(d->got[0].second.WParam, 108) << "Enter presses the focused button";
        }
    }
    app.MainWindow = nullptr;
    delete d;
}

// The lists sort as the user's locale does (its collation, without regard
// to case), "." and ".." first, and names alike by their bytes: the same
// order whatever order the names came in. The collation is read once: each
// locale is a run of this test program of its own (on Windows, where the
// user's locale is the system's, the runs tests/CMakeLists.txt makes under
// Wine with the variables that choose it there).
struct collation : framework {
    struct locale {
        const char* env; // the variables the user has; on Windows the locale's name
        std::vector<std::string> order;
    };
    static std::vector<locale> locales() {
        // Shown with U+FFFD, given back as they are; a place that does not
        // hang on where a locale puts U+FFFD.
        const std::string odd = "Zebra\xff.QX";
        // What a German, English or Swedish user sees: Ä beside A (but for
        // the Swede, after Z), digits one by one, a sign before the letters.
        const std::vector<std::string> de = {
            ".",        "..",       "_alt",     "10.QX",
            "9.QX",     "Apfel.QX", "apfel.QX", "\xc3\x84rzte.QX",
            "Bravo.qx", "ZEBRA.QX", odd,        "Z\xc3\xbcrich.QX"};
        const std::vector<std::string> sv = {".",
                                             "..",
                                             "_alt",
                                             "10.QX",
                                             "9.QX",
                                             "Apfel.QX",
                                             "apfel.QX",
                                             "Bravo.qx",
                                             "ZEBRA.QX",
                                             odd,
                                             "Z\xc3\xbcrich.QX",
                                             "\xc3\x84rzte.QX"};
#ifdef _WIN32
        return {{"en-US", de}, {"de-DE", de}, { "sv-SE", sv }};
#else
        // The C locale compares code points (without regard to case).
        const std::vector<std::string> c = {".",
                                            "..",
                                            "10.QX",
                                            "9.QX",
                                            "_alt",
                                            "Apfel.QX",
                                            "apfel.QX",
                                            "Bravo.qx",
                                            "ZEBRA.QX",
                                            odd,
                                            "Z\xc3\xbcrich.QX",
                                            "\xc3\x84rzte.QX"};
        return {{"LC_ALL=C", c},
                {"LC_ALL=en_US.UTF-8", de},
                {"LC_ALL=de_DE.UTF-8", de},
                {"LANG=C LC_COLLATE=de_DE.UTF-8", de},
                {"LANG=de_DE.UTF-8 LC_COLLATE=C", c},
                {"LC_ALL=sv_SE.UTF-8", sv}};
#endif
    }
};

TEST_F(collation, ListsSortAsTheUsersLocaleDoes) {
    const std::vector<locale> all = locales();
#ifdef _WIN32
    const std::string user = probe::userlocale();
    const auto l =
        std::find_if(all.begin(), all.end(), [&](const locale& x) { return x.env == user; });
    if (l == all.end())
        GTEST_SKIP() << "no order written down here for the locale " << user;
#else
    const char* row = std::getenv("QX_COLLATIONROW");
    if (!row) {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        for (size_t i = 0; i < all.size(); ++i) {
            const tcommandresult r = testcat::runin(
                "/", "env -u GTEST_OUTPUT -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u LC_ALL "
                     "-u LC_COLLATE -u LANG -u LANGUAGE " +
                         std::string(all[i].env) + " QX_COLLATIONROW=" + std::to_string(i) + " '" +
                         self + "' --gtest_filter=collation.ListsSortAsTheUsersLocaleDoes");
            EXPECT_EQ(r.status, 0) << all[i].env << "\n" << r.out << r.err;
            EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << all[i].env << "\n"
                                                                             << r.out << r.err;
        }
        return;
    }
    const auto l = all.begin() + std::atoi(row);
#endif
    auto* d = static_cast<trecdialog*>(app.MakeWindow(new trecdialog(nullptr, "MAINDIALOG")));
    ASSERT_NE(d, nullptr);
    // In the order of the bytes, then the other way round.
    std::vector<std::string> given = l->order;
    std::sort(given.begin(), given.end());
    for (int pass = 0; pass < 2; ++pass) {
        d->list->ClearList();
        for (const std::string& s : given)
            d->list->AddString(s);
        std::vector<std::string> shown;
        for (int i = 0; i < d->list->GetCount(); ++i)
            shown.push_back(d->list->GetString(i));
        EXPECT_EQ(shown, l->order) << l->env << (pass ? ", given backwards" : "");
        std::reverse(given.begin(), given.end());
    }
    delete d;
}

// A box that offers a second button beside OK: only that button takes the
// action; OK, Enter and Escape end the box as OK does.
TEST_F(framework, AnOfferedActionIsTakenOnlyByItsButton) {
    auto* main = static_cast<TDialog*>(app.MakeWindow(new TDialog(nullptr, "MAINDIALOG")));
    ASSERT_NE(main, nullptr);
    app.MainWindow = main;
    main->Show(SW_SHOW);
    ASSERT_TRUE(probe::waitfor([&] { return probe::visible(main); }, 5000));
    const std::string action = "Save &report...";
    enum class how { button, ok, enter, escape };
    const struct {
        const char* title;
        how press;
        bool taken;
    } rows[] = {{"its button", how::button, true},
                {"OK", how::ok, false},
                {"Enter", how::enter, false},
                {"Escape", how::escape, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        bool seen = false;
        std::vector<std::string> buttons;
        TTimer t(10, [&] {
            owl::HWND box = probe::activebox();
            if (!box || seen)
                return;
            seen = true;
            buttons = probe::boxbuttons(box);
            std::string other;
            for (const std::string& b : buttons)
                if (b != action)
                    other = b;
            switch (r.press) {
            case how::button:
                probe::pressbox(box, action);
                break;
            case how::ok:
                probe::pressbox(box, other);
                break;
            case how::enter:
            case how::escape:
                probe::keybox(box, r.press == how::enter);
                break;
            }
        });
        const bool taken = app.Offer("Converted 3 of 3 catalogs", action);
        EXPECT_TRUE(seen);
        EXPECT_EQ(taken, r.taken);
        ASSERT_EQ(buttons.size(), 2u);
        EXPECT_EQ(std::count(buttons.begin(), buttons.end(), action), 1);
        const std::string ok = buttons[0] == action ? buttons[1] : buttons[0];
        EXPECT_NE(ok.find("OK"), std::string::npos) << ok;
    }
    app.MainWindow = nullptr;
    delete main;
}

// The box that asks where to save starts with the folder and name it is
// given, and gives back the path chosen, or nothing when cancelled.
TEST_F(framework, TheSaveBoxGivesThePathChosenOrNothing) {
    auto* main = static_cast<TDialog*>(app.MakeWindow(new TDialog(nullptr, "MAINDIALOG")));
    ASSERT_NE(main, nullptr);
    app.MainWindow = main;
    main->Show(SW_SHOW);
    ASSERT_TRUE(probe::waitfor([&] { return probe::visible(main); }, 5000));
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qxsavebox-" + std::to_string(std::rand()));
    std::filesystem::create_directories(dir);
    const std::string suggested = (dir / "run-1.jsonl").string();
    const std::string chosen = (dir / "kept.jsonl").string();
    for (const std::string& answer : {std::string(), chosen}) {
        SCOPED_TRACE(answer.empty() ? "cancelled" : "chosen");
        std::string suggests;
        bool seen = false;
        TTimer t(10, [&] {
            owl::HWND box = probe::activebox();
            if (!box || seen)
                return;
            seen = true;
            suggests = probe::savesuggests(box);
            probe::saveas(box, answer);
        });
        const std::string got = app.SaveAs("Save report", suggested, "Run logs (*.jsonl)");
        EXPECT_TRUE(seen);
        EXPECT_NE(suggests.find("run-1.jsonl"), std::string::npos) << suggests;
        EXPECT_EQ(std::filesystem::path(got), std::filesystem::path(answer));
    }
    std::filesystem::remove_all(dir);
    app.MainWindow = nullptr;
    delete main;
}
