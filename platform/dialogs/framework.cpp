// The dialog framework's objects as far as they are the same over every
// backend: who owns whom, closing while a handler runs, the table of
// responses, modal runs, the boxes' hooks, the application's life. What
// differs comes from the backend through backend.h.
#include "platform/dialogs/backend.h"
#include "platform/dialogs/dialogs.h"
#include "platform/dialogs/template.h"

#include <algorithm>
#include <cstring>

// The framework's own texts are marked here for lupdate (context "owl", as
// translations/CMakeLists.txt reads this file); impl::owltext translates them.
#ifndef QT_TRANSLATE_NOOP
#define QT_TRANSLATE_NOOP(context, text) text
#endif

namespace owl {

namespace impl {

// Set by the TApplication constructor and cleared by its destructor only while it still points to
// that object. It can be null, so its users here test it or pass the null on.
TApplication* theapp = nullptr;
std::function<int(TDialog&)> exechook;
// How many TDialog::dispatch calls are on the stack. Above zero a response method is still
// running, and CloseWindow must not free its object at once.
int dispatching = 0;

// The match is exact and case-sensitive: "listbox" gives unknown. The name must not be null, since
// a std::string is made from it.
ctlkind kindof(const char* cls) {
    const std::string c = cls;
    if (c == "LISTBOX")
        return ctlkind::list;
    if (c == "STATIC")
        return ctlkind::text;
    if (c == "BUTTON")
        return ctlkind::button;
    if (c == "BorShade")
        return ctlkind::shade;
    if (c == "msctls_progress32")
        return ctlkind::gauge;
    return ctlkind::unknown;
}

int leadrank(const std::string& raw) {
    return raw == "." ? 0 : raw == ".." ? 1 : 2;
}

const char* const oktext = QT_TRANSLATE_NOOP("owl", "OK");
const char* const allfilestext = QT_TRANSLATE_NOOP("owl", "All files (*)");

} // namespace impl

namespace {

// An empty hook leaves the question or message to the backend's box; a filled one replaces the box
// altogether.
std::function<void(const std::string&, const std::string&)> errorhook;
std::function<void(const std::string&, const std::string&)> infohook;
std::function<bool(const std::string&, const std::string&)> offerhook;
std::function<std::string(const std::string&, const std::string&)> savehook;
// Objects closed while a handler runs; freed when the outermost one returns.
std::vector<TWindowsObject*> doomed;

} // namespace

using impl::dispatching;
using impl::theapp;

// ---- TWindowsObject ----

TWindowsObject::TWindowsObject(TWindowsObject* parent) : Parent(parent) {
    if (parent)
        module = parent->module;
}

TWindowsObject::~TWindowsObject() {
    // The children belong to this object, so a control entered here must come from new and must
    // not be deleted by anyone else as well.
    for (TWindowsObject* c : children)
        delete c;
}

TModule* TWindowsObject::GetModule() {
    // Climbs the parents until one has a module, and each object passed on the way keeps the
    // answer. A null result is not kept: the next call searches again.
    if (!module)
        module = Parent ? Parent->GetModule() : theapp;
    return module;
}

void TWindowsObject::SetupWindow() {
    for (TWindowsObject* c : children)
        if (!c->create())
            Status = -1;
}

void TWindowsObject::CloseWindow() {
    if (!CanClose())
        return;
    destroy();
    TWindowsObject* self = this;
    const bool mainwindow = theapp && theapp->MainWindow == self;
    // Cleared before the object goes, or the application's destructor would delete it a second
    // time.
    if (mainwindow)
        theapp->MainWindow = nullptr;
    // Inside a handler the object's own method may still be on the stack, so dispatch frees it
    // later.
    if (dispatching > 0)
        doomed.push_back(self);
    else
        delete self;
    // The object may be gone by now: only the local flag is read, no member.
    if (mainwindow)
        impl::quit();
}

// ---- controls ----

TControl::TControl(TDialog* parent, int id) : TWindowsObject(parent), ctlid(id) {
    // Hands the control over to its parent, whose destructor frees it. Without a parent the
    // creator keeps it.
    if (parent)
        parent->children.push_back(this);
}

TListBox::TListBox(TDialog* parent, int id) : TControl(parent, id) {}

void TListBox::MustShow(const std::string& alphabet, int count, const std::string& suffix) {
    mustalphabet = alphabet;
    mustcount = count;
    mustsuffix = suffix;
}

int TListBox::GetSelString(std::string& s) {
    int i = GetSelIndex();
    if (i < 0)
        return -1;
    s = GetString(i);
    return int(s.size());
}

int TListBox::GetSelString(char* s, int maxchars) {
    std::string v;
    if (GetSelString(v) < 0 || maxchars <= 0)
        return -1;
    // One byte is kept for the terminator: with maxchars 5, "README" is cut to "READ" and 4 is
    // returned. With maxchars 1 the result is an empty string and 0.
    size_t n = std::min(v.size(), size_t(maxchars - 1));
    std::memcpy(s, v.data(), n);
    s[n] = '\0';
    return int(n);
}

// At most textlen bytes of the text are kept: "Cancel" with 3 becomes "Can". A negative length or
// a null text gives an empty string.
TStatic::TStatic(TDialog* parent, int id, const char* t, int x_, int y_, int w_, int h_,
                 int textlen)
    : TControl(parent, id),
      text(t ? std::string(t, std::min<size_t>(std::strlen(t), size_t(std::max(textlen, 0))))
             : std::string()),
      x(x_), y(y_), w(w_), h(h_) {}

TGauge::TGauge(TDialog* parent, int id) : TControl(parent, id) {}

// ---- TDialog ----

TDialog::TDialog(TWindowsObject* parent, const char* name)
    : TWindowsObject(parent), Name(name ? name : "") {
    respond(ID_FIRST + IDOK, &TDialog::Ok);
    respond(ID_FIRST + IDCANCEL, &TDialog::Cancel);
}

TDialog::~TDialog() {
    // A modeless dialog was already destroyed in CloseWindow before its delete leads here, so
    // destroy has to bear a second call.
    destroy(); // the base frees the child objects
}

bool TDialog::create() {
    const dlgtemplate* t = theapp ? theapp->Resources.findtemplate(Name.c_str()) : nullptr;
    return t && impl::build(*this, t);
}

void TDialog::SetupWindow() {
    TWindowsObject::SetupWindow();
}

void TDialog::AddKey(int vk, int id) {
    keys.emplace_back(vk, id);
}

void TDialog::CloseWindow() {
    if (modal)
        CloseWindow(IDCANCEL);
    else
        TWindowsObject::CloseWindow();
}

void TDialog::CloseWindow(int retval) {
    // A modeless dialog has no one waiting for a result, so retval is dropped. The qualified call
    // goes straight to the base version, not back through the overload above.
    if (!modal) {
        TWindowsObject::CloseWindow();
        return;
    }
    if (!CanClose())
        return;
    Result = retval;
    // Ends the modal run but frees nothing: ExecDialog still reads Result and then deletes the
    // dialog.
    impl::enddialog(*this, retval);
}

void TDialog::Ok(TMessage&) {
    CloseWindow(IDOK);
}
void TDialog::Cancel(TMessage&) {
    CloseWindow(IDCANCEL);
}

void TDialog::dispatch(TMessage& msg) {
    auto it = responses.find(msg.Message);
    if (it == responses.end())
        return;
    ++dispatching;
    it->second(msg);
    // Handlers nest, for instance when one runs a modal dialog whose button dispatches in turn. An
    // object closed at depth 2 outlives the return to depth 1 and is freed at 0.
    if (--dispatching == 0 && !doomed.empty()) {
        std::vector<TWindowsObject*> now;
        // Emptying the shared list first means that a dispatch started from one of the destructors
        // cannot free the same objects again.
        now.swap(doomed);
        for (TWindowsObject* w : now)
            delete w; // may be this object: nothing of it is used after
    }
}

// ---- TModule, TApplication ----

TModule::TModule(const char* name, HINSTANCE instance, const char* cmdline)
    : Name(name ? name : ""), hInstance(instance), lpCmdLine(cmdline ? cmdline : "") {}

TModule::~TModule() = default;

void TModule::Error(const std::string& text) {
    if (errorhook) {
        errorhook(Name, text);
        return;
    }
    impl::errorbox(Name, text);
}

void TModule::Info(const std::string& text) {
    if (infohook) {
        infohook(Name, text);
        return;
    }
    impl::infobox(Name, text, {});
}

void TModule::Info(const std::string& text, const std::string& details) {
    if (infohook) {
        // The hook takes a single text, so the details follow after a blank line: "Saved" and
        // "a.txt" arrive as "Saved\n\na.txt".
        infohook(Name, details.empty() ? text : text + "\n\n" + details);
        return;
    }
    impl::infobox(Name, text, details);
}

bool TModule::Offer(const std::string& text, const std::string& action) {
    if (offerhook)
        return offerhook(text, action);
    return impl::offerbox(Name, text, action);
}

std::string TModule::SaveAs(const std::string& title, const std::string& suggested,
                            const std::string& kind) {
    if (savehook)
        return savehook(title, suggested);
    return impl::savebox(title, suggested, kind);
}

TWindowsObject* TModule::MakeWindow(TWindowsObject* w) {
    // Takes the window over: on failure it is deleted and null returned, so a caller must go on
    // with the result, not with the pointer it passed.
    if (!w)
        return nullptr;
    w->module = this;
    if (w->Status != 0) {
        Error(
            impl::owltext(QT_TRANSLATE_NOOP("owl", "Cannot create the window: not enough memory")));
        delete w;
        return nullptr;
    }
    if (!w->create()) {
        auto* d = dynamic_cast<TDialog*>(w);
        Error(
            d ? impl::owltext(QT_TRANSLATE_NOOP("owl", "Cannot create the dialog \"%1\""), d->Name)
              : impl::owltext(QT_TRANSLATE_NOOP("owl", "Cannot create the window")));
        delete w;
        return nullptr;
    }
    w->SetupWindow();
    if (w->visible)
        w->Show(SW_SHOW);
    return w;
}

// The dialog is freed on every path, so the caller's pointer is dead afterwards. A dialog that
// cannot be created gives -1; a null one or one with a bad Status gives IDCANCEL.
int TModule::ExecDialog(TDialog* d) {
    if (!d)
        return IDCANCEL;
    if (d->Status != 0) {
        delete d;
        return IDCANCEL;
    }
    d->module = this;
    // Must be set before the dialog runs, since CloseWindow chooses by it between ending the modal
    // run and deleting the object.
    d->modal = true;
    const std::function<void()> restorefocus = impl::keepfocus();
    if (!d->create()) {
        Error(impl::owltext(QT_TRANSLATE_NOOP("owl", "Cannot create the dialog \"%1\""), d->Name));
        delete d;
        return -1;
    }
    impl::runmodal(*d);
    int r = d->Result;
    delete d;
    restorefocus();
    return r;
}

TApplication::TApplication(const char* name, HINSTANCE instance, HINSTANCE prev,
                           const char* cmdline, int cmdshow, const dlgresources& resources)
    : TModule(name, instance, cmdline), hPrevInstance(prev), nCmdShow(cmdshow),
      Resources(resources) {
    theapp = this;
    impl::appstarted(*this);
}

TApplication::~TApplication() {
    // The window goes while theapp is still set and before the backend is told of the end, as its
    // destructors may need both.
    delete MainWindow;
    MainWindow = nullptr;
    impl::appended();
    if (theapp == this)
        theapp = nullptr;
}

void TApplication::InitInstance() {
    InitMainWindow();
    // InitMainWindow is expected to leave an uncreated window in MainWindow. Storing the result
    // back turns a failed one into null instead of a dangling pointer.
    MainWindow = MakeWindow(MainWindow);
    if (MainWindow) {
        impl::mainmade(*MainWindow);
        MainWindow->Show(nCmdShow);
    } else {
        // Keeps Run from entering the message loop.
        Status = -1;
    }
}

void TApplication::Run() {
    if (!hPrevInstance)
        InitApplication();
    InitInstance();
    if (Status == 0)
        MessageLoop();
}

int TApplication::MessageLoop() {
    // With no main window, no closing of it could call quit to end the loop.
    if (!MainWindow)
        return 0;
    return impl::messageloop();
}

void setexechook(std::function<int(TDialog&)> hook) {
    impl::exechook = std::move(hook);
}

// As with the other box hooks, an empty function brings the backend's box back.
void seterrorhook(std::function<void(const std::string&, const std::string&)> hook) {
    errorhook = std::move(hook);
}

void setinfohook(std::function<void(const std::string&, const std::string&)> hook) {
    infohook = std::move(hook);
}

void setofferhook(std::function<bool(const std::string&, const std::string&)> hook) {
    offerhook = std::move(hook);
}

void setsavehook(std::function<std::string(const std::string&, const std::string&)> hook) {
    savehook = std::move(hook);
}

} // namespace owl
