// qxpictures: renders the program's dialogs to PNG files, the main dialog
// once more grown to half again its size (maindialog-large.png), the
// progress window of a real conversion of FOLDER's largest catalog with the
// main dialog behind it (maindialog-converting.png), stopped then, the
// status line after a real conversion of FOLDER's PHOTOS.QX or smallest
// catalog (maindialog-status.png), a selection of several of the rest
// (maindialog-several.png), the summary of their conversion
// (summary.png), and the list of the converted catalogs then
// (maindialog-converted.png).
//   qxpictures OUTDIR [FOLDER]
// The main dialog shows FOLDER (default: the current directory) as the
// program opens it, with no selection made for it (make pictures shows a
// folder of a plain name, /home/ann/Catalogs). The window
// frame and caption bar are drawn around each dialog as a desktop would.
#include "catalog/error.h"
#include "platform/dialogs/dialogs.h"
#include "platform/dialogs/template.h"
#include "ui/tmaindialog.h"
#include "ui/tmyapp.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <algorithm>
#include <filesystem>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// The window as a desktop frames it, with a caption bar when it has one.
QImage framed(QWidget* w, bool caption, const QString& title) {
    QApplication::processEvents();
    QPixmap inner = w->grab();
    const int border = caption ? 4 : 0;
    const int bar = caption ? w->fontMetrics().height() + 8 : 0;
    QImage img(inner.width() + 2 * border, inner.height() + bar + 2 * border,
               QImage::Format_ARGB32);
    img.fill(w->palette().color(QPalette::Window));
    QPainter p(&img);
    if (caption) {
        p.setPen(QColor(0x80, 0x80, 0x80));
        p.drawRect(0, 0, img.width() - 1, img.height() - 1);
        QLinearGradient g(0, 0, img.width(), 0);
        g.setColorAt(0, QColor(0x1F, 0x3A, 0x70));
        g.setColorAt(1, QColor(0x3D, 0x6E, 0xB4));
        p.fillRect(border, border, img.width() - 2 * border, bar, g);
        QFont f = w->font();
        f.setBold(true);
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawText(QRect(border + 8, border, img.width() - 2 * border - 40, bar),
                   Qt::AlignVCenter | Qt::AlignLeft, title);
        // The close button.
        const int s = bar - 8;
        QRect x(img.width() - border - s - 4, border + 4, s, s);
        p.drawLine(x.topLeft() + QPoint(3, 3), x.bottomRight() - QPoint(3, 3));
        p.drawLine(x.topRight() + QPoint(-3, 3), x.bottomLeft() + QPoint(3, -3));
    }
    p.drawPixmap(border, border + bar, inner);
    return img;
}

QImage framed(QWidget* w, const owl::dlgtemplate* t) {
    // The title the window has: the caption in the user's language.
    return framed(w, (t->style & owl::WS_CAPTION) == owl::WS_CAPTION, w->windowTitle());
}

bool save(const QImage& img, const QString& out, const char* name) {
    const QString file = out + "/" + QString::fromLatin1(name) + ".png";
    if (img.save(file))
        return true;
    std::fprintf(stderr, "qxpictures: cannot write %s\n", file.toLocal8Bit().constData());
    return false;
}

// Runs the dialogs until `done`, for ten seconds at most.
bool until(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!done())
            ::usleep(10000);
    }
    return done();
}

// The catalogs of the folder by size, smallest first.
std::vector<std::string> bysize(tmaindialog* m) {
    std::vector<std::string> v;
    for (int i = 0; i < m->files->GetCount(); ++i)
        v.push_back(m->files->GetString(i));
    std::sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
        return std::filesystem::file_size(a) < std::filesystem::file_size(b);
    });
    return v;
}

void select(tmaindialog* m, const std::string& name) {
    for (int i = 0; i < m->files->GetCount(); ++i)
        if (m->files->GetString(i) == name)
            m->files->SetSelIndex(i);
}

void pressconvert(tmaindialog* m) {
    static_cast<QWidget*>(m->HWindow)->findChild<QPushButton*>("id105")->click();
}

// Up to five of the catalogs left, but the largest, selected; the summary
// of their conversion, as the framework's information box shows it (a
// salvage offered after it is declined); then the converted catalogs.
int several(tmaindialog* m, const QString& out) {
    const owl::dlgresources& res = programresources();
    std::vector<std::string> cats = bysize(m);
    if (!cats.empty())
        cats.pop_back();
    std::sort(cats.begin(), cats.end());
    if (cats.size() > 5)
        cats.resize(5);
    if (cats.size() < 2)
        return 0;
    auto* w = static_cast<QWidget*>(m->HWindow);
    m->files->SetSelStrings(cats);
    m->FocusControl(101);
    int status = 0;
    if (!save(framed(w, res.findtemplate("MAINDIALOG")), out, "maindialog-several"))
        status = 1;
    bool said = false;
    owl::setofferhook([&](const std::string& text, const std::string& action) {
        QMessageBox box(QMessageBox::Information, QString::fromUtf8(m->GetModule()->Name.c_str()),
                        QString::fromUtf8(text.data(), qsizetype(text.size())), QMessageBox::Ok, w);
        box.addButton(QString::fromUtf8(action.c_str()), QMessageBox::ActionRole);
        box.setDefaultButton(QMessageBox::Ok);
        box.show();
        if (!save(framed(&box, true, box.windowTitle()), out, "summary"))
            status = 1;
        said = true;
        return false;
    });
    owl::setexechook([](owl::TDialog&) { return 2; }); // no salvage, no backup deleted
    pressconvert(m);
    until([&] { return !m->running(); });
    owl::setofferhook(nullptr);
    owl::setexechook(nullptr);
    if (!said) {
        std::fprintf(stderr, "qxpictures: no summary of the conversion of several catalogs\n");
        status = 1;
    }
    m->showconverted(true);
    m->FocusControl(101);
    if (!save(framed(w, res.findtemplate("MAINDIALOG")), out, "maindialog-converted"))
        status = 1;
    return status;
}

