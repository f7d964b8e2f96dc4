// A small dialog framework: an application object, dialogs made from named
// templates, list boxes, static texts, progress bars, and control
// notifications routed to member handlers through a table of message
// responses; timers, and work on threads of its own whose results come back
// to the thread that runs the dialogs.
//
// Every control a template makes a tab stop is reached with Tab, in the
// template's tab order; a focused list box shows its focus; Enter in a list
// box is taken as a double-click on its entry, Backspace and Alt+Up as
// LBN_UP. Every control has a name for a screen reader: a button its text, a
// list box its title (dlgtemplate::labels), any other what the program sets.
//
// Nothing of the toolkit underneath shows through this header.
#pragma once

#include "platform/dialogs/template.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace owl {

using HINSTANCE = void*;
using HWND = void*;

enum { SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_SHOW = 5 };
enum { IDOK = 1, IDCANCEL = 2 };
inline constexpr uint16_t ID_FIRST = 0x8000; // notification from control N: ID_FIRST + N
enum : uint16_t {
    BN_CLICKED = 0,
    LBN_SELCHANGE = 1,
    LBN_DBLCLK = 2, // a double-click on an entry, or Enter
    LBN_UP = 0x100, // Backspace or Alt+Up: the keyboard's way up a level
    // IDCANCEL from the window's close button (BN_CLICKED: Escape, or a
    // button of id 2).
    CN_CLOSE = 0x200,
};
// Keys a dialog can take as a button's click (TDialog::AddKey).
enum : int { VK_F5 = 0x74 };

struct TMessage {
    HWND Receiver = nullptr;
    uint16_t Message = 0;
    uint16_t WParam = 0;
    uint32_t LParam = 0;
    uint32_t Result = 0;
    uint16_t LPLo() const { return uint16_t(LParam & 0xFFFF); }
    uint16_t LPHi() const { return uint16_t(LParam >> 16); }
};

class TModule;
class TDialog;

class TWindowsObject {
  public:
    explicit TWindowsObject(TWindowsObject* parent);
    virtual ~TWindowsObject();
    TWindowsObject(const TWindowsObject&) = delete;
    TWindowsObject& operator=(const TWindowsObject&) = delete;

    TWindowsObject* Parent;
    int Status = 0; // non-zero when construction failed
    HWND HWindow = nullptr;

    TModule* GetModule();
    virtual void SetupWindow();
    virtual bool CanClose() { return true; }
    // Destroys the window and frees the object (for a modal dialog: ends it).
    virtual void CloseWindow();
    void Show(int cmd);
    // Paints the window now, without handling any user input.
    void UpdateWindow();
    // The window's title (for a window without a caption bar: its name for
    // a screen reader and the desktop).
    void SetCaption(const std::string& text);

  protected:
    friend class TModule;
    friend class TControl;
    friend struct dialogimpl;
    virtual bool create() = 0;
    virtual void destroy() {}
    std::vector<TWindowsObject*> children;
    TModule* module = nullptr;
    bool visible = false; // the template makes the window visible at creation
};

// A child control that takes over a template control by id, or is created
// by code.
class TControl : public TWindowsObject {
  public:
    TControl(TDialog* parent, int id);
    int id() const { return ctlid; }
    // What a screen reader calls the control.
    void SetAccessibleName(const std::string& name);

  protected:
    bool create() override { return true; }
    int ctlid;
};

class TListBox : public TControl {
  public:
    TListBox(TDialog* parent, int id);
    // Entries are byte strings: shown decoded, given back unchanged.
    int AddString(const std::string& s);
    void ClearList();
    int GetCount();
    // The selected entry into s, at most maxchars - 1 bytes and a zero;
    // its length, or -1 (s untouched) when nothing is selected.
    int GetSelString(char* s, int maxchars);
    int GetSelString(std::string& s); // the whole entry, any length
    int GetSelIndex();                // the first selected, or -1
    int SetSelIndex(int index);       // -1 clears the selection
    // Every selected entry, in shown order (a list of LBS_EXTENDEDSEL may
    // have several).
    std::vector<std::string> GetSelStrings();
    // Selects exactly the entries of those names that are in the list; the
    // focus goes to the first of them. The number selected.
    int SetSelStrings(const std::vector<std::string>& names);
    // What the list says in its box while it has no entries ("" nothing).
    void SetEmptyText(const std::string& text);
    std::string GetString(int index); // in shown order
    // Before the dialog is made: entries of `count` characters, each any of
    // `alphabet`, followed by `suffix`, must show whole at the dialog's
    // font. The dialog's unit grows (never shrinks) until they do.
    void MustShow(const std::string& alphabet, int count, const std::string& suffix);

