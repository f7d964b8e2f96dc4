#include "platform/dialogs/dialogs.h"

#include "platform/dialogs/backend.h"

#include "platform/dialogs/template.h"
#include "platform/text/i18n.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QCollator>
#include <QDialog>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemWatcher>
#include <QFontMetrics>
#include <QFrame>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLibraryInfo>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QShortcut>
#include <QSizeGrip>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QTimer>
#include <QTranslator>
#include <QUrl>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace owl {

using impl::ctlkind;
using impl::dispatching;
using impl::exechook;
using impl::kindof;
using impl::leadrank;
using impl::theapp;

namespace {

QWidget* widget(const TWindowsObject* w) {
    return w ? static_cast<QWidget*>(w->HWindow) : nullptr;
}

// A template's text in the user's language: its translation with the
// template's name as the context, or the text itself.
QString translated(const dlgtemplate* t, const char* text) {
    return *text ? QCoreApplication::translate(t->name, text) : QString();
}

// The translations for the user's language, once: the templates' and the
// framework's own (share/qx10to12/translations beside share/locale, where
// the program's gettext catalogs are), and the toolkit's where there are
// any. Not for the C locale, whatever LANGUAGE says: gettext's texts stay
// English there too, and the two must agree.
void loadtranslations() {
    static bool loaded = false;
    if (loaded)
        return;
    loaded = true;
    const char* messages = std::setlocale(LC_MESSAGES, nullptr);
    if (!messages || std::strcmp(messages, "C") == 0 || std::strcmp(messages, "POSIX") == 0)
        return;
    const QLocale here;
    auto* own = new QTranslator(QCoreApplication::instance());
    if (own->load(here, QStringLiteral("qx10to12"), QStringLiteral("_"),
                  QString::fromStdString(i18n::localedir() + "/../qx10to12/translations")))
        QCoreApplication::installTranslator(own);
    auto* qt = new QTranslator(QCoreApplication::instance());
    if (qt->load(here, QStringLiteral("qtbase"), QStringLiteral("_"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qt);
}

// Dialog base units from the dialog's font: x units are a quarter of the
// average character width, y units an eighth of the character height. A
// dialog whose lists must show certain entries whole may scale them up,
// both alike, so that its proportions stay.
struct dlgunits {
    double cx, cy;
    explicit dlgunits(const QFont& f, double scale = 1) {
        QFontMetrics fm(f);
        int w = fm.horizontalAdvance(
            QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
        cx = ((w / 26 + 1) / 2) * scale;
        cy = fm.height() * scale;
    }
    int x(int du) const { return int((du * cx + 2) / 4); }
    int y(int du) const { return int((du * cy + 4) / 8); }
    QRect rect(int dx, int dy, int dw, int dh) const {
        return QRect(x(dx), y(dy), x(dx + dw) - x(dx), y(dy + dh) - y(dy));
    }
};

// The ring inside a list box's frame where its focus shows (tlistwidget).
constexpr int listring = 1;

// What a list box takes of its width besides the text: its frame and the
// ring inside it, its scroll bar and the margins of an entry.
int listoverhead(const QListWidget* lb) {
    const QStyle* st = lb->style();
    return 2 * (lb->frameWidth() + listring) +
           st->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, lb) +
           2 * (st->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, lb) + 1);
}

// A one-line text cut at its start to fit, again whenever its width changes.
class telidedlabel : public QLabel {
  public:
    telidedlabel(const QString& t, QWidget* parent) : QLabel(parent), full(t) { refit(); }
    void settext(const QString& t) {
        full = t;
        refit();
    }

  protected:
    void resizeEvent(QResizeEvent* e) override {
        QLabel::resizeEvent(e);
        refit();
    }

  private:
    void refit() {
        setToolTip(full);
        setText(fontMetrics().elidedText(full, Qt::ElideLeft, width()));
    }
    QString full;
};

// A list box: Enter takes the entry with the focus as double-clicked (it is
// selected first), Backspace and Alt+Up go up; a focused list is framed in
// the highlight colour, two pixels wide, inside a ring kept for it.
class tlistwidget : public QListWidget {
  public:
    explicit tlistwidget(QWidget* parent) : QListWidget(parent) {
        setViewportMargins(listring, listring, listring, listring);
    }
    std::function<void()> onenter, onup;

    // What the box says while the list is empty.
    void setempty(const QString& t) {
        if (!empty) {
            empty = new QLabel(viewport());
            empty->setObjectName(QStringLiteral("emptytext"));
            empty->setAlignment(Qt::AlignCenter);
            empty->setWordWrap(true);
            empty->setTextFormat(Qt::PlainText);
            empty->setEnabled(false); // drawn greyed, as a hint
            empty->setAttribute(Qt::WA_TransparentForMouseEvents);
        }
        empty->setText(t);
        showempty();
    }
    void showempty() {
        if (!empty)
            return;
        empty->setGeometry(viewport()->rect());
        empty->setVisible(count() == 0 && !empty->text().isEmpty());
        // A screen reader hears the empty list say so.
        setAccessibleDescription(count() == 0 ? empty->text() : QString());
    }

  protected:
    void keyPressEvent(QKeyEvent* e) override {
        const Qt::KeyboardModifiers mods = e->modifiers() & ~Qt::KeypadModifier;
        if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && mods == Qt::NoModifier) {
            if (QListWidgetItem* i = currentItem(); i && !i->isSelected())
                i->setSelected(true);
            if (onenter)
                onenter();
            e->accept();
            return;
        }
        if ((e->key() == Qt::Key_Backspace && mods == Qt::NoModifier) ||
            (e->key() == Qt::Key_Up && mods == Qt::AltModifier)) {
            if (onup)
                onup();
            e->accept();
            return;
        }
        QListWidget::keyPressEvent(e);
    }
    bool event(QEvent* e) override {
        const bool r = QListWidget::event(e);
        if (e->type() == QEvent::Paint) {
            QPainter p(this);
            const QRect outer = rect();
            const QRect inner =
                outer.adjusted(frameWidth(), frameWidth(), -frameWidth() - 1, -frameWidth() - 1);
            if (hasFocus()) {
                p.setPen(palette().color(QPalette::Active, QPalette::Highlight));
                p.drawRect(outer.adjusted(0, 0, -1, -1));
                p.drawRect(inner);
            } else {
                p.setPen(palette().color(QPalette::Base));
                p.drawRect(inner);
            }
        }
        return r;
    }
    void resizeEvent(QResizeEvent* e) override {
        QListWidget::resizeEvent(e);
        showempty();
    }
    void focusInEvent(QFocusEvent* e) override {
        QListWidget::focusInEvent(e);
        update();
    }
    void focusOutEvent(QFocusEvent* e) override {
        QListWidget::focusOutEvent(e);
        update();
    }

  private:
    QLabel* empty = nullptr;
};

// A status line: one line of its text, cut at its end with an ellipsis,
// and the whole text its tooltip and what a screen reader reads (it hears
// each new text). While the line does not show the whole text, Tab reaches
// it and Enter or Space opens the whole text in a box.
class tlivelabel : public QLabel {
  public:
    tlivelabel(const QString& t, QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        settext(t);
    }
    std::function<void()> onopen;
    void settext(const QString& t) {
        setText(t);
        setToolTip(t);
        refit();
    }
    // The line as it shows.
    QString shown() const {
        const QString line = text().section(u'\n', 0, 0);
        const QString more = line.size() < text().size() ? line + QChar(0x2026) : line;
        return fontMetrics().elidedText(more, Qt::ElideRight, contentsRect().width());
    }
    bool cut() const { return shown() != text(); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QRect r = contentsRect();
        const int h = fontMetrics().height();
        const QRect line(r.x(), r.y(), r.width(), std::min(h, r.height()));
        p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                                 QPalette::WindowText));
        p.drawText(line, int(alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter, shown());
        if (hasFocus()) {
            QStyleOptionFocusRect o;
            o.initFrom(this);
            o.rect = line;
            style()->drawPrimitive(QStyle::PE_FrameFocusRect, &o, &p, this);
        }
    }
    void resizeEvent(QResizeEvent* e) override {
        QLabel::resizeEvent(e);
        refit();
    }
    void keyPressEvent(QKeyEvent* e) override {
        const Qt::KeyboardModifiers mods = e->modifiers() & ~Qt::KeypadModifier;
        if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter ||
             e->key() == Qt::Key_Space) &&
            mods == Qt::NoModifier) {
            e->accept();
            if (onopen)
                onopen();
            return;
        }
        QLabel::keyPressEvent(e);
    }
    void focusInEvent(QFocusEvent* e) override {
        QLabel::focusInEvent(e);
        update();
    }
    void focusOutEvent(QFocusEvent* e) override {
        QLabel::focusOutEvent(e);
        update();
    }

  private:
    // A tab stop while the line is cut.
    void refit() {
        setFocusPolicy(cut() ? Qt::StrongFocus : Qt::NoFocus);
        update();
    }
};

