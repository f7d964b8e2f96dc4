// The dialog tests' probe over Qt.
#include "support/probe.h"

#include <QListWidget>
#include <QPushButton>
#include <QTest>

namespace probe {

namespace {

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

void click(owl::TDialog* d, int id) {
    win(d)->findChild<QPushButton*>(QStringLiteral("id%1").arg(id))->click();
}

void dblclick(owl::TDialog* d, int id, int index) {
    auto* lb = win(d)->findChild<QListWidget*>(QStringLiteral("id%1").arg(id));
    const QRect r = lb->visualItemRect(lb->item(index));
    QTest::mouseClick(lb->viewport(), Qt::LeftButton, {}, r.center());
    QTest::mouseDClick(lb->viewport(), Qt::LeftButton, {}, r.center());
}

} // namespace probe