  protected:
    friend struct dialogimpl;
    bool create() override;
    std::string emptytext;
    std::string mustalphabet, mustsuffix;
    int mustcount = 0;
};

class TStatic : public TControl {
  public:
    // A static text made by code, placed in dialog units of its dialog. A
    // text two lines high or more is wrapped at words; one line high, it is
    // cut at its start where it is too long (a path keeps its end in view).
    TStatic(TDialog* parent, int id, const char* text, int x, int y, int w, int h, int textlen);
    void SetText(const std::string& s);
    // How it follows a resizable dialog's growth (see dlgstretch).
    dlgstretch Stretch{0, 0, 0, 0};
    // Set before the window is made: a status line, whose every new text
    // a screen reader says; a centred text.
    bool Live = false;
    bool Centre = false;

  protected:
    bool create() override;
    std::string text;
    int x, y, w, h;
};

// A progress bar of a template, taken over by id.
class TGauge : public TControl {
  public:
    TGauge(TDialog* parent, int id);
    // How much there is to do; 0: not known (the bar shows that it is busy).
    void SetRange(uint64_t range);
    void SetValue(uint64_t value); // of the range
    // In thousandths of the range, or -1 while busy.
    int GetPermille();

  protected:
    bool create() override;
    uint64_t range = 0;
};

class TDialog : public TWindowsObject {
  public:
    TDialog(TWindowsObject* parent, const char* name);
    ~TDialog() override;

    std::string Name;
    int Result = 0; // the value a modal dialog ended with

    void SetupWindow() override;
    void CloseWindow() override;
    void CloseWindow(int retval);
    virtual void Ok(TMessage& msg);
    virtual void Cancel(TMessage& msg);

    // Routes a message through the table of responses.
    void dispatch(TMessage& msg);

    // A control of the template by id: taken out of use (greyed, out of the
    // tab order) or given back; focused.
    void EnableControl(int id, bool enable);
    bool IsControlEnabled(int id);
    void FocusControl(int id);
    // A control of the template shown or hidden (out of the tab order).
    void ShowControl(int id, bool show);
    bool IsControlShown(int id);
    // A button or static text of the template given a new text; a button's
    // access key (the letter after its '&') and its name for a screen reader
    // follow it.
    void SetControlText(int id, const std::string& text);
    // Before the dialog is made: the key `vk` (VK_F5) anywhere in the
    // dialog is a click of the button `id`.
    void AddKey(int vk, int id);
    // Before the dialog is made: files and folders dragged from a file
    // manager may be dropped on it; Dropped gets their paths (anything
    // that is not a local file as it was given).
    bool AcceptFiles = false;
    virtual void Dropped(const std::vector<std::string>& paths) { (void)paths; }
    // The id of the control that has the focus in the dialog (-1 for a
    // static text or none).
    int FocusedControl();

  protected:
    template <class T> void respond(uint16_t message, void (T::*handler)(TMessage&)) {
        T* self = static_cast<T*>(this);
        responses[message] = [self, handler](TMessage& m) { (self->*handler)(m); };
    }
    bool create() override;
    void destroy() override;

  private:
    friend struct dialogimpl;
    friend class TModule;
    std::map<uint16_t, std::function<void(TMessage&)>> responses;
    std::vector<std::pair<int, int>> keys; // AddKey's
    bool modal = false;
};

class TModule {
  public:
    TModule(const char* name, HINSTANCE instance, const char* cmdline);
    virtual ~TModule();

    std::string Name;
    HINSTANCE hInstance;
    std::string lpCmdLine;
    int Status = 0;

    // Creates a window object's window modeless; nullptr (and the object
    // freed) when it cannot be made.
    TWindowsObject* MakeWindow(TWindowsObject* w);
    // Runs a dialog modally; frees it in every case. 1 or 2 as it ended,
    // 2 when the object is refused, negative when its window cannot be made.
    int ExecDialog(TDialog* d);
    // The framework's error box and information box, captioned with the
    // module's name, over the main window.
    void Error(const std::string& text);
    void Info(const std::string& text);
    // The information box with more to read on request: `details` behind
    // a button of the box (where a backend has none, under the text, its
    // first lines).
    void Info(const std::string& text, const std::string& details);
    // The information box with a second button, `action` (its text, with
    // its access key), beside OK: true when that was pressed. OK is the
    // default, and Escape and the close button end the box as OK does.
    bool Offer(const std::string& text, const std::string& action);
    // The system's box that asks where to save a file: the path chosen,
    // "" when the person cancelled. `suggested` is the path it starts with
    // (its folder and name); `kind` names the files, as "Run logs
    // (*.jsonl)". A file that exists is replaced only if the person says
    // so in the box.
    std::string SaveAs(const std::string& title, const std::string& suggested,
                       const std::string& kind);
};

