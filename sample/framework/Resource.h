// Resources given as data: dialog templates in dialog units, their list initialisation data,
// and icons. A program registers one resource table; the framework looks entries up by id.
#pragma once

#include <string_view>

#include "sample/framework/WinDefs.h"

enum class ControlClass { Static, Edit, Button, ComboBox };

// How a control follows a resized dialog (the template places it for the original size).
enum class Anchor {
    None,      // keeps its place and size
    StretchX,  // widens with the dialog
    StretchXY, // widens and grows taller
    MoveXY,    // keeps its distance to the bottom-right corner
};

struct DialogItemTemplate {
    ControlClass cls;
    int id;                 // IDC_STATIC (-1) for labels
    std::string_view text;  // label, button or check box text; empty for edits and lists
    short x, y, cx, cy;     // dialog units
    DWORD style;            // WS_* plus the class's own styles
    Anchor anchor;
};

// One list-initialisation record: a string added to a combo box when the dialog is created.
struct DialogInitEntry {
    int controlId;
    std::string_view text;
};

struct DialogTemplate {
    UINT id;
    std::string_view caption;
    short cx, cy;                 // dialog units
    std::string_view fontName;
    int fontPointSize;
    DWORD style;
    DWORD exStyle;
    const DialogItemTemplate* items;  // in tab order
    int itemCount;
    const DialogInitEntry* initData;  // in the order the strings are added
    int initCount;
};

struct IconResource {
    UINT id;
    const char* const* xpm;  // XPM image lines
};

struct ResourceTable {
    const DialogTemplate* dialogs;
    int dialogCount;
    const IconResource* icons;
    int iconCount;
};

// The program's resources; the application sets them before it creates any window.
void AfxSetResourceTable(const ResourceTable* table);
const DialogTemplate* AfxFindDialogTemplate(UINT id);
const IconResource* AfxFindIconResource(UINT id);
