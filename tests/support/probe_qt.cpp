// The dialog tests' probe over Qt.
#include "support/probe.h"

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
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
    return (l->toolTip().isEmpty() ? l->text() : l->toolTip()).toStdString();
}

trect frame(owl::HWND h) {
    const QRect r = static_cast<QWidget*>(h)->frameGeometry();
    return {r.x(), r.y(), r.width(), r.height()};
}

trect frame(owl::TWindowsObject* w) {
    return frame(w->HWindow);
}

trect workarea() {
    const QRect r = QGuiApplication::primaryScreen()->availableGeometry();
    return {r.x(), r.y(), r.width(), r.height()};
}

void moveto(owl::TWindowsObject* w, int x, int y) {
    win(w)->move(x, y);
}

owl::HWND activebox() {
    QWidget* w = QApplication::activeModalWidget();
    return w && w->isVisible() ? w : nullptr;
}

bool textfits(owl::HWND box) {
    for (QLabel* l : static_cast<QWidget*>(box)->findChildren<QLabel*>()) {
        if (!l->isVisible() || l->text().isEmpty() || !l->pixmap().isNull())
            continue;
        const QRect room = l->contentsRect();
        const QRect need = l->fontMetrics().boundingRect(
            QRect(0, 0, room.width(), 100000), Qt::TextWordWrap | Qt::AlignLeft, l->text());
        if (need.width() > room.width() || need.height() > room.height())
            return false;
    }
    return true;
}

void endbox(owl::HWND box) {
    static_cast<QDialog*>(box)->accept();
}

std::string tooltip(owl::TWindowsObject* w) {
    return win(w)->toolTip().toStdString();
}

int inkrows(owl::TWindowsObject* w, int& lineheight) {
    QWidget* l = win(w);
    lineheight = l->fontMetrics().height();
    const QImage img = l->grab().toImage();
    const QRgb bg = img.pixel(img.width() - 1, img.height() - 1); // below the text
    int first = -1, last = -1;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (img.pixel(x, y) != bg) {
                first = first < 0 ? y : first;
                last = y;
                break;
            }
    return first < 0 ? 0 : last - first + 1;
}

bool hasfocus(owl::TWindowsObject* w) {
    return win(w)->hasFocus();
}

} // namespace probe
