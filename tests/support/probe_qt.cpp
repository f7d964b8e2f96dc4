// The dialog tests' probe over Qt.
#include "support/probe.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

namespace probe {

namespace {

// The cast is unchecked: HWindow must already hold a live QWidget, since the callers dereference
// the result at once.
QWidget* win(owl::TWindowsObject* w) {
    return static_cast<QWidget*>(w->HWindow);
}

} // namespace

bool visible(owl::TWindowsObject* w) {
    return win(w)->isVisible();
}

void closebox(owl::TWindowsObject* w) {
    win(w)->close();
}

// The controls are found by object name, so 105 looks for "id105"; a button of that name must
// exist, as findChild gives null otherwise.
void click(owl::TDialog* d, int id) {
    win(d)->findChild<QPushButton*>(QStringLiteral("id%1").arg(id))->click();
}

void dblclick(owl::TDialog* d, int id, int index) {
    auto* lb = win(d)->findChild<QListWidget*>(QStringLiteral("id%1").arg(id));
    // The rectangle is in the viewport's coordinates, so the mouse events go to the viewport and
    // not to the list itself.
    const QRect r = lb->visualItemRect(lb->item(index));
    QTest::mouseClick(lb->viewport(), Qt::LeftButton, {}, r.center());
    QTest::mouseDClick(lb->viewport(), Qt::LeftButton, {}, r.center());
}

void clickentry(owl::TDialog* d, int id, int index) {
    auto* lb = win(d)->findChild<QListWidget*>(QStringLiteral("id%1").arg(id));
    QTest::mouseClick(lb->viewport(), Qt::LeftButton, {},
                      lb->visualItemRect(lb->item(index)).center());
}

bool waitfor(const std::function<bool()>& done, int ms) {
    return QTest::qWaitFor(done, ms);
}

std::vector<std::string> texts(owl::TDialog& d) {
    std::vector<std::string> v;
    for (QLabel* l : win(&d)->findChildren<QLabel*>())
        v.push_back(l->text().toStdString());
    return v;
}

std::string text(owl::TWindowsObject* w) {
    auto* l = static_cast<QLabel*>(w->HWindow);
    // A tooltip wins over the label's own text, which is read when the tooltip is empty.
    return (l->toolTip().isEmpty() ? l->text() : l->toolTip()).toStdString();
}

} // namespace probe
