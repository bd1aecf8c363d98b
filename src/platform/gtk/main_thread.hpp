#pragma once

namespace velmara::gtk {

// The thread that initialised the toolkit, which owns every GTK and WebKit object.
void mark_main_thread();
bool is_main_thread();

} // namespace velmara::gtk
