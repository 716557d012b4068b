#pragma once
#include <glib.h>

namespace platform {

// The program's GLib log writer: the default one, except for a fatal error
// while the app is quitting (see the .cpp).
GLogWriterOutput quit_aware_log_writer(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data);

}  // namespace platform