// The progress window of the largest catalog's conversion a third of the
// way, the main dialog behind it, and the status line after PHOTOS.QX's (or
// the smallest one's).
int conversions(tmyapp& app, const QString& out) {
    auto* m = static_cast<tmaindialog*>(app.MakeWindow(new tmaindialog(nullptr, "MAINDIALOG")));
    if (!m)
        return 1;
    m->Show(owl::SW_SHOW);
    const owl::dlgresources& res = programresources();
    const std::vector<std::string> cats = bysize(m);
    int status = 0;
    if (cats.size() >= 2) {
        // Shown at once: the demo's catalogs convert in less than the half
        // second after which a larger one's progress window appears.
        tconversion::showafterms = 0;
        select(m, cats.back());
        pressconvert(m);
        QProgressBar* bar = nullptr;
        const bool shown = until([&] {
            owl::TDialog* p = m->running() ? m->running()->progress() : nullptr;
            bar =
                p ? static_cast<QWidget*>(p->HWindow)->findChild<QProgressBar*>("id102") : nullptr;
            return !m->running() || (bar && bar->value() >= 300);
        });
        if (shown && bar) {
            auto* p = static_cast<QWidget*>(m->running()->progress()->HWindow);
            if (!save(framed(p, res.findtemplate("CONVERTINGDIALOG")), out, "convertingdialog"))
                status = 1;
            // The main dialog with the progress window over it, where the
            // desktop puts it.
            QImage all = framed(static_cast<QWidget*>(m->HWindow), res.findtemplate("MAINDIALOG"));
            QPainter paint(&all);
            const QPoint at = p->pos() - static_cast<QWidget*>(m->HWindow)->pos();
            paint.drawPixmap(at + QPoint(4, 4 + p->fontMetrics().height() + 8), p->grab());
            paint.end();
            if (!save(all, out, "maindialog-converting"))
                status = 1;
            p->findChild<QPushButton*>("id2")->click();
        } else {
            std::fprintf(stderr, "qxpictures: %s converted too fast for a picture of it\n",
                         cats.back().c_str());
        }
        until([&] { return !m->running(); });
        // PHOTOS.QX where there is one (the README's example).
        select(m, std::find(cats.begin(), cats.end(), "PHOTOS.QX") != cats.end() ? "PHOTOS.QX"
                                                                                 : cats.front());
        pressconvert(m);
        until([&] { return !m->running(); });
        if (!save(framed(static_cast<QWidget*>(m->HWindow), res.findtemplate("MAINDIALOG")), out,
                  "maindialog-status"))
            status = 1;
        if (several(m, out) != 0)
            status = 1;
    }
    delete m;
    return status;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qxpictures OUTDIR [FOLDER]\n");
        return 2;
    }
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qargc = 1;
    QApplication qapp(qargc, argv);
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QDir().mkpath(out);
    if (argc > 2 && ::chdir(argv[2]) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    tmyapp app(_(appname), nullptr, nullptr, "", owl::SW_SHOWNORMAL);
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
                    static const std::string why =
                        "DISK3.QX: " +
                        catalog::terror(catalog::errkind::damaged,
                                        i18n::fmt(_("a link points past the end of the file "
                                                    "(offset %1)"),
                                                  268435455))
                            .text();
                    new owl::TStatic(this, -1, why.c_str(), 15, 20, 150, 24, int(why.size()));
                }
            };
            d = new salvage;
        } else if (name == "BAKEXISTSDIALOG") {
            // With the backup named, as the conversion names it.
            struct bakexists : owl::TDialog {
                bakexists() : owl::TDialog(nullptr, "BAKEXISTSDIALOG") {
                    static const std::string t =
                        i18n::fmt(_("Delete deletes the old %1."), "PHOTOS.BAK");
                    new owl::TStatic(this, -1, t.c_str(), 17, 19, 97, 16, int(t.size()));
                }
            };
            d = new bakexists;
        } else {
            d = new owl::TDialog(nullptr, p.name);
        }
        owl::TWindowsObject* w = app.MakeWindow(d);
        if (!w) {
            status = 1;
            continue;
        }
        // The main dialog as the program opens it: its focus, its selection.
        auto* qw = static_cast<QWidget*>(w->HWindow);
        if (p.large)
            qw->resize(qw->size() * 3 / 2);
        w->Show(owl::SW_SHOW);
        if (!save(framed(qw, programresources().findtemplate(p.name)), out, p.file))
            status = 1;
        delete w;
    }
    // Last: they convert the folder's catalogs.
    if (conversions(app, out) != 0)
        status = 1;
    return status;
}
