// The public headers after GLib's and GTK's, which define TRUE and FALSE as macros.
#include <glib.h>
#include <gtk/gtk.h>

#include "library/Vantrel.h"

int main()
{
    const BOOL done = TRUE;
    const gboolean alsoDone = FALSE;
    return done && !alsoDone && !Vantrel::DescribeError(E_FAIL).empty() ? 0 : 1;
}
