// The dialog tests' probe over Qt.
#include "support/probe.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <algorithm>

namespace probe {

namespace {

// Casts without any check, so HWindow must already hold a live QWidget before the helpers below go
// through it.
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
    // Controls are found by object name: id 101 is looked up as "id101", at any depth below the
    // dialog. The result is used unchecked, so the button must exist. A disabled button ignores
    // click().
    win(d)->findChild<QPushButton*>(QStringLiteral("id%1").arg(id))->click();
}

void dblclick(owl::TDialog* d, int id, int index) {
    auto* lb = win(d)->findChild<QListWidget*>(QStringLiteral("id%1").arg(id));
    // visualItemRect() speaks in the viewport's coordinates, which is why the mouse events go to
    // the viewport and not to the list box itself.
    const QRect r = lb->visualItemRect(lb->item(index));
    // The single click comes first, as from a real mouse, so the list box has already taken the
    // entry when the double click arrives.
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
    // findChildren() goes through nested widgets too, with the children of one parent in the order
    // they stand in its list.
    for (QLabel* l : win(&d)->findChildren<QLabel*>())
        v.push_back(l->text().toStdString());
    return v;
}

std::string text(owl::TWindowsObject* w) {
    auto* l = static_cast<QLabel*>(w->HWindow);
    // A tooltip wins over the label's own text, which may be only part of the whole.
    return (l->toolTip().isEmpty() ? l->text() : l->toolTip()).toStdString();
}

trect frame(owl::HWND h) {
    // For a top-level window this is a place on the screen; for a child widget it would be
    // relative to its parent.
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
    // A modal widget that exists but is hidden counts as none.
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

std::vector<std::string> boxbuttons(owl::HWND box) {
    std::vector<QPushButton*> bs;
    for (QPushButton* b : static_cast<QWidget*>(box)->findChildren<QPushButton*>())
        if (b->isVisible())
            bs.push_back(b);
    // Sorted by global x, because the order of creation need not be the order on screen and the
    // buttons may have different parents.
    std::sort(bs.begin(), bs.end(), [](QPushButton* a, QPushButton* b) {
        return a->mapToGlobal(QPoint(0, 0)).x() < b->mapToGlobal(QPoint(0, 0)).x();
    });
    std::vector<std::string> r;
    for (QPushButton* b : bs)
        r.push_back(b->text().toStdString());
    return r;
}

void pressbox(owl::HWND box, const std::string& text) {
    for (QPushButton* b : static_cast<QWidget*>(box)->findChildren<QPushButton*>())
        if (b->isVisible() && b->text().toStdString() == text) {
            // The text must match exactly, as boxbuttons() gives it, with any '&'. The loop ends
            // after the click, which may close the box and destroy the other buttons.
            QTest::mouseClick(b, Qt::LeftButton);
            return;
        }
}

void keybox(owl::HWND box, bool enter) {
    QWidget* w = static_cast<QWidget*>(box);
    // focusWidget() remembers the child that has the focus within its window even while that
    // window is not active, so the key still finds its control.
    QWidget* f = w->focusWidget() ? w->focusWidget() : w;
    QTest::keyClick(f, enter ? Qt::Key_Return : Qt::Key_Escape);
}

std::string savesuggests(owl::HWND box) {
    auto* d = qobject_cast<QFileDialog*>(static_cast<QWidget*>(box));
    if (!d)
        return {};
    const QStringList s = d->selectedFiles();
    return s.isEmpty() ? std::string() : QFile::encodeName(s.front()).toStdString();
}

void saveas(owl::HWND box, const std::string& path) {
    auto* d = qobject_cast<QFileDialog*>(static_cast<QWidget*>(box));
    if (!d)
        return;
    if (path.empty()) {
        d->reject();
        return;
    }
    // Typed into the name's field, as a person does, then Save.
    const QString p = QFile::decodeName(QByteArray::fromStdString(path));
    // The name field is found by the object name it has in Qt's own file dialog; where there is
    // none, selectFile() sets the name instead.
    if (auto* name = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        name->setText(p);
    else
        d->selectFile(p);
    // Called by name, since QFileDialog makes accept() protected.
    QMetaObject::invokeMethod(d, "accept");
}

std::string tooltip(owl::TWindowsObject* w) {
    return win(w)->toolTip().toStdString();
}

int inkrows(owl::TWindowsObject* w, int& lineheight) {
    QWidget* l = win(w);
    lineheight = l->fontMetrics().height();
    const QImage img = l->grab().toImage();
    // The bottom right pixel stands for the background, so no ink may reach that corner.
    const QRgb bg = img.pixel(img.width() - 1, img.height() - 1); // below the text
    int first = -1, last = -1;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (img.pixel(x, y) != bg) {
                // One differing pixel marks a row; first is set once and last moves on. Ink from
                // row 3 to row 30 gives 30 - 3 + 1 = 28, and a control without ink gives 0.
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