// A shade: the sunken or raised panel drawn around a title, the path or a
// window without a caption bar.
class tshade : public QFrame {
  public:
    using QFrame::QFrame;
};

// The text without the '&' that marks an access key ("&&" is one '&').
QString withoutamp(const QString& t) {
    QString r;
    for (qsizetype i = 0; i < t.size(); ++i) {
        if (t[i] == u'&' && i + 1 < t.size())
            ++i;
        r += t[i];
    }
    return r;
}

// The user's collation (LC_COLLATE, or LC_ALL, LANG, as Qt reads them),
// without regard to case, as the system's own sorted lists compare.
const QCollator& collator() {
    static const QCollator c = [] {
        QCollator k(QLocale::system().collation());
        k.setCaseSensitivity(Qt::CaseInsensitive);
        return k;
    }();
    return c;
}

// List entries keep their bytes; they sort by their shown text as the
// user's collation has it, and those it takes as alike by their bytes, so
// that the order is the same whatever order they came in.
class tlistitem : public QListWidgetItem {
  public:
    explicit tlistitem(const std::string& bytes)
        : QListWidgetItem(QString::fromUtf8(bytes.data(), qsizetype(bytes.size()))), raw(bytes) {}
    bool operator<(const QListWidgetItem& o) const override {
        const std::string& other = static_cast<const tlistitem&>(o).raw;
        if (leadrank(raw) != leadrank(other))
            return leadrank(raw) < leadrank(other);
        const int c = collator().compare(text(), o.text());
        if (c != 0)
            return c < 0;
        return raw < other;
    }
    std::string raw;
};

QIcon makeicon(const dlgicon* ic) {
    if (!ic)
        return QIcon();
    QImage img(ic->width, ic->height, QImage::Format_ARGB32);
    for (int y = 0; y < ic->height; ++y)
        for (int x = 0; x < ic->width; ++x) {
            const int idx = iconpixel(*ic, x, y);
            img.setPixel(x, y, idx < 0 ? 0u : (0xFF000000u | ic->palette[idx]));
        }
    return QIcon(QPixmap::fromImage(img));
}

// Where a window of `size` goes to be centred over the window `over`, kept
// on the screen of that window.
QPoint centred(const QWidget* over, QSize size) {
    const QRect f = over->frameGeometry();
    QPoint p = f.center() - QPoint(size.width() / 2, size.height() / 2) + QPoint(1, 1);
    if (const QScreen* s = over->screen()) {
        const QRect a = s->availableGeometry();
        p.setX(std::max(a.left(), std::min(p.x(), a.right() + 1 - size.width())));
        p.setY(std::max(a.top(), std::min(p.y(), a.bottom() + 1 - size.height())));
    }
    return p;
}

// After a modal dialog or box: the focus where it was before it opened.
void restorefocus(const QPointer<QWidget>& before) {
    if (!before || !before->isVisible() || !before->isEnabled())
        return;
    QWidget* top = before->window();
    if (top != QApplication::activeWindow())
        top->activateWindow();
    before->setFocus(Qt::OtherFocusReason);
}

} // namespace

// The toolkit side of a dialog window.
class tqdialog : public QDialog {
  public:
    tqdialog(TDialog* o, QWidget* parent) : QDialog(parent), owner(o) {}
    TDialog* owner;

