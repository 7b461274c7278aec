// The public headers after X11's, GLib's, GTK's and wxWidgets' headers, whose macros (None,
// Bool, Status, True, False, Success, TRUE, FALSE, ...) must not meet a name of ours.
#include <X11/X.h>
#include <X11/Xlib.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <wx/wx.h>

#include "library/Fetch.h"
#include "library/Vantrel.h"

int main()
{
    const BOOL done = TRUE;
    const gboolean alsoDone = FALSE;
    const Bool x11Done = True;
    const Vantrel::EResumeOutcome outcome = Vantrel::EResumeOutcome::NotResumed;
    return done && !alsoDone && x11Done && outcome != Vantrel::EResumeOutcome::Verified &&
                   !Vantrel::DescribeError(E_FAIL).empty() && wxString("ok").length() == 2
               ? 0
               : 1;
}
