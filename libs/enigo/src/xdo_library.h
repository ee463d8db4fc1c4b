// libxdo, loaded once per process at run time ("libxdo.so.4", else
// "libxdo.so.3", else "libxdo.so"). Every entry point may be missing; callers
// skip a step whose entry point is null. Each entry point holds
// x11::lock_extension_lists while it runs.
#pragma once

#include <sys/types.h>

namespace enigo {

struct xdo_handle;  // libxdo's opaque context (xdo_t)
using XdoWindow = unsigned long;  // an X window id; 0 is libxdo's current window

struct XdoLibrary {
  bool loaded = false;
  xdo_handle* (*xdo_new)(const char* display) = nullptr;
  void (*xdo_free)(xdo_handle*) = nullptr;
  int (*xdo_send_keysequence_window_down)(const xdo_handle*, XdoWindow, const char*, useconds_t) = nullptr;
  int (*xdo_send_keysequence_window_up)(const xdo_handle*, XdoWindow, const char*, useconds_t) = nullptr;
  int (*xdo_enter_text_window)(const xdo_handle*, XdoWindow, const char*, useconds_t) = nullptr;
  int (*xdo_move_mouse)(const xdo_handle*, int x, int y, int screen) = nullptr;
  int (*xdo_move_mouse_relative)(const xdo_handle*, int dx, int dy) = nullptr;
  int (*xdo_mouse_down)(const xdo_handle*, XdoWindow, int button) = nullptr;
  int (*xdo_mouse_up)(const xdo_handle*, XdoWindow, int button) = nullptr;
  int (*xdo_click_window)(const xdo_handle*, XdoWindow, int button) = nullptr;
  unsigned (*xdo_get_input_state)(const xdo_handle*) = nullptr;
  int (*xdo_get_mouse_location)(const xdo_handle*, int* x, int* y, int* screen) = nullptr;
  int (*xdo_get_active_window)(const xdo_handle*, XdoWindow* window) = nullptr;
  int (*xdo_get_window_location)(const xdo_handle*, XdoWindow, int* x, int* y, void** screen) = nullptr;
  int (*xdo_get_window_size)(const xdo_handle*, XdoWindow, unsigned* width, unsigned* height) = nullptr;
};

// The process's libxdo; loaded on first call (a concurrent caller waits for
// that load). `loaded` is false when no library file could be opened.
const XdoLibrary& xdo_library();

}  // namespace enigo
