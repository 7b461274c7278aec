// The sample's resources, in our own form: dialog template 102 (controls in tab order at their
// places in dialog units), its list data, and the application icon 128.
#include "sample/Resources.h"

#include "sample/resource.h"

namespace {

// The styles below all start from this one, so a control built on them is visible as soon as the
// dialog shows.
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
// A label has no WS_TABSTOP, so the Tab key passes over it to the field in the next row. WS_GROUP
// starts a new group at each label, which keeps the arrow keys from crossing from one field's
// group into the next.
constexpr DWORD kLabel = kChild | WS_GROUP | SS_LEFT;
// ES_AUTOHSCROLL lets a value longer than the box be typed; without it the edit control refuses
// characters once the visible width is full.
constexpr DWORD kEdit = kChild | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL;
constexpr DWORD kPassword = kEdit | ES_PASSWORD;
// CBS_DROPDOWNLIST allows no free text, so a selection is set by index, as ApplyOptionsToForm
// does. There is no CBS_SORT: sorting would break the match between index and meaning.
constexpr DWORD kList = kChild | WS_TABSTOP | CBS_DROPDOWNLIST;
// BS_AUTOCHECKBOX flips its own mark on a click, so no handler is needed for that.
constexpr DWORD kCheck = kChild | WS_TABSTOP | BS_AUTOCHECKBOX;
// The status log is read-only yet keeps WS_TABSTOP, so the keyboard can reach it to scroll and
// copy. With ES_AUTOHSCROLL a long line runs on to the right instead of wrapping.
constexpr DWORD kStatus = kChild | WS_TABSTOP | WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOHSCROLL;

using C = ControlClass;
using A = Anchor;

// A row holds class, ID, text, x, y, width, height, style and anchor. The wide fields end at 87 +
// 227 = 314, as do the status box (7 + 307) and the right button (264 + 50), which leaves 7 units
// to the dialog's width of 321. A label must stay directly before its field, because a mnemonic
// such as the one in "&URL" moves the focus to the next control. Labels share IDC_STATIC, so a
// label cannot be looked up by ID.
const DialogItemTemplate kMainDialogItems[] = {
    {C::Static, IDC_STATIC, "&URL to download:", 7, 14, 58, 8, kLabel, A::None},
    {C::Edit, IDC_URL, "", 87, 11, 227, 13, kEdit, A::StretchX},
    {C::Static, IDC_STATIC, "File to download into:", 7, 28, 70, 8, kLabel, A::None},
    {C::Edit, IDC_FILE_TO_DOWNLOAD_INTO, "", 87, 26, 227, 13, kEdit, A::StretchX},
    {C::Static, IDC_STATIC, "File to upload:", 7, 44, 67, 8, kLabel, A::None},
    {C::Edit, IDC_FILE_TO_UPLOAD, "", 87, 41, 227, 13, kEdit, A::StretchX},
    {C::Static, IDC_STATIC, "HTTP Username:", 7, 58, 58, 10, kLabel, A::None},
    {C::Edit, IDC_HTTP_USERNAME, "", 87, 56, 227, 13, kEdit, A::StretchX},
    {C::Static, IDC_STATIC, "HTTP Password:", 7, 74, 73, 10, kLabel, A::None},
    {C::Edit, IDC_HTTP_PASSWORD, "", 87, 71, 227, 13, kPassword, A::StretchX},
    {C::Static, IDC_STATIC, "Proxy Server:", 7, 89, 57, 10, kLabel, A::None},
    {C::Edit, IDC_PROXY_SERVER, "", 87, 86, 227, 13, kEdit, A::StretchX},
    {C::Static, IDC_STATIC, "Proxy Username:", 7, 104, 72, 10, kLabel, A::None},
    {C::Edit, IDC_PROXY_USERNAME, "", 87, 101, 227, 13, kEdit, A::StretchX},
    {C::Static, IDC_STATIC, "Proxy Password:", 7, 119, 71, 10, kLabel, A::None},
    {C::Edit, IDC_PROXY_PASSWORD, "", 87, 116, 227, 13, kPassword, A::StretchX},
    {C::Static, IDC_STATIC, "Resume Download at file offset:", 7, 132, 63, 19, kLabel, A::None},
    {C::Edit, IDC_RESUME_OFFSET, "", 87, 133, 53, 13, kEdit, A::None},
    {C::Static, IDC_STATIC, "HTTP Verb:", 156, 135, 41, 10, kLabel, A::None},
    {C::Edit, IDC_HTTP_VERB, "", 203, 133, 53, 13, kEdit, A::None},
    {C::Static, IDC_STATIC, "Connection Type:", 7, 153, 76, 10, kLabel, A::None},
    {C::ComboBox, IDC_CONNECTION_TYPE, "", 87, 152, 227, 45, kList, A::StretchX},
    {C::Static, IDC_STATIC, "Limit Speed (KB/S) 0 to Disable", 7, 168, 80, 19, kLabel, A::None},
    {C::Edit, IDC_LIMIT_SPEED, "", 87, 168, 193, 13, kEdit, A::None},
    {C::Static, IDC_STATIC, "Referrer Header:", 7, 186, 72, 10, kLabel, A::None},
    {C::Edit, IDC_REFERRER, "", 87, 183, 227, 13, kEdit, A::StretchX},
    {C::Static, IDC_STATIC, "Accept Types Header:", 7, 201, 96, 10, kLabel, A::None},
    {C::Edit, IDC_ACCEPT_TYPES, "", 87, 198, 227, 13, kEdit, A::StretchX},
    {C::Static, IDC_STATIC, "Proxy Preauth Scheme", 7, 216, 97, 10, kLabel, A::None},
    {C::ComboBox, IDC_PROXY_PREAUTH_SCHEME, "", 87, 214, 227, 69, kList, A::StretchX},
    {C::Static, IDC_STATIC, "HTTP Preauth Scheme", 7, 233, 100, 10, kLabel, A::None},
    {C::ComboBox, IDC_HTTP_PREAUTH_SCHEME, "", 87, 232, 227, 60, kList, A::StretchX},
    {C::Button, IDC_NO_URL_REDIRECT, "No URL Redirect", 7, 246, 95, 12, kCheck, A::None},
    {C::Button, IDC_ASYNC_DOWNLOAD, "Async Download", 7, 259, 95, 12, kCheck, A::None},
    {C::Button, IDC_USE_HTTP_PREAUTHENTICATION, "Use HTTP Preauthentication", 116, 246, 108, 12, kCheck, A::None},
    {C::Button, IDC_USE_PROXY_PREAUTHENTICATION, "Use Proxy Preauthentication", 116, 259, 129, 12, kCheck, A::None},
    {C::Static, IDC_STATIC, "Status:", 7, 279, 24, 8, kLabel, A::None},
    {C::Edit, IDC_STATUS, "", 7, 292, 307, 96, kStatus, A::StretchXY},
    {C::Button, IDC_DOWNLOAD, "&Download", 207, 391, 50, 14, kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, A::MoveXY},
    {C::Button, IDCANCEL, "Ok", 264, 391, 50, 14, kChild | WS_TABSTOP | BS_PUSHBUTTON, A::MoveXY},
};

// Within one list the order counts, since code selects entries by position: "Use Proxy Server
// Connection" is index 2 and "Digest" is index 3. Adding or moving an entry means changing the
// name arrays in SampleOptions.cpp too. Both scheme lists must keep the same order, as one array
// there serves them both.
const DialogInitEntry kMainDialogInit[] = {
    {IDC_CONNECTION_TYPE, "Use Preconfigued WinHttp Settings (ProxyCfg)"},
    {IDC_CONNECTION_TYPE, "Use Direct Connection"},
    {IDC_CONNECTION_TYPE, "Use Proxy Server Connection"},
    {IDC_PROXY_PREAUTH_SCHEME, "Basic"},
    {IDC_PROXY_PREAUTH_SCHEME, "NTLM"},
    {IDC_PROXY_PREAUTH_SCHEME, "Passport"},
    {IDC_PROXY_PREAUTH_SCHEME, "Digest"},
    {IDC_PROXY_PREAUTH_SCHEME, "Negotiate"},
    {IDC_HTTP_PREAUTH_SCHEME, "Basic"},
    {IDC_HTTP_PREAUTH_SCHEME, "NTLM"},
    {IDC_HTTP_PREAUTH_SCHEME, "Passport"},
    {IDC_HTTP_PREAUTH_SCHEME, "Digest"},
    {IDC_HTTP_PREAUTH_SCHEME, "Negotiate"},
};

// The size is in dialog units, which scale with the font named here, so another font or point size
// resizes the whole form. WS_THICKFRAME lets the user resize the window, and the anchors in the
// item rows matter then. The counts come from std::size and follow the arrays when rows are added.
const DialogTemplate kDialogs[] = {
    {IDD_TESTVANTREL_DIALOG, "Sample App for Vantrel", 321, 412, "MS Shell Dlg", 8,
     WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | DS_SETFONT | DS_FIXEDSYS,
     WS_EX_APPWINDOW, kMainDialogItems, static_cast<int>(std::size(kMainDialogItems)),
     kMainDialogInit, static_cast<int>(std::size(kMainDialogInit))},
};

// 32 x 32: a blue tile with a white arrow into a tray.
const char* const kMainIcon[] = {
    "32 32 4 1",
    "  c None",
    "b c #2E6FD8",
    "d c #1F4FA8",
    "w c #FFFFFF",
    "      bbbbbbbbbbbbbbbbbbbb      ",
    "   bbbbbbbbbbbbbbbbbbbbbbbbbb   ",
    "  bbbbbbbbbbbbbbbbbbbbbbbbbbbb  ",
    " bbbbbbbbbbbbbbbbbbbbbbbbbbbbdd ",
    " bbbbbbbbbbbbbbbbbbbbbbbbbbbddd ",
    " bbbbbbbbbbbbwwwwwwbbbbbbbbdddd ",
    "bbbbbbbbbbbbbwwwwwwbbbbbbbdddddd",
    "bbbbbbbbbbbbbwwwwwwbbbbbbddddddd",
    "bbbbbbbbbbbbbwwwwwwbbbbbdddddddd",
    "bbbbbbbbbbbbbwwwwwwbbbbddddddddd",
    "bbbbbbbbbbbbbwwwwwwbbbdddddddddd",
    "bbbbbbbbbbbbbwwwwwwbbddddddddddd",
    "bbbbbbbbbbbbbwwwwwwbdddddddddddd",
    "bbbbbbbbbbbbbwwwwwwddddddddddddd",
    "bbbbbbbbbbbbbwwwwwwddddddddddddd",
    "bbbbbbbbbbbbbwwwwwwddddddddddddd",
    "bbbbbbbbbwwwwwwwwwwwwwwddddddddd",
    "bbbbbbbbbbwwwwwwwwwwwwdddddddddd",
    "bbbbbbbbbbbwwwwwwwwwwddddddddddd",
    "bbbbbbbbbbbbwwwwwwwwdddddddddddd",
    "bbbbbbwwwbbbdwwwwwwddddwwwdddddd",
    "bbbbbbwwwbbdddwwwwdddddwwwdddddd",
    "bbbbbbwwwbdddddwwddddddwwwdddddd",
    "bbbbbbwwwddddddddddddddwwwdddddd",
    "bbbbbbwwwwwwwwwwwwwwwwwwwwdddddd",
    "bbbbbbwwwwwwwwwwwwwwwwwwwwdddddd",
    " bbbbbwwwwwwwwwwwwwwwwwwwwddddd ",
    " bbbbdddddddddddddddddddddddddd ",
    " bbbddddddddddddddddddddddddddd ",
    "  bddddddddddddddddddddddddddd  ",
    "   dddddddddddddddddddddddddd   ",
    "      dddddddddddddddddddd      ",
};

// The picture is in XPM form: "32 32 4 1" announces width, height, four colours and one character
// a pixel. Four colour lines and 32 rows of 32 characters must therefore follow, and a new colour
// means raising the third number.
const IconResource kIcons[] = {{IDR_MAINFRAME, kMainIcon}};

// Holds pointers into the arrays above, not copies. They have static storage, so the table stays
// valid for the whole run.
const ResourceTable kResources = {kDialogs, static_cast<int>(std::size(kDialogs)), kIcons,
                                  static_cast<int>(std::size(kIcons))};

}  // namespace

// Hands out the one shared table; a caller neither copies nor frees it.
const ResourceTable& SampleResources() { return kResources; }
