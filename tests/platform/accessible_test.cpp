// What a screen reader is told about the framework's windows, asked of Qt's
// accessibility interfaces in the process itself: every part has a role a
// reader knows and a name where it needs one, and a list's entries say they
// have the focus only while their list has it.
#include "platform/dialogs/dialogs.h"
#include "platform/dialogs/template.h"
#include "resources/resources.h"

#include <QAccessible>
#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace owl;

namespace {

QWidget* win(TWindowsObject* w) {
    return static_cast<QWidget*>(w->HWindow);
}

// Roles that AT-SPI passes on as "unknown", and those that need no name.
bool unknownrole(QAccessible::Role r) {
    return r == QAccessible::NoRole || r == QAccessible::Grip || r == QAccessible::Sound ||
           r == QAccessible::Caret || r == QAccessible::Indicator || r == QAccessible::Clock ||
           r == QAccessible::UserRole;
}
bool namelessrole(QAccessible::Role r) {
    return r == QAccessible::ScrollBar || r == QAccessible::Client;
}

// The faults of the tree below `a`, each as "role name: what is wrong".
void audit(QAccessibleInterface* a, std::vector<std::string>& faults) {
    const std::string who =
        std::to_string(int(a->role())) + " '" + a->text(QAccessible::Name).toStdString() + "'";
    if (!a->state().invisible) {
        if (unknownrole(a->role()))
            faults.push_back(who + ": no role a reader knows");
        else if (!namelessrole(a->role()) && a->text(QAccessible::Name).trimmed().isEmpty())
            faults.push_back(who + ": no name");
    }
    if (a->role() == QAccessible::List && !a->state().focused)
        for (int i = 0; i < a->childCount(); ++i)
            if (QAccessibleInterface* e = a->child(i); e && e->state().focused)
                faults.push_back(who + ": its entry '" + e->text(QAccessible::Name).toStdString() +
                                 "' says it has the focus, the list has not");
    for (int i = 0; i < a->childCount(); ++i)
        if (QAccessibleInterface* c = a->child(i))
            audit(c, faults);
}

std::vector<std::string> audit(QWidget* w) {
    std::vector<std::string> faults;
    audit(QAccessible::queryAccessibleInterface(w), faults);
    return faults;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& f : v)
        s += f + "\n";
    return s;
}

struct accessible : ::testing::Test {
    TApplication app{"Test application", nullptr, nullptr, "", SW_SHOWNORMAL, programresources()};
};

// A dialog filled as the program fills it: its first list, the path and
// the status line at the main dialog's foot, the name of a progress bar.
struct tfilled : TDialog {
    TListBox* list = nullptr;
    TGauge* gauge = nullptr;
    explicit tfilled(const char* name) : TDialog(nullptr, name) {
        const std::string n = name;
        if (n == "MAINDIALOG") {
            list = new TListBox(this, 101);
            new TStatic(this, -1, "/home/ann/Catalogs", 10, 106, 90, 8, 18);
            auto* status = new TStatic(this, -1, "", 8, 120, 82, 24, 0);
            status->Live = true;
        } else if (n.rfind("CONVERTING", 0) == 0) {
            gauge = new TGauge(this, 102);
        }
    }
    void SetupWindow() override {
        TDialog::SetupWindow();
        if (list) {
            list->AddString("A.QX");
            list->AddString("B.QX");
        }
        if (gauge)
            gauge->SetAccessibleName("Converting A.QX");
    }
};

} // namespace

// Every template's window, shown, with the lists filled: the resizable main
// dialog has its size grip, the windows without a caption bar their frame,
// the shades frame titles and the path, the status line has said nothing
// yet.
TEST_F(accessible, EveryPartOfEveryWindowHasARoleAndAName) {
    for (const char* name : {"MAINDIALOG", "CONVERTINGDIALOG", "CONVERTINGMANYDIALOG",
                             "BAKEXISTSDIALOG", "SALVAGEDIALOG", "ABOUTDIALOG"}) {
        auto* d = new tfilled(name);
        ASSERT_NE(app.MakeWindow(d), nullptr) << name;
        d->Show(SW_SHOW);
        QApplication::processEvents();
        EXPECT_EQ(joined(audit(win(d))), "") << name;
        delete d;
    }
}

// The catalog list's current entry says it has the focus with the list, and
// no longer once the focus has gone on to a button.
TEST_F(accessible, AnEntryHasTheFocusOnlyWhileItsListHasIt) {
    auto* d = new tfilled("MAINDIALOG");
    ASSERT_NE(app.MakeWindow(d), nullptr);
    d->Show(SW_SHOW);
    QWidget* w = win(d);
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    auto* list = w->findChild<QListWidget*>("id101");
    list->setCurrentRow(1);
    d->FocusControl(101);
    ASSERT_TRUE(list->hasFocus());
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(list);
    ASSERT_EQ(a->childCount(), 2);
    EXPECT_TRUE(a->child(1)->state().focused);
    EXPECT_FALSE(a->child(0)->state().focused);
    EXPECT_EQ(a->focusChild(), a->child(1));
    d->FocusControl(105);
    ASSERT_TRUE(w->findChild<QPushButton*>("id105")->hasFocus());
    EXPECT_FALSE(a->child(1)->state().focused);
    EXPECT_EQ(a->focusChild(), nullptr);
    EXPECT_EQ(joined(audit(w)), "");
    // An entry removed takes its interface along; the rest are as they were.
    d->list->ClearList();
    d->list->AddString("C.QX");
    ASSERT_EQ(a->childCount(), 1);
    EXPECT_EQ(a->child(0)->text(QAccessible::Name), "C.QX");
    EXPECT_EQ(a->child(1), nullptr);
    delete d;
}