    // A resizable dialog: its template size, and its controls with their
    // template places and how they follow the growth.
    struct placed {
        QWidget* w;
        QRect at;
        dlgstretch s;
    };
    QSize base;
    std::vector<placed> places;
    double unit = 1; // the scale of its dialog units
    void place(const placed& p) const {
        const int dw = std::max(0, width() - base.width()),
                  dh = std::max(0, height() - base.height());
        p.w->setGeometry(p.at.x() + p.s.x * dw / 2, p.at.y() + p.s.y * dh / 2,
                         p.at.width() + p.s.w * dw / 2, p.at.height() + p.s.h * dh / 2);
    }

    void notify(int id, uint16_t code, QWidget* ctl) {
        if (!owner)
            return;
        TMessage m;
        m.Receiver = owner->HWindow;
        m.Message = uint16_t(ID_FIRST + id);
        m.WParam = uint16_t(id);
        m.LParam = (uint32_t(code) << 16) | uint32_t(reinterpret_cast<uintptr_t>(ctl) & 0xFFFF);
        owner->dispatch(m);
    }

    // The tab stops in their order.
    std::vector<QWidget*> stops;
    // The control to focus first: the first tab stop in use that is not an
    // empty list, but the default button rather than another button.
    QWidget* firststop() const {
        for (QWidget* c : stops) {
            if (!c->isEnabled())
                continue;
            if (auto* l = qobject_cast<QListWidget*>(c); l && l->count() == 0)
                continue;
            if (qobject_cast<QPushButton*>(c))
                for (QPushButton* b : findChildren<QPushButton*>())
                    if (b->isDefault() && b->isEnabled())
                        return b;
            return c;
        }
        return nullptr;
    }

  protected:
    // Files and folders dropped: their paths; a text dropped: the text.
    void dragEnterEvent(QDragEnterEvent* e) override {
        if (owner && owner->AcceptFiles && (e->mimeData()->hasUrls() || e->mimeData()->hasText()))
            e->acceptProposedAction();
    }
    void dragMoveEvent(QDragMoveEvent* e) override {
        if (owner && owner->AcceptFiles)
            e->acceptProposedAction();
    }
    void dropEvent(QDropEvent* e) override {
        if (!owner || !owner->AcceptFiles)
            return;
        std::vector<std::string> paths;
        const QMimeData* md = e->mimeData();
        if (md->hasUrls()) {
            for (const QUrl& u : md->urls()) {
                const QByteArray b =
                    u.isLocalFile() ? QFile::encodeName(u.toLocalFile()) : u.toString().toUtf8();
                paths.emplace_back(b.constData(), size_t(b.size()));
            }
        } else {
            const QByteArray b = md->text().toUtf8();
            paths.emplace_back(b.constData(), size_t(b.size()));
        }
        e->acceptProposedAction();
        owner->Dropped(paths);
    }
    void resizeEvent(QResizeEvent* e) override {
        QDialog::resizeEvent(e);
        for (const placed& p : places)
            place(p);
    }
    void showEvent(QShowEvent* e) override {
        QDialog::showEvent(e);
        if (!focused) {
            focused = true;
            if (QWidget* f = firststop())
                f->setFocus(Qt::TabFocusReason);
        }
    }
    bool focused = false;
    // Escape and the window's close button both mean "Cancel" (id 2).
    void reject() override { notify(IDCANCEL, BN_CLICKED, nullptr); }
    void closeEvent(QCloseEvent* e) override {
        e->ignore();
        notify(IDCANCEL, CN_CLOSE, nullptr);
    }
};

// What a screen reader is told about the framework's own parts: the status
// line is a status bar named by what it says (and so until it first says
// something), a shade is a group named by the texts it frames (the window's
// title for the frame of a whole window), the size grip is named and read as
// nothing to act on, and the entries of a list say they have the focus only
// while their list has it.
class taccessiblestatus : public QAccessibleWidget {
  public:
    explicit taccessiblestatus(QWidget* w) : QAccessibleWidget(w, QAccessible::StatusBar) {}
    QString text(QAccessible::Text t) const override {
        // The whole text, which the line may show cut.
        const QString said = static_cast<const QLabel*>(widget())->text();
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return said.isEmpty() ? QCoreApplication::translate("owl", "Status line") : said;
        if (t == QAccessible::Description)
            return said;
        return QAccessibleWidget::text(t);
    }
};

class taccessibleshade : public QAccessibleWidget {
  public:
    explicit taccessibleshade(QWidget* w) : QAccessibleWidget(w, QAccessible::Grouping) {}
    QString text(QAccessible::Text t) const override {
        const QWidget* f = widget();
        if (t != QAccessible::Name || !f->accessibleName().isEmpty() || !f->parentWidget())
            return QAccessibleWidget::text(t);
        if (f->geometry().contains(f->parentWidget()->rect()))
            return f->window()->windowTitle();
        QStringList framed;
        for (const QLabel* l : f->parentWidget()->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
            if (!l->isHidden() && f->geometry().contains(l->geometry()))
                framed << (l->accessibleName().isEmpty() ? withoutamp(l->text())
                                                         : l->accessibleName());
        return framed.join(u' ');
    }
};

class taccessiblegrip : public QAccessibleWidget {
  public:
    explicit taccessiblegrip(QWidget* w) : QAccessibleWidget(w, QAccessible::Whitespace) {}
    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Name ? QCoreApplication::translate("owl", "Size grip")
                                      : QAccessibleWidget::text(t);
    }
};

class taccessibleentry : public QAccessibleInterface {
  public:
    taccessibleentry(QListWidget* l, QListWidgetItem* i) : list(l), item(i) {}
    bool isValid() const override { return list && list->row(item) >= 0; }
    QObject* object() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override {
        return QAccessible::queryAccessibleInterface(list);
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Name && isValid() ? item->text() : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid())
            return QRect();
        const QRect r = list->visualItemRect(item);
        return QRect(list->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid())
            return s;
        s.selectable = true;
        s.focusable = true;
        s.selected = item->isSelected();
        s.focused = list->hasFocus() && list->currentItem() == item;
        s.disabled = !list->isEnabled();
        s.invisible = !list->isVisible();
        s.offscreen = !list->viewport()->rect().intersects(list->visualItemRect(item));
        return s;
    }

  private:
    QPointer<QListWidget> list;
    QListWidgetItem* item;
};

