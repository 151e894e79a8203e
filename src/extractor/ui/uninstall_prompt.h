// The uninstall confirmation alert and the termination of running copies of
// an application bundle, as plain C functions. Neither checks the thread; both
// block the caller. Nothing is kept between calls.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Answers of the prompt.
enum {
  VELMORA_UNINSTALL_CANCEL = 0,    // "Cancel", or no prompt could be shown
  VELMORA_UNINSTALL_APP = 1,       // "App"
  VELMORA_UNINSTALL_APP_DATA = 2,  // "App and Data"
};

// Asks whether to remove the application, or the application and its data.
// A null or non-UTF-8 name answers 0 without showing anything.
int velmora_show_uninstall_prompt(const char* display_name);

// The same alert, promising to remove nothing; the caller ignores its answer.
int velmora_preview_macos_uninstall_prompt(const char* display_name);

// Asks every running application whose bundle is `bundle_path` (after
// standardising and resolving links on both sides) to quit, waits up to 50
// pauses of 100 ms, then forces those still running. Returns 1 once handled
// (also when none was running), 0 when the path is null or not UTF-8.
int velmora_terminate_app_at_path(const char* bundle_path);

#ifdef __cplusplus
}
#endif
