// A small dialog framework: an application object, dialogs made from named
// templates, list boxes, static texts, and control notifications routed to
// member handlers through a table of message responses.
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
enum : uint16_t { BN_CLICKED = 0, LBN_SELCHANGE = 1, LBN_DBLCLK = 2 };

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
    int GetSelIndex();
    int SetSelIndex(int index);       // -1 clears the selection
    std::string GetString(int index); // in shown order
    // Before the dialog is made: entries of `count` characters, each any of
    // `alphabet`, followed by `suffix`, must show whole at the dialog's
    // font. The dialog's unit grows (never shrinks) until they do.
    void MustShow(const std::string& alphabet, int count, const std::string& suffix);

  protected:
    friend struct dialogimpl;
    bool create() override;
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

  protected:
    bool create() override;
    std::string text;
    int x, y, w, h;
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
    // The framework's error box, captioned with the module's name.
    void Error(const std::string& text);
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

// For tests and picture making: answer modal dialogs and error boxes without
// a user. The dialog hook gets each modal dialog once it is on screen and
// returns the id of the button to press (2 with no such button: Escape), or
// a negative value when it ended the dialog itself.
void setexechook(std::function<int(TDialog&)> hook);
void seterrorhook(std::function<void(const std::string& caption, const std::string& text)> hook);

} // namespace owl

// The program's entry point, called by the framework's main.
int WinMain(owl::HINSTANCE instance, owl::HINSTANCE prev, char* cmdline, int cmdshow);