class TApplication : public TModule {
  public:
    // The program's dialog templates and icons come with it.
    TApplication(const char* name, HINSTANCE instance, HINSTANCE prev, const char* cmdline,
                 int cmdshow, const dlgresources& resources);
    ~TApplication() override;

    TWindowsObject* MainWindow = nullptr;
    HINSTANCE hPrevInstance;
    int nCmdShow;
    const dlgresources& Resources;

    virtual void Run();
    virtual void InitApplication() {}
    virtual void InitInstance();
    virtual void InitMainWindow() {}
    int MessageLoop();
};

// Calls a function on the dialogs' thread every `ms` milliseconds for as long
// as it lives.
class TTimer {
  public:
    TTimer(int ms, std::function<void()> tick);
    ~TTimer();
    TTimer(const TTimer&) = delete;
    TTimer& operator=(const TTimer&) = delete;

  private:
    void* timer;
};

// Watches a folder's entries: `changed` is called on the dialogs' thread
// once they have stopped changing for `settlems` milliseconds (a file being
// copied in is seen once it has settled). Without `contents`, what needs
// following is only which names the folder holds (a backend may call
// `changed` for more).
class TFolderWatch {
  public:
    TFolderWatch(int settlems, std::function<void()> changed, bool contents = true);
    ~TFolderWatch();
    TFolderWatch(const TFolderWatch&) = delete;
    TFolderWatch& operator=(const TFolderWatch&) = delete;
    // Watches `dir` (an absolute path) instead of what it watched; "" none.
    void Watch(const std::string& dir);

  private:
    void* impl;
};

// Work on a thread of its own, whose results come back to the dialogs'
// thread: what the work shows is posted there, what it asks is asked there
// while it waits, and once it has returned `done` is called there.
class TWorker {
  public:
    TWorker();
    // Waits for the work to end; what it posts or asks from now on is
    // dropped (an asking call returns false), and `done` is not called.
    ~TWorker();
    TWorker(const TWorker&) = delete;
    TWorker& operator=(const TWorker&) = delete;

    // Starts `work`; false when no thread can be had (nothing runs).
    bool Start(std::function<void()> work, std::function<void()> done);
    // From Start until `done` has been called.
    bool Running() const { return running; }

    // For the work: has `f` called on the dialogs' thread, in the order
    // posted, and before `done`.
    void Post(std::function<void()> f);
    // For the work: calls `f` on the dialogs' thread and waits for it; false
    // when it was not called (the worker is being destroyed).
    bool Call(std::function<void()> f);

  private:
    struct tstate;
    std::shared_ptr<tstate> state;
    void* thread = nullptr;
    bool running = false;
};

// For tests and picture making: answer modal dialogs and error boxes without
// a user. The dialog hook gets each modal dialog once it is on screen and
// returns the id of the button to press (2 with no such button: Escape), or
// a negative value when it ended the dialog itself.
void setexechook(std::function<int(TDialog&)> hook);
void seterrorhook(std::function<void(const std::string& caption, const std::string& text)> hook);
void setinfohook(std::function<void(const std::string& caption, const std::string& text)> hook);
// The offer hook answers Offer (true: the action); the save hook answers
// SaveAs with the path "chosen" ("" cancels).
void setofferhook(std::function<bool(const std::string& text, const std::string& action)> hook);
void setsavehook(
    std::function<std::string(const std::string& title, const std::string& suggested)> hook);

// What the program says of its command line for --help and --version: it
// defines this, as it defines WinMain.
struct tcmdline {
    const char* name; // the program's name, as a user types it
    const char* version;
    const char* description; // a line on what it does
    const char* arg;         // its one optional argument: a word for it
    const char* argtext;     // and what it is
    // Options of the program's own, each taking several of the argument
    // (a null name ends the list); one at most is given.
    const struct tcmdflag {
        const char* name; // without its dashes
        const char* text; // what it does, for --help
    }* flags = nullptr;
};
extern const tcmdline programcmdline;

// The command line as the framework's main read it when one of the
// program's own options was given: its name and every argument, in order
// (empty otherwise, and on Windows).
struct tcmdargs {
    std::string flag;
    std::vector<std::string> args;
};
inline tcmdargs& cmdargs() {
    static tcmdargs a;
    return a;
}

} // namespace owl

// The program's entry point, called by the framework's main.
int WinMain(owl::HINSTANCE instance, owl::HINSTANCE prev, char* cmdline, int cmdshow);