class taccessiblelist : public QAccessibleWidget {
  public:
    explicit taccessiblelist(QListWidget* l) : QAccessibleWidget(l, QAccessible::List) {
        // An entry's interface goes with the entry, for as long as this one
        // lives.
        QAbstractItemModel* m = l->model();
        QObject::connect(m, &QAbstractItemModel::rowsAboutToBeRemoved, &guard,
                         [this, l](const QModelIndex&, int first, int last) {
                             for (int r = first; r <= last; ++r)
                                 forget(l->item(r));
                         });
        QObject::connect(m, &QAbstractItemModel::modelAboutToBeReset, &guard,
                         [this] { forgetall(); });
    }
    ~taccessiblelist() override { forgetall(); }
    QListWidget* view() const { return static_cast<QListWidget*>(widget()); }
    int childCount() const override { return view()->count(); }
    QAccessibleInterface* child(int i) const override {
        QListWidgetItem* it = view()->item(i);
        if (!it)
            return nullptr;
        auto found = entries.find(it);
        if (found == entries.end())
            found = entries
                        .emplace(it, QAccessible::registerAccessibleInterface(
                                         new taccessibleentry(view(), it)))
                        .first;
        return QAccessible::accessibleInterface(found->second);
    }
    int indexOfChild(const QAccessibleInterface* c) const override {
        for (const auto& [it, id] : entries)
            if (QAccessible::accessibleInterface(id) == c)
                return view()->row(it);
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint at = view()->viewport()->mapFromGlobal(QPoint(x, y));
        QListWidgetItem* it =
            view()->viewport()->rect().contains(at) ? view()->itemAt(at) : nullptr;
        return it ? child(view()->row(it)) : nullptr;
    }
    QAccessibleInterface* focusChild() const override {
        return view()->hasFocus() && view()->currentItem() ? child(view()->currentRow()) : nullptr;
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.multiSelectable = view()->selectionMode() == QAbstractItemView::ExtendedSelection;
        return s;
    }

  private:
    void forget(QListWidgetItem* it) {
        if (auto found = entries.find(it); found != entries.end()) {
            QAccessible::deleteAccessibleInterface(found->second);
            entries.erase(found);
        }
    }
    void forgetall() {
        for (const auto& [it, id] : entries)
            QAccessible::deleteAccessibleInterface(id);
        entries.clear();
    }
    mutable std::unordered_map<QListWidgetItem*, QAccessible::Id> entries;
    QObject guard;
};

QAccessibleInterface* accessiblefactory(const QString&, QObject* o) {
    if (auto* l = dynamic_cast<tlivelabel*>(o))
        return new taccessiblestatus(l);
    if (auto* f = dynamic_cast<tshade*>(o))
        return new taccessibleshade(f);
    if (auto* g = qobject_cast<QSizeGrip*>(o))
        return new taccessiblegrip(g);
    if (auto* l = dynamic_cast<tlistwidget*>(o))
        return new taccessiblelist(l);
    return nullptr;
}

struct dialogimpl {
    // The dialog window of a template, sized and placed, without controls.
    static tqdialog* makewindow(TDialog* d, const dlgtemplate* t) {
        QWidget* parent = widget(d->Parent);
        auto* w = new tqdialog(d, parent);
        w->setObjectName(QString::fromLatin1(t->name));
        w->setAttribute(Qt::WA_DeleteOnClose, false);
        Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint;
        if ((t->style & WS_CAPTION) == WS_CAPTION)
            flags |= Qt::WindowTitleHint;
        else
            flags |= Qt::FramelessWindowHint;
        if (t->style & WS_SYSMENU)
            flags |= Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint;
        w->setWindowFlags(flags);
        w->setWindowTitle(translated(t, t->caption));
        const bool sizable = (t->style & WS_THICKFRAME) && t->stretch;
        w->setSizeGripEnabled(sizable);

        w->unit = unitscale(d, t, w);
        const dlgunits u(w->font(), w->unit);
        if (sizable) {
            w->base = QSize(u.x(t->w), u.y(t->h));
            w->setMinimumSize(w->base);
            w->resize(w->base);
        } else {
            w->setFixedSize(u.x(t->w), u.y(t->h));
        }
        // A dialog of a window opens centred over it; the main window where
        // its template puts it.
        if (parent)
            w->move(centred(parent->window(), w->size()));
        else
            w->move((QGuiApplication::primaryScreen()
                         ? QGuiApplication::primaryScreen()->availableGeometry().topLeft()
                         : QPoint(0, 0)) +
                    QPoint(u.x(t->x), u.y(t->y)));

        if ((t->style & WS_CAPTION) == WS_DLGFRAME) {
            // A dialog frame without a caption bar: drawn by the dialog itself.
            auto* f = new tshade(w);
            f->setObjectName(QStringLiteral("dlgframe"));
            f->setFrameStyle(QFrame::Panel | QFrame::Raised);
            f->setLineWidth(2);
            f->setGeometry(0, 0, w->width(), w->height());
            f->setAttribute(Qt::WA_TransparentForMouseEvents);
        }
        return w;
    }

