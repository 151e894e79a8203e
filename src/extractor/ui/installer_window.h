// The installer's progress panel as plain C functions. Each call changes the
// panel, dispatches the window events that are waiting and returns; only the
// completion call blocks, until the user dismisses the finished panel.
//
// Strings are NUL-terminated UTF-8; flags are ints (non-zero is true). Every
// function does nothing for a null handle and nothing off the main thread,
// except that close still releases the handle there.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A panel for `app_name`, or NULL when the name is null, empty or not UTF-8,
// off the main thread, or when no window can be opened (the caller then
// reports progress as text).
void* velmora_macos_installer_ui_start(const char* app_name);

// Shows `phase_text` (left as it was when not UTF-8) and makes the bar
// indeterminate and animated, or determinate at its current value.
void velmora_macos_installer_ui_set_phase(void* handle, const char* phase_text, int indeterminate);

// Makes the bar determinate at `percent` (above 100 shows a full bar).
void velmora_macos_installer_ui_set_progress(void* handle, uint32_t percent);

// Finishes the panel once: success fills the bar; a non-null UTF-8 `message`
// replaces the phase text; the Close button appears. Returns when the panel
// has been dismissed, at once when VELMORA_INSTALLER_UI_AUTOCLOSE is "1".
void velmora_macos_installer_ui_complete(void* handle, int success, const char* message);

// Hides and closes the panel, then releases the handle.
void velmora_macos_installer_ui_close(void* handle);

#ifdef __cplusplus
}
#endif
