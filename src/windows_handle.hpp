#pragma once
// The kernel's handles (files, access tokens) with one owner each.
#include <windows.h>

#include "unique_handle.hpp"

namespace ov::windows {

// CreateFileW answers INVALID_HANDLE_VALUE for "no handle", most other calls
// nullptr: neither is closed. An owner may hold INVALID_HANDLE_VALUE, so
// CreateFileW's callers compare get() with it.
inline void close_handle(HANDLE handle) noexcept {
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}
using Handle = UniqueHandle<HANDLE, close_handle>;

}  // namespace ov::windows