    // One maker for each kind of control.
    static QWidget* makelist(tqdialog* w, const dlgcontrol& c) {
        auto* lb = new tlistwidget(w);
        lb->setSelectionMode((c.style & LBS_EXTENDEDSEL) ? QAbstractItemView::ExtendedSelection
                                                         : QAbstractItemView::SingleSelection);
        lb->setSortingEnabled(c.style & LBS_SORT);
        lb->setFrameStyle((c.style & WS_BORDER) ? (QFrame::Box | QFrame::Plain) : QFrame::NoFrame);
        lb->setVerticalScrollBarPolicy((c.style & WS_VSCROLL) ? Qt::ScrollBarAlwaysOn
                                                              : Qt::ScrollBarAlwaysOff);
        lb->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        lb->setUniformItemSizes(true);
        lb->setTextElideMode(Qt::ElideMiddle); // keep the extension in view
        if (c.style & LBS_NOTIFY) {
            const int id = c.id;
            QObject::connect(lb, &QListWidget::itemSelectionChanged, w,
                             [w, id, lb] { w->notify(id, LBN_SELCHANGE, lb); });
            QObject::connect(lb, &QListWidget::itemDoubleClicked, w,
                             [w, id, lb] { w->notify(id, LBN_DBLCLK, lb); });
            lb->onenter = [w, id, lb] { w->notify(id, LBN_DBLCLK, lb); };
            lb->onup = [w, id, lb] { w->notify(id, LBN_UP, lb); };
        }
        lb->setFocusPolicy((c.style & WS_TABSTOP) ? Qt::StrongFocus : Qt::ClickFocus);
        return lb;
    }
    static QWidget* maketext(tqdialog* w, const dlgtemplate* t, const dlgcontrol& c) {
        auto* l = new QLabel(translated(t, c.text), w);
        l->setAlignment(((c.style & 0xF) == SS_CENTER ? Qt::AlignHCenter : Qt::AlignLeft) |
                        Qt::AlignVCenter);
        l->setTextFormat(Qt::PlainText);
        l->setFocusPolicy(Qt::NoFocus);
        return l;
    }
    static QWidget* makebutton(tqdialog* w, const dlgtemplate* t, const dlgcontrol& c) {
        auto* b = new QPushButton(translated(t, c.text), w);
        b->setAutoDefault(true);
        b->setDefault((c.style & 0xF) == BS_DEFPUSHBUTTON);
        const int id = c.id;
        QObject::connect(b, &QPushButton::clicked, w, [w, id, b] { w->notify(id, BN_CLICKED, b); });
        b->setFocusPolicy((c.style & WS_TABSTOP) ? Qt::StrongFocus : Qt::NoFocus);
        return b;
    }
    static QWidget* makegauge(tqdialog* w, const dlgcontrol&) {
        auto* g = new QProgressBar(w);
        g->setRange(0, 1000);
        g->setValue(0);
        g->setFocusPolicy(Qt::NoFocus);
        return g;
    }
    static QWidget* makeshade(tqdialog* w, const dlgcontrol&) {
        auto* f = new tshade(w);
        f->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        f->setLineWidth(1);
        f->setAttribute(Qt::WA_TransparentForMouseEvents);
        f->setFocusPolicy(Qt::NoFocus);
        return f;
    }

    static bool build(TDialog* d, const dlgtemplate* t) {
        tqdialog* w = makewindow(d, t);
        const dlgunits u(w->font(), w->unit);
        std::vector<QWidget*> made; // in template order
        int statics = 0;
        for (int i = 0; i < t->ncontrols; ++i) {
            const dlgcontrol& c = t->controls[i];
            const ctlkind k = kindof(c.cls);
            QWidget* cw = k == ctlkind::list     ? makelist(w, c)
                          : k == ctlkind::text   ? maketext(w, t, c)
                          : k == ctlkind::button ? makebutton(w, t, c)
                          : k == ctlkind::shade  ? makeshade(w, c)
                          : k == ctlkind::gauge  ? makegauge(w, c)
                                                 : nullptr;
            if (!cw) {
                delete w;
                return false;
            }
            cw->setObjectName(c.id == -1 ? QStringLiteral("static%1").arg(statics++)
                                         : QStringLiteral("id%1").arg(c.id));
            cw->setGeometry(u.rect(c.x, c.y, c.w, c.h));
            if (!w->base.isEmpty())
                w->places.push_back({cw, cw->geometry(), t->stretch[i]});
            if (c.style & WS_TABSTOP)
                w->stops.push_back(cw);
            if (k == ctlkind::shade)
                cw->lower();
            if (!(c.style & WS_VISIBLE)) { // until ShowControl, out of the tab order
                cw->hide();
                cw->setProperty("tabstop", bool(c.style & WS_TABSTOP));
                cw->setFocusPolicy(Qt::NoFocus);
            }
            made.push_back(cw);
        }
        // Tab stops in the template's tab order, else in template order.
        if (t->taborder) {
            std::vector<QWidget*> order;
            for (const int* id = t->taborder; *id; ++id)
                if (auto* cw = w->findChild<QWidget*>(QStringLiteral("id%1").arg(*id)))
                    order.push_back(cw);
            w->stops = order;
        }
        for (size_t i = 1; i < w->stops.size(); ++i)
            QWidget::setTabOrder(w->stops[i - 1], w->stops[i]);
        // Titles: their access keys move to their controls, which a screen
        // reader calls by them.
        for (const dlglabel* l = t->labels; l && l->index >= 0; ++l) {
            auto* text =
                l->index < int(made.size()) ? qobject_cast<QLabel*>(made[l->index]) : nullptr;
            auto* target = w->findChild<QWidget*>(QStringLiteral("id%1").arg(l->id));
            if (!text || !target)
                continue;
            text->setBuddy(target);
            target->setAccessibleName(withoutamp(text->text()));
        }
        for (const auto& [vk, id] : d->keys) {
            if (vk != VK_F5)
                continue;
            auto* sc = new QShortcut(QKeySequence(Qt::Key_F5), w);
            const int bid = id;
            QObject::connect(sc, &QShortcut::activated, w,
                             [w, bid] { w->notify(bid, BN_CLICKED, nullptr); });
        }
        w->setAcceptDrops(d->AcceptFiles);
        d->HWindow = w;
        d->visible = t->style & WS_VISIBLE;
        return true;
    }

    // The factor (at least 1) by which the dialog's units must grow for
    // every static text and button of the template, in the user's
    // language, and what its list boxes must show, to fit their width.
    static double unitscale(TDialog* d, const dlgtemplate* t, QWidget* w) {
        const dlgunits u(w->font());
        tlistwidget probe(w);
        probe.setFrameStyle(QFrame::Box | QFrame::Plain);
        probe.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        const int overhead = listoverhead(&probe);
        const QFontMetrics fm(probe.font());
        double scale = 1;
        const QFontMetricsF text(w->font());
        const int margin = w->style()->pixelMetric(QStyle::PM_ButtonMargin);
        for (int i = 0; i < t->ncontrols; ++i) {
            const dlgcontrol& c = t->controls[i];
            const ctlkind k = kindof(c.cls);
            if ((k != ctlkind::text && k != ctlkind::button) || c.w <= 0)
                continue;
            const double need =
                std::ceil(text.horizontalAdvance(withoutamp(translated(t, c.text)))) +
                (k == ctlkind::button ? margin : 0);
            scale = std::max(scale, (need + 1.0) * 4 / (u.cx * c.w));
        }
        for (TWindowsObject* c : d->children) {
            auto* lb = dynamic_cast<TListBox*>(c);
            if (!lb || lb->mustcount <= 0)
                continue;
            int widest = 0;
            for (QChar ch : QString::fromUtf8(lb->mustalphabet.c_str()))
                widest = std::max(widest, fm.horizontalAdvance(ch));
            const int need = lb->mustcount * widest +
                             fm.horizontalAdvance(QString::fromUtf8(lb->mustsuffix.c_str())) +
                             overhead;
            for (int i = 0; i < t->ncontrols; ++i)
                if (t->controls[i].id == lb->ctlid && kindof(t->controls[i].cls) == ctlkind::list)
                    scale = std::max(scale, (need + 1.0) * 4 / (u.cx * t->controls[i].w));
        }
        return scale;
    }

