// qxpictures: renders the program's six dialogs to PNG files, and the main
// dialog once more grown to half again its size (maindialog-large.png).
//   qxpictures OUTDIR [FOLDER]
// The main dialog shows FOLDER (default: the current directory). The window
// frame and caption bar are drawn around each dialog as a desktop would.
#include "platform/dialogs/dialogs.h"
#include "platform/dialogs/template.h"
#include "ui/tmaindialog.h"
#include "ui/tmyapp.h"

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QPixmap>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// Pending events run first, so that the layout set off by Show is done before the grab. The image
// is the grab plus a 4-pixel border and a bar of the font's height plus 8: with a 16-pixel font it
// is 8 pixels wider and 32 taller. Without a caption both are 0. `t` is read unchecked and must
// not be null.
QImage framed(QWidget* w, const owl::dlgtemplate* t) {
    QApplication::processEvents();
    QPixmap inner = w->grab();
    // WS_CAPTION is more than one bit in Win32, so the whole mask is compared: a plain border
    // shares one of its bits and must not bring a bar.
    const bool caption = (t->style & owl::WS_CAPTION) == owl::WS_CAPTION;
    const int border = caption ? 4 : 0;
    const int bar = caption ? w->fontMetrics().height() + 8 : 0;
    QImage img(inner.width() + 2 * border, inner.height() + bar + 2 * border,
               QImage::Format_ARGB32);
    img.fill(w->palette().color(QPalette::Window));
    QPainter p(&img);
    if (caption) {
        p.setPen(QColor(0x80, 0x80, 0x80));
        // A one-pixel pen paints one pixel beyond the size given; without the -1 the right and
        // bottom edges would fall outside the image.
        p.drawRect(0, 0, img.width() - 1, img.height() - 1);
        QLinearGradient g(0, 0, img.width(), 0);
        g.setColorAt(0, QColor(0x1F, 0x3A, 0x70));
        g.setColorAt(1, QColor(0x3D, 0x6E, 0xB4));
        p.fillRect(border, border, img.width() - 2 * border, bar, g);
        QFont f = w->font();
        f.setBold(true);
        p.setFont(f);
        p.setPen(Qt::white);
        // The title ends 32 pixels short of the right border. With a 16-pixel font the close
        // button starts 20 short of it, which leaves 12 free between them.
        p.drawText(QRect(border + 8, border, img.width() - 2 * border - 40, bar),
                   Qt::AlignVCenter | Qt::AlignLeft, QString::fromUtf8(t->caption));
        // The close button.
        const int s = bar - 8;
        QRect x(img.width() - border - s - 4, border + 4, s, s);
        p.drawLine(x.topLeft() + QPoint(3, 3), x.bottomRight() - QPoint(3, 3));
        p.drawLine(x.topRight() + QPoint(-3, 3), x.bottomLeft() + QPoint(3, -3));
    }
    p.drawPixmap(border, border + bar, inner);
    return img;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qxpictures OUTDIR [FOLDER]\n");
        return 2;
    }
    // QApplication reads this variable as it is constructed, so it is set before that. A platform
    // already chosen in the environment is kept.
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt sees the program's name alone, not OUTDIR and FOLDER. It keeps a reference to the count,
    // which must live as long as qapp.
    int qargc = 1;
    QApplication qapp(qargc, argv);
    // Made absolute before the chdir below, or a relative OUTDIR would land inside FOLDER.
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QDir().mkpath(out);
    if (argc > 2 && ::chdir(argv[2]) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    tmyapp app(appname, nullptr, nullptr, "", owl::SW_SHOWNORMAL);
    struct picture {
        const char* name;
        const char* file;
        bool large;
    };
    const picture pictures[] = {
        {"MAINDIALOG", "maindialog", false},
        {"MAINDIALOG", "maindialog-large", true},
        {"NOFILESELECTEDDIALOG", "nofileselecteddialog", false},
        {"BAKEXISTSDIALOG", "bakexistsdialog", false},
        {"CONVERTINGDIALOG", "convertingdialog", false},
        {"ABOUTDIALOG", "aboutdialog", false},
        {"SALVAGEDIALOG", "salvagedialog", false},
    };
    int status = 0;
    for (const picture& p : pictures) {
        const std::string name = p.name;
        owl::TDialog* d = nullptr;
        if (name == "MAINDIALOG") {
            d = new tmaindialog(nullptr, p.name);
        } else if (name == "SALVAGEDIALOG") {
            // With a reason as a damaged catalog gives one.
            struct salvage : owl::TDialog {
                salvage() : owl::TDialog(nullptr, "SALVAGEDIALOG") {
                    static const char why[] =
                        "DISK3.QX: damaged catalog: a link points past the end of the file "
                        "(offset 268435455)";
                    new owl::TStatic(this, -1, why, 15, 20, 150, 24, int(sizeof why - 1));
                }
            };
            d = new salvage;
        } else {
            d = new owl::TDialog(nullptr, p.name);
        }
        owl::TWindowsObject* w = app.MakeWindow(d);
        // A dialog that cannot be made fails the exit status, but the rest are still drawn.
        if (!w) {
            status = 1;
            continue;
        }
        auto* qw = static_cast<QWidget*>(w->HWindow);
        if (auto* m = dynamic_cast<tmaindialog*>(w); m && m->files->GetCount() > 0)
            m->files->SetSelIndex(0);
        // Multiplied before it is divided: 300 by 200 becomes 450 by 300, while 3 / 2 alone would
        // be 1 in integers.
        if (p.large)
            qw->resize(qw->size() * 3 / 2);
        w->Show(owl::SW_SHOW);
        QImage img = framed(qw, programresources().findtemplate(p.name));
        const QString file = out + "/" + QString::fromLatin1(p.file) + ".png";
        if (!img.save(file)) {
            std::fprintf(stderr, "qxpictures: cannot write %s\n", file.toLocal8Bit().constData());
            status = 1;
        }
        delete w;
    }
    return status;
}