    // A control made by code in a resizable dialog follows it too.
    static void follow(QWidget* d, QWidget* cw, const dlgstretch& s) {
        auto* w = static_cast<tqdialog*>(d);
        if (w->base.isEmpty())
            return;
        w->places.push_back({cw, cw->geometry(), s});
        w->place(w->places.back());
    }

    static double scaleof(QWidget* d) {
        auto* w = static_cast<tqdialog*>(d);
        return w->unit;
    }
};

// ---- TWindowsObject ----

void TWindowsObject::Show(int cmd) {
    QWidget* w = widget(this);
    if (!w)
        return;
    if (cmd == SW_HIDE) {
        w->hide();
        return;
    }
    w->show();
    if (cmd == SW_SHOW || cmd == SW_SHOWNORMAL) {
        w->raise();
        w->activateWindow();
    }
}

void TWindowsObject::SetCaption(const std::string& text) {
    if (QWidget* w = widget(this))
        w->setWindowTitle(QString::fromUtf8(text.data(), qsizetype(text.size())));
}

void TWindowsObject::UpdateWindow() {
    QWidget* w = widget(this);
    if (!w)
        return;
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    w->repaint();
}

// ---- controls ----

void TControl::SetAccessibleName(const std::string& name) {
    if (QWidget* w = widget(this))
        w->setAccessibleName(QString::fromUtf8(name.data(), qsizetype(name.size())));
}

static QListWidget* listof(TListBox* l) {
    return static_cast<QListWidget*>(l->HWindow);
}

bool TListBox::create() {
    QWidget* d = widget(Parent);
    if (!d)
        return false;
    HWindow = d->findChild<QListWidget*>(QStringLiteral("id%1").arg(ctlid));
    if (HWindow && !emptytext.empty())
        SetEmptyText(emptytext);
    return HWindow != nullptr;
}

int TListBox::AddString(const std::string& s) {
    QListWidget* l = listof(this);
    if (!l)
        return -1;
    auto* item = new tlistitem(s);
    item->setToolTip(item->text());
    l->addItem(item);
    static_cast<tlistwidget*>(l)->showempty();
    // A list with the focus has an entry the focus is on, as when it got
    // the focus: Home, End and the arrows move from there.
    if (l->hasFocus() && !l->currentIndex().isValid())
        l->selectionModel()->setCurrentIndex(l->model()->index(0, 0),
                                             QItemSelectionModel::NoUpdate);
    return l->row(item);
}

void TListBox::ClearList() {
    if (QListWidget* l = listof(this)) {
        l->clear();
        static_cast<tlistwidget*>(l)->showempty();
    }
}

void TListBox::SetEmptyText(const std::string& t) {
    emptytext = t;
    if (QListWidget* l = listof(this))
        static_cast<tlistwidget*>(l)->setempty(QString::fromUtf8(t.data(), qsizetype(t.size())));
}

std::vector<std::string> TListBox::GetSelStrings() {
    std::vector<std::string> v;
    QListWidget* l = listof(this);
    for (int i = 0; l && i < l->count(); ++i)
        if (l->item(i)->isSelected())
            v.push_back(static_cast<tlistitem*>(l->item(i))->raw);
    return v;
}

int TListBox::SetSelStrings(const std::vector<std::string>& names) {
    QListWidget* l = listof(this);
    if (!l)
        return 0;
    l->clearSelection();
    const std::unordered_set<std::string> wanted(names.begin(), names.end());
    // One selection of runs: an entry at a time costs the selection model
    // the square of their number.
    QItemSelection runs;
    int n = 0, from = -1;
    const auto endrun = [&](int i) {
        if (from >= 0)
            runs.select(l->model()->index(from, 0), l->model()->index(i - 1, 0));
        from = -1;
    };
    for (int i = 0; i < l->count(); ++i) {
        auto* item = static_cast<tlistitem*>(l->item(i));
        if (!wanted.count(item->raw)) {
            endrun(i);
            continue;
        }
        if (n++ == 0)
            l->setCurrentItem(item, QItemSelectionModel::NoUpdate);
        if (from < 0)
            from = i;
    }
    endrun(l->count());
    if (!runs.isEmpty())
        l->selectionModel()->select(runs, QItemSelectionModel::Select);
    return n;
}

int TListBox::GetCount() {
    QListWidget* l = listof(this);
    return l ? l->count() : 0;
}

int TListBox::GetSelIndex() {
    QListWidget* l = listof(this);
    if (!l)
        return -1;
    const QList<QListWidgetItem*> sel = l->selectedItems();
    return sel.isEmpty() ? -1 : l->row(sel.first());
}

int TListBox::SetSelIndex(int index) {
    QListWidget* l = listof(this);
    if (!l)
        return -1;
    if (index < 0 || index >= l->count()) {
        l->clearSelection();
        l->setCurrentRow(-1);
        return index < 0 ? 0 : -1;
    }
    l->setCurrentRow(index);
    return index;
}

std::string TListBox::GetString(int index) {
    QListWidget* l = listof(this);
    if (!l || index < 0 || index >= l->count())
        return {};
    return static_cast<tlistitem*>(l->item(index))->raw;
}

bool TStatic::create() {
    QWidget* d = widget(Parent);
    if (!d)
        return false;
    const QString t = QString::fromUtf8(text.data(), qsizetype(text.size()));
    const dlgunits u(d->font(), dialogimpl::scaleof(d));
    const bool wrapped = h >= 16;
    QLabel* l = Live ? new tlivelabel(t, d) : wrapped ? new QLabel(t, d) : new telidedlabel(t, d);
    l->setObjectName(ctlid == -1 ? QStringLiteral("label") : QStringLiteral("id%1").arg(ctlid));
    l->setTextFormat(Qt::PlainText);
    l->setAlignment((Centre ? Qt::AlignHCenter : Qt::AlignLeft) |
                    (wrapped ? Qt::AlignTop : Qt::AlignVCenter));
    l->setWordWrap(wrapped && !Live);
    l->setGeometry(u.rect(x, y, w, h));
    if (auto* live = dynamic_cast<tlivelabel*>(l)) {
        // Its whole text in the framework's information box; Tab reaches it
        // after the template's tab stops.
        live->onopen = [this] { GetModule()->Info(text); };
        const std::vector<QWidget*>& stops = static_cast<tqdialog*>(d)->stops;
        if (!stops.empty())
            QWidget::setTabOrder(stops.back(), l);
        live->settext(t); // at its width now
    } else {
        l->setFocusPolicy(Qt::NoFocus);
    }
    dialogimpl::follow(d, l, Stretch);
    l->show();
    HWindow = l;
    return true;
}

void TStatic::SetText(const std::string& s) {
    text = s;
    const QString t = QString::fromUtf8(s.data(), qsizetype(s.size()));
    if (auto* e = dynamic_cast<telidedlabel*>(static_cast<QLabel*>(HWindow)))
        e->settext(t); // long paths are cut at the start so the end stays in view
    else if (auto* live = dynamic_cast<tlivelabel*>(static_cast<QLabel*>(HWindow)))
        live->settext(t);
    else if (auto* l = static_cast<QLabel*>(HWindow))
        l->setText(t);
}

// ---- TGauge ----

static QProgressBar* barof(TGauge* g) {
    return static_cast<QProgressBar*>(g->HWindow);
}

bool TGauge::create() {
    QWidget* d = widget(Parent);
    if (!d)
        return false;
    HWindow = d->findChild<QProgressBar*>(QStringLiteral("id%1").arg(ctlid));
    return HWindow != nullptr;
}

void TGauge::SetRange(uint64_t r) {
    range = r;
    if (QProgressBar* b = barof(this))
        b->setRange(0, r == 0 ? 0 : 1000);
}

void TGauge::SetValue(uint64_t v) {
    QProgressBar* b = barof(this);
    if (!b || range == 0)
        return;
    b->setValue(int(std::min<double>(1000, std::floor(double(v) * 1000 / double(range)))));
}

int TGauge::GetPermille() {
    QProgressBar* b = barof(this);
    return !b || b->maximum() == 0 ? -1 : b->value();
}

// ---- TDialog ----

bool impl::build(TDialog& d, const dlgtemplate* t) {
    return dialogimpl::build(&d, t);
}

void TDialog::destroy() {
    if (QWidget* w = widget(this)) {
        static_cast<tqdialog*>(w)->owner = nullptr;
        // A modal dialog has been hidden by its end already.
        const bool active = modal || w->isActiveWindow();
        w->hide();
        // As a dialog manager does: the owner becomes active again.
        if (QWidget* p = widget(Parent); p && active && p->isVisible())
            p->activateWindow();
        if (dispatching > 0)
            w->deleteLater();
        else
            delete w;
        HWindow = nullptr;
        for (TWindowsObject* c : children)
            c->HWindow = nullptr;
    }
}

static QWidget* controlof(TDialog* d, int id) {
    QWidget* w = widget(d);
    return w ? w->findChild<QWidget*>(QStringLiteral("id%1").arg(id)) : nullptr;
}

void TDialog::EnableControl(int id, bool enable) {
    if (QWidget* c = controlof(this, id))
        c->setEnabled(enable);
}

bool TDialog::IsControlEnabled(int id) {
    QWidget* c = controlof(this, id);
    return c && c->isEnabled();
}

void TDialog::FocusControl(int id) {
    if (QWidget* c = controlof(this, id))
        c->setFocus(Qt::OtherFocusReason);
}

void TDialog::ShowControl(int id, bool show) {
    if (QWidget* c = controlof(this, id)) {
        c->setVisible(show);
        if (c->property("tabstop").toBool())
            c->setFocusPolicy(show ? Qt::StrongFocus : Qt::NoFocus);
    }
}

bool TDialog::IsControlShown(int id) {
    QWidget* c = controlof(this, id);
    return c && !c->isHidden();
}

void TDialog::SetControlText(int id, const std::string& text) {
    const QString t = QString::fromUtf8(text.data(), qsizetype(text.size()));
    QWidget* c = controlof(this, id);
    if (auto* b = qobject_cast<QAbstractButton*>(c))
        b->setText(t);
    else if (auto* l = qobject_cast<QLabel*>(c))
        l->setText(t);
}

int TDialog::FocusedControl() {
    QWidget* w = widget(this);
    QWidget* f = w ? w->focusWidget() : nullptr;
    for (; f && f != w; f = f->parentWidget())
        if (f->objectName().startsWith(QStringLiteral("id")))
            return f->objectName().mid(2).toInt();
    return -1;
}

void impl::enddialog(TDialog& d, int retval) {
    if (auto* w = static_cast<QDialog*>(widget(&d)))
        w->done(retval);
}

// ---- TModule, TApplication ----

namespace {

QWidget* mainwidget() {
    QWidget* w = theapp && theapp->MainWindow ? widget(theapp->MainWindow) : nullptr;
    return w && w->isVisible() ? w : nullptr;
}

// A box over the main window, centred on it once it has its size; its
// text is its description for a screen reader. A word too long for a line
// (a long name) is wrapped anywhere in it.
class tmessagebox : public QMessageBox {
  public:
    using QMessageBox::QMessageBox;

  protected:
    void showEvent(QShowEvent* e) override {
        QMessageBox::showEvent(e);
        if (QWidget* p = parentWidget())
            move(centred(p->window(), frameGeometry().size()));
    }
};

// Every run of more than `longest` characters without a space gets a place
// to wrap after each of its characters (a zero-width space).
QString wrappable(const QString& t, int longest = 30) {
    QString r;
    int run = 0;
    for (qsizetype i = 0; i < t.size(); ++i) {
        run = t[i].isSpace() ? 0 : run + 1;
        r += t[i];
        if (run == 0 || t[i].isHighSurrogate())
            continue;
        qsizetype end = i + 1;
        while (end < t.size() && !t[end].isSpace())
            ++end;
        if (run + (end - i - 1) > longest && end > i + 1)
            r += QChar(0x200B);
    }
    return r;
}

QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// The box; true when the button `action` (when given) ended it.
bool messagebox(QMessageBox::Icon icon, const std::string& caption, const std::string& text,
                const std::string& details = {}, const std::string& action = {}) {
    const QPointer<QWidget> before = QApplication::focusWidget();
    const QString t = qs(text);
    tmessagebox box(icon, QString::fromUtf8(caption.c_str()), wrappable(t), QMessageBox::Ok,
                    mainwidget());
    if (!details.empty())
        box.setDetailedText(qs(details));
    QPushButton* act =
        action.empty() ? nullptr : box.addButton(qs(action), QMessageBox::ActionRole);
    if (act) {
        box.setDefaultButton(QMessageBox::Ok);
        box.setEscapeButton(QMessageBox::Ok);
    }
    box.setAccessibleName(box.windowTitle());
    box.setAccessibleDescription(t);
    box.exec();
    restorefocus(before);
    return act && box.clickedButton() == act;
}

} // namespace

void impl::errorbox(const std::string& caption, const std::string& text) {
    messagebox(QMessageBox::Critical, caption, text);
}

void impl::infobox(const std::string& caption, const std::string& text,
                   const std::string& details) {
    messagebox(QMessageBox::Information, caption, text, details);
}

bool impl::offerbox(const std::string& caption, const std::string& text,
                    const std::string& action) {
    return messagebox(QMessageBox::Information, caption, text, {}, action);
}

std::string impl::savebox(const std::string& title, const std::string& suggested,
                          const std::string& kind) {
    const QPointer<QWidget> before = QApplication::focusWidget();
    const QString path = QFileDialog::getSaveFileName(
        mainwidget(), qs(title), QFile::decodeName(QByteArray::fromStdString(suggested)),
        kind.empty() ? QString()
                     : qs(kind) + QStringLiteral(";;") +
                           QCoreApplication::translate("owl", impl::allfilestext));
    restorefocus(before);
    const QByteArray b = QFile::encodeName(path);
    return std::string(b.constData(), size_t(b.size()));
}

std::string impl::owltext(const char* source) {
    return QCoreApplication::translate("owl", source).toStdString();
}

std::string impl::owltext(const char* source, const std::string& arg) {
    return QCoreApplication::translate("owl", source)
        .arg(QString::fromStdString(arg))
        .toStdString();
}

std::function<void()> impl::keepfocus() {
    const QPointer<QWidget> before = QApplication::focusWidget();
    return [before] { restorefocus(before); };
}

void impl::runmodal(TDialog& dlg) {
    TDialog* d = &dlg;
    d->SetupWindow();
    auto* w = static_cast<QDialog*>(d->HWindow);
    w->setWindowModality(Qt::ApplicationModal);
    if (exechook) {
        QTimer::singleShot(0, w, [d, w] {
            int id = exechook(*d);
            if (id < 0)
                return; // the hook ended the dialog itself
            if (auto* b = w->findChild<QPushButton*>(QStringLiteral("id%1").arg(id)))
                b->click();
            else if (id == IDCANCEL)
                QApplication::postEvent(
                    w, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
            else
                w->done(id);
        });
    }
    w->exec();
}

static int startargc = 1;
static char startname[] = "qx10to12";
static char* startargv[] = {startname, nullptr};

void impl::appstarted(TApplication& app) {
    if (!QCoreApplication::instance())
        new QApplication(startargc, startargv);
    loadtranslations();
    // No display name: the desktop would add it to every dialog's title.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(app.Resources.desktopentry));
    QApplication::setWindowIcon(makeicon(app.Resources.findicon("MAINICON")));
    static const bool factory = (QAccessible::installFactory(accessiblefactory), true);
    (void)factory;
}

void impl::appended() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void impl::mainmade(TWindowsObject&) {}

int impl::messageloop() {
    return QApplication::exec();
}

void impl::quit() {
    QCoreApplication::quit();
}

// ---- TTimer ----

TTimer::TTimer(int ms, std::function<void()> tick) {
    auto* t = new QTimer;
    t->setInterval(ms);
    QObject::connect(t, &QTimer::timeout, std::move(tick));
    t->start();
    timer = t;
}

TTimer::~TTimer() {
    delete static_cast<QTimer*>(timer);
}

// ---- TFolderWatch ----

namespace {

// The folder and its files are watched: a file still being written keeps
// the settling going.
struct tfolderwatch {
    QFileSystemWatcher watcher;
    QTimer settle;
    QString dir;
    bool contents = true;
    void rewatch() {
        const QStringList now = watcher.files() + watcher.directories();
        if (!now.isEmpty())
            watcher.removePaths(now);
        if (dir.isEmpty())
            return;
        watcher.addPath(dir);
        if (!contents)
            return;
        const QDir d(dir);
        QStringList files;
        for (const QString& f : d.entryList(QDir::Files | QDir::NoDotAndDotDot))
            if (files.size() < 2000)
                files.push_back(d.filePath(f));
        if (!files.isEmpty())
            watcher.addPaths(files);
    }
};

} // namespace

TFolderWatch::TFolderWatch(int settlems, std::function<void()> changed, bool contents) {
    auto* w = new tfolderwatch;
    w->contents = contents;
    w->settle.setSingleShot(true);
    w->settle.setInterval(settlems);
    QObject::connect(&w->settle, &QTimer::timeout, std::move(changed));
    QObject::connect(&w->watcher, &QFileSystemWatcher::directoryChanged, &w->settle, [w] {
        w->rewatch(); // the new files too
        w->settle.start();
    });
    QObject::connect(&w->watcher, &QFileSystemWatcher::fileChanged, &w->settle,
                     [w] { w->settle.start(); });
    impl = w;
}

TFolderWatch::~TFolderWatch() {
    delete static_cast<tfolderwatch*>(impl);
}

void TFolderWatch::Watch(const std::string& dir) {
    auto* w = static_cast<tfolderwatch*>(impl);
    const QString d = QFile::decodeName(QByteArray(dir.data(), qsizetype(dir.size())));
    if (d == w->dir)
        return;
    w->dir = d;
    w->settle.stop();
    w->rewatch();
}

// ---- TWorker (worker.cpp) ----

bool impl::toui(std::function<void()> f) {
    QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection);
    return true;
}

} // namespace owl
